/*
 * Holds the table that ties each D-Bus method name to its argument types, result type and handler,
 * and the lookups over it. The dispatcher finds a row by the call's member name, compares the
 * body's signature with the row's, then runs the handler; introspection walks the same rows in
 * order. A new method therefore needs its row here and a handler that agrees with it.
 */
#include "daemon/bus/method_table.hpp"

#include "daemon/methods/backups.hpp"
#include "daemon/methods/hooks.hpp"
#include "daemon/methods/info.hpp"
#include "daemon/methods/keys.hpp"
#include "daemon/methods/mounts.hpp"
#include "daemon/methods/preflight.hpp"
#include "daemon/methods/profiles.hpp"
#include "daemon/methods/reset.hpp"
#include "daemon/methods/restore.hpp"
#include "daemon/methods/snapshots.hpp"
#include "daemon/methods/status.hpp"
#include "daemon/methods/updates.hpp"

namespace corvanta::daemon {

// Joins the argument types in call order: UpdateProfile takes "x" and "s", so its calls must carry
// "xs". When the result is empty, the dispatcher skips the comparison, so a body sent to such a
// method is ignored rather than refused.
std::string MethodSpec::in_signature() const {
    std::string s;
    for (const auto& a : in) s += a.type;
    return s;
}

// Built on the first call, which C++ makes safe between threads, and constant from then on. Row
// pointers handed out stay valid while the service runs.
const std::vector<MethodSpec>& method_table() {
    // In a row, the argument types must match what the handler reads at each index, since CallArgs
    // does not check them again. The out-type only feeds introspection: the reply is built from
    // the value the handler returns, so the two must be kept in step by hand. Argument names are
    // likewise only shown to clients. Reordering rows changes the introspection text.
    static const std::vector<MethodSpec> table = {
        {"Version", {}, OutType::String, methods::version},
        {"PbsClientAvailable", {}, OutType::Bool, methods::pbs_client_available},
        {"HostCliAvailable", {}, OutType::Bool, methods::host_cli_available},
        {"ListProfiles", {}, OutType::String, methods::list_profiles},
        {"GetProfile", {{"profile_id", "x"}}, OutType::String, methods::get_profile},
        {"CreateProfile", {{"profile_json", "s"}}, OutType::String, methods::create_profile},
        {"UpdateProfile", {{"profile_id", "x"}, {"profile_json", "s"}}, OutType::String, methods::update_profile},
        {"SetProfileEnabled", {{"profile_id", "x"}, {"enabled", "b"}}, OutType::String, methods::set_profile_enabled},
        {"CloneProfile", {{"profile_id", "x"}, {"name", "s"}}, OutType::String, methods::clone_profile},
        {"DeleteProfile", {{"profile_id", "x"}}, OutType::None, methods::delete_profile},
        {"ListStatuses", {}, OutType::String, methods::list_statuses},
        {"ListRecentActivity", {{"limit", "u"}}, OutType::String, methods::list_recent_activity},
        {"RunBackup", {{"profile_id", "x"}}, OutType::String, methods::run_backup},
        {"CancelBackup", {{"profile_id", "x"}}, OutType::Bool, methods::cancel_backup},
        {"CancelAllRunningBackups", {}, OutType::UInt32, methods::cancel_all_running_backups},
        {"VerifyProfileCredentials", {{"input_json", "s"}}, OutType::String, methods::verify_profile_credentials},
        {"ListSnapshots", {{"profile_id", "x"}}, OutType::String, methods::list_snapshots},
        {"ListCatalog", {{"request_json", "s"}}, OutType::String, methods::list_catalog},
        {"RestoreArchive", {{"request_json", "s"}}, OutType::String, methods::restore_archive},
        {"RunPreflight", {{"profile_id", "x"}}, OutType::String, methods::run_preflight},
        {"RunPreBackup", {{"profile_id", "x"}}, OutType::String, methods::run_pre_backup},
        {"RunPostBackup", {{"profile_id", "x"}}, OutType::String, methods::run_post_backup},
        {"CheckPrunePermission", {{"profile_id", "x"}}, OutType::String, methods::check_prune_permission},
        {"RunPrune", {{"profile_id", "x"}, {"dry_run", "b"}}, OutType::String, methods::run_prune},
        {"VerifySnapshot", {{"profile_id", "x"}, {"snapshot", "s"}}, OutType::String, methods::verify_snapshot},
        {"ListRunsForProfile", {{"profile_id", "x"}, {"limit", "u"}}, OutType::String, methods::list_runs_for_profile},
        {"ApplyGlobalDefaultsToProfiles", {}, OutType::UInt32, methods::apply_global_defaults_to_profiles},
        {"ListEncryptionKeys", {}, OutType::String, methods::list_encryption_keys},
        {"ListEncryptionKeyRecords", {}, OutType::String, methods::list_encryption_key_records},
        {"CreateEncryptionKey", {{"input_json", "s"}}, OutType::String, methods::create_encryption_key},
        {"ImportEncryptionKey", {{"input_json", "s"}}, OutType::String, methods::import_encryption_key},
        {"StoreEncryptionKeyPassword",
         {{"key_id", "x"}, {"password", "s"}},
         OutType::String,
         methods::store_encryption_key_password},
        {"DeleteEncryptionKey", {{"key_id", "x"}}, OutType::None, methods::delete_encryption_key},
        {"MarkEncryptionKeyExported", {{"key_id", "x"}}, OutType::None, methods::mark_encryption_key_exported},
        {"ProfilesUsingEncryptionKey", {{"key_id", "x"}}, OutType::String, methods::profiles_using_encryption_key},
        {"ResetAllData", {}, OutType::None, methods::reset_all_data},
        {"GetUpdateState", {}, OutType::String, methods::get_update_state},
        {"CheckForUpdates", {{"channel", "s"}}, OutType::String, methods::check_for_updates},
        {"DismissAvailableUpdate", {}, OutType::None, methods::dismiss_available_update},
        {"TogglePauseAllBackups", {}, OutType::Bool, methods::toggle_pause_all_backups},
        {"PauseAllBackups", {}, OutType::Bool, methods::pause_all_backups},
        {"CompleteOnboarding", {}, OutType::None, methods::complete_onboarding},
        {"IsOnboardingCompleted", {}, OutType::Bool, methods::is_onboarding_completed},
        {"ListActiveMounts", {}, OutType::String, methods::list_active_mounts},
        {"MountSnapshot", {{"request_json", "s"}}, OutType::String, methods::mount_snapshot},
        {"UnmountSnapshot", {{"mount_id", "s"}}, OutType::String, methods::unmount_snapshot},
    };
    return table;
}

// Searches the service's own table.
const MethodSpec* find_method(std::string_view name) { return find_method(method_table(), name); }

// Compares names exactly, case included, from the first row on, so of two rows with one name the
// later is never reached. The result points into `table`, which must outlive it and not be changed
// meanwhile. Null means no such method, which the dispatcher answers with unknown_method().
const MethodSpec* find_method(const std::vector<MethodSpec>& table, std::string_view name) {
    for (const auto& m : table) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

// A row written without its last field still compiles, because `handler` defaults to null; this
// finds such rows before a call could reach them. With a handler named in every row the list is
// empty.
std::vector<std::string_view> missing_handlers() {
    std::vector<std::string_view> names;
    for (const auto& m : method_table()) {
        // The views refer to the names the rows themselves refer to, so nothing is copied.
        if (m.handler == nullptr) names.push_back(m.name);
    }
    return names;
}

}  // namespace corvanta::daemon
