#include "daemon/bus/method_table.hpp"

#include "daemon/methods/info.hpp"
#include "daemon/methods/status.hpp"

namespace corvanta::daemon {

std::string MethodSpec::in_signature() const {
    std::string s;
    for (const auto& a : in) s += a.type;
    return s;
}

const std::vector<MethodSpec>& method_table() {
    static const std::vector<MethodSpec> table = {
        {"Version", {}, OutType::String, methods::version},
        {"PbsClientAvailable", {}, OutType::Bool, methods::pbs_client_available},
        {"HostCliAvailable", {}, OutType::Bool, methods::host_cli_available},
        {"ListProfiles", {}, OutType::String},
        {"GetProfile", {{"profile_id", "x"}}, OutType::String},
        {"CreateProfile", {{"profile_json", "s"}}, OutType::String},
        {"UpdateProfile", {{"profile_id", "x"}, {"profile_json", "s"}}, OutType::String},
        {"SetProfileEnabled", {{"profile_id", "x"}, {"enabled", "b"}}, OutType::String},
        {"CloneProfile", {{"profile_id", "x"}, {"name", "s"}}, OutType::String},
        {"DeleteProfile", {{"profile_id", "x"}}, OutType::None},
        {"ListStatuses", {}, OutType::String, methods::list_statuses},
        {"ListRecentActivity", {{"limit", "u"}}, OutType::String, methods::list_recent_activity},
        {"RunBackup", {{"profile_id", "x"}}, OutType::String},
        {"CancelBackup", {{"profile_id", "x"}}, OutType::Bool},
        {"CancelAllRunningBackups", {}, OutType::UInt32},
        {"VerifyProfileCredentials", {{"input_json", "s"}}, OutType::String},
        {"ListSnapshots", {{"profile_id", "x"}}, OutType::String},
        {"ListCatalog", {{"request_json", "s"}}, OutType::String},
        {"RestoreArchive", {{"request_json", "s"}}, OutType::String},
        {"RunPreflight", {{"profile_id", "x"}}, OutType::String},
        {"RunPreBackup", {{"profile_id", "x"}}, OutType::String},
        {"RunPostBackup", {{"profile_id", "x"}}, OutType::String},
        {"CheckPrunePermission", {{"profile_id", "x"}}, OutType::String},
        {"RunPrune", {{"profile_id", "x"}, {"dry_run", "b"}}, OutType::String},
        {"VerifySnapshot", {{"profile_id", "x"}, {"snapshot", "s"}}, OutType::String},
        {"ListRunsForProfile", {{"profile_id", "x"}, {"limit", "u"}}, OutType::String,
         methods::list_runs_for_profile},
        {"ApplyGlobalDefaultsToProfiles", {}, OutType::UInt32},
        {"ListEncryptionKeys", {}, OutType::String},
        {"CreateEncryptionKey", {{"input_json", "s"}}, OutType::String},
        {"ImportEncryptionKey", {{"input_json", "s"}}, OutType::String},
        {"StoreEncryptionKeyPassword", {{"key_id", "x"}, {"password", "s"}}, OutType::String},
        {"DeleteEncryptionKey", {{"key_id", "x"}}, OutType::None},
        {"MarkEncryptionKeyExported", {{"key_id", "x"}}, OutType::None},
        {"ProfilesUsingEncryptionKey", {{"key_id", "x"}}, OutType::String},
        {"ResetAllData", {}, OutType::None},
        {"GetUpdateState", {}, OutType::String},
        {"CheckForUpdates", {{"channel", "s"}}, OutType::String},
        {"DismissAvailableUpdate", {}, OutType::None},
        {"TogglePauseAllBackups", {}, OutType::Bool, methods::toggle_pause_all_backups},
        {"PauseAllBackups", {}, OutType::Bool, methods::pause_all_backups},
        {"CompleteOnboarding", {}, OutType::None, methods::complete_onboarding},
        {"IsOnboardingCompleted", {}, OutType::Bool, methods::is_onboarding_completed},
        {"ListActiveMounts", {}, OutType::String},
        {"MountSnapshot", {{"request_json", "s"}}, OutType::String},
        {"UnmountSnapshot", {{"mount_id", "s"}}, OutType::String},
    };
    return table;
}

const MethodSpec* find_method(std::string_view name) { return find_method(method_table(), name); }

const MethodSpec* find_method(const std::vector<MethodSpec>& table, std::string_view name) {
    for (const auto& m : table) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

std::vector<std::string_view> missing_handlers() {
    std::vector<std::string_view> names;
    for (const auto& m : method_table()) {
        if (m.handler == nullptr) names.push_back(m.name);
    }
    return names;
}

}  // namespace corvanta::daemon
