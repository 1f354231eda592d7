// Backup profiles, their settings, runs, statuses and the answers of single operations, with the
// JSON forms both programs exchange. Each record is described once (see the field tables at the
// end of this file); its reader and writer come from that description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/base/time.hpp"

namespace corvanta::profile {

// ---- schedule, conditions, health thresholds ----------------------------------------------

enum class ScheduleType { Daily, Hourly, Weekly, Custom, OnLogin };

struct Schedule {
    ScheduleType type = ScheduleType::Daily;
    std::optional<std::string> time;       // "HH:MM", local time
    std::optional<std::uint8_t> weekday;   // 1 = Monday .. 7 = Sunday
    std::optional<std::string> cron_expr;

    // Used where a stored schedule cannot be read: daily at 12:00.
    static Schedule fallback() { return Schedule{ScheduleType::Daily, std::string("12:00"), std::nullopt, std::nullopt}; }
    friend bool operator==(const Schedule&, const Schedule&) = default;
};

enum class ExecutionContext { Desktop, HostCli };

struct BackupConditions {
    ExecutionContext execution_context = ExecutionContext::Desktop;
    bool require_ac_power = false;
    std::vector<std::string> require_network;
    bool require_vpn = false;
    // The struct's default (what a profile without a "conditions" key gets) requires no reachable
    // server; an object read without this key does (see the field table).
    bool require_server_reachable = false;
    std::optional<std::uint32_t> bandwidth_limit_kib_s;

    friend bool operator==(const BackupConditions&, const BackupConditions&) = default;
};

struct HealthCheck {
    std::uint32_t warn_after_days = 2;
    std::uint32_t critical_after_days = 5;

    friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

// ---- hooks, retention, verification --------------------------------------------------------

struct HookStep {
    std::string name;
    std::string command;
    std::optional<std::string> working_dir;

    friend bool operator==(const HookStep&, const HookStep&) = default;
};

struct PreBackupConfig {
    bool enabled = false;
    std::uint32_t timeout_secs = 3600;
    bool fail_on_error = true;
    bool include_staging_in_backup = true;
    std::vector<HookStep> steps;

    friend bool operator==(const PreBackupConfig&, const PreBackupConfig&) = default;
};

enum class PostBackupWhen { Success, Failure, Always };

struct PostBackupConfig {
    bool enabled = false;
    std::uint32_t timeout_secs = 3600;
    bool fail_on_error = false;
    PostBackupWhen when = PostBackupWhen::Success;
    std::vector<HookStep> steps;

    friend bool operator==(const PostBackupConfig&, const PostBackupConfig&) = default;
};

struct RetentionPolicy {
    bool enabled = false;
    std::optional<std::uint32_t> keep_last;
    std::optional<std::uint32_t> keep_daily;
    std::optional<std::uint32_t> keep_weekly;
    std::optional<std::uint32_t> keep_monthly;
    std::optional<std::uint32_t> keep_yearly;
    bool run_after_backup = true;

    friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};

enum class VerificationDepth { Quick, Full };

struct BackupVerification {
    bool enabled = false;
    VerificationDepth depth = VerificationDepth::Quick;
    bool run_after_backup = true;
    bool fail_on_error = false;

    friend bool operator==(const BackupVerification&, const BackupVerification&) = default;
};

// ---- profiles ------------------------------------------------------------------------------

// The input form of a profile: what clients send to create or update one.
struct NewProfile {
    std::string name;
    bool enabled = false;
    std::string repository;  // as the user gave it; may still carry the API-token secret
    std::optional<std::string> namespace_;
    std::string backup_id;
    std::vector<std::string> paths;
    std::vector<std::string> excludes;
    Schedule schedule;
    BackupConditions conditions;
    HealthCheck health_check;
    std::optional<std::int64_t> encryption_key_id;
    std::optional<std::string> server_fingerprint;
    PreBackupConfig pre_backup;
    PostBackupConfig post_backup;
    RetentionPolicy retention;
    BackupVerification verification;

    friend bool operator==(const NewProfile&, const NewProfile&) = default;
};

// A stored profile as the service hands it out.
struct BackupProfile {
    std::int64_t id = 0;
    std::string name;
    bool enabled = false;
    std::string repository;
    bool api_token_configured = false;
    std::optional<std::string> namespace_;
    std::string backup_id;
    std::vector<std::string> paths;
    std::vector<std::string> excludes;
    Schedule schedule;
    BackupConditions conditions;
    HealthCheck health_check;
    std::optional<std::int64_t> encryption_key_id;
    std::optional<std::string> server_fingerprint;
    PreBackupConfig pre_backup;
    PostBackupConfig post_backup;
    RetentionPolicy retention;
    BackupVerification verification;
    time::Timestamp created_at;
    time::Timestamp updated_at;

    // The sixteen input fields, copied (the repository text as this profile holds it).
    [[nodiscard]] NewProfile to_new_profile() const;

    friend bool operator==(const BackupProfile&, const BackupProfile&) = default;
};

// The request of a connection test.
struct CredentialVerifyInput {
    std::string repository;
    std::optional<std::string> namespace_;
    std::optional<std::string> server_fingerprint;

    friend bool operator==(const CredentialVerifyInput&, const CredentialVerifyInput&) = default;
};

// ---- runs, statuses, activity ----------------------------------------------------------------

enum class RunStatus { Pending, Running, Success, Failed, Skipped, Cancelled };

// A status of a run that has not ended: pending or running.
[[nodiscard]] constexpr bool is_pending_or_running(RunStatus status) {
    return status == RunStatus::Pending || status == RunStatus::Running;
}

struct BackupRun {
    std::int64_t id = 0;
    std::int64_t profile_id = 0;
    time::Timestamp started_at;
    std::optional<time::Timestamp> finished_at;
    RunStatus status = RunStatus::Pending;
    std::optional<std::string> error_message;
    std::uint64_t bytes_uploaded = 0;
    std::optional<std::string> snapshot_id;

    // Pending or running and not finished.
    [[nodiscard]] bool is_active() const { return is_pending_or_running(status) && !finished_at; }
    friend bool operator==(const BackupRun&, const BackupRun&) = default;
};

enum class HealthState { Ok, Warning, Critical, Unknown };

struct ProfileStatus {
    std::int64_t profile_id = 0;
    std::string profile_name;
    bool enabled = false;
    HealthState health = HealthState::Unknown;
    std::optional<BackupRun> last_run;  // written as null when the profile has no run
    bool backup_in_progress = false;
    std::optional<std::string> progress_message;
    std::optional<std::int64_t> days_since_last_success;

    friend bool operator==(const ProfileStatus&, const ProfileStatus&) = default;
};

struct ActivityLogEntry {
    std::int64_t profile_id = 0;  // 0 for a system event
    std::string profile_name;
    BackupRun run;
    bool is_system = false;
    std::optional<std::string> system_kind;

    friend bool operator==(const ActivityLogEntry&, const ActivityLogEntry&) = default;
};

// ---- answers of single operations -----------------------------------------------------------

struct BackupStartResult {
    std::int64_t run_id = 0;
    bool started = false;
    bool skipped = false;
    bool retryable = false;
    std::optional<std::string> message;
    bool already_running = false;

    friend bool operator==(const BackupStartResult&, const BackupStartResult&) = default;
};

struct RestoreStartResult {
    bool started = false;
    bool ok = false;
    std::optional<std::string> message;
    std::vector<std::string> conflicts;

    friend bool operator==(const RestoreStartResult&, const RestoreStartResult&) = default;
};

struct VerifySnapshotResult {
    bool ok = false;
    std::string snapshot;
    std::uint32_t archives_checked = 0;
    std::optional<std::string> message;

    friend bool operator==(const VerifySnapshotResult&, const VerifySnapshotResult&) = default;
};

struct PruneResult {
    bool ok = false;
    bool dry_run = false;
    std::uint32_t removed_count = 0;
    std::optional<std::string> message;

    friend bool operator==(const PruneResult&, const PruneResult&) = default;
};

struct PrunePermissionResult {
    bool allowed = false;
    std::optional<std::string> message;

    friend bool operator==(const PrunePermissionResult&, const PrunePermissionResult&) = default;
};

struct CredentialVerifyResult {
    bool ok = false;
    std::optional<std::string> message;

    friend bool operator==(const CredentialVerifyResult&, const CredentialVerifyResult&) = default;
};

// ---- operations ------------------------------------------------------------------------------

// The backup id a profile gets when none was given: $HOSTNAME, else $hostname, else the
// hostname file (quotes around the name removed), else "localhost". Never fails.
[[nodiscard]] std::string default_backup_id();
// The same chain with another hostname file (tests).
[[nodiscard]] std::string default_backup_id(const std::filesystem::path& hostname_file);

// Replaces a blank backup id with default_backup_id(); nothing else changes.
[[nodiscard]] NewProfile normalize_new_profile(NewProfile profile);

// Whether the server takes `id` as a backup id: [A-Za-z0-9_][A-Za-z0-9._-]* (ASCII only, no
// blanks). Any other id fails at every backup.
[[nodiscard]] bool is_valid_backup_id(std::string_view id);
// The sentence refusing a backup id that is_valid_backup_id() does not take (translated, naming the
// id and the characters allowed); none for a valid id. Stored profiles are not checked: one with
// such an id still loads, and its backups fail with the server's answer.
[[nodiscard]] std::optional<std::string> backup_id_problem(std::string_view id);
// The sentence refusing the datastore of `input`'s repository or its namespace when the server
// would not take it as one (pbs_repository::is_valid_datastore_name, is_valid_namespace),
// translated and naming the field; none when both are valid or the repository cannot be read (its
// reader refuses it with its own sentence).
[[nodiscard]] std::optional<std::string> server_names_problem(const NewProfile& input);
// The sentence refusing `input`'s repository text (pbs_repository::repository_input_problem, then
// its user and token as the server reads them, auth_id::read_repository_login) or its server
// fingerprint (pbs_repository::fingerprint_problem), translated; none when all can be used.
[[nodiscard]] std::optional<std::string> server_texts_problem(const NewProfile& input);
// The sentence refusing what a profile names its server and login with, translated: its
// repository text, namespace and server fingerprint, read as create, update, the editor and the
// connection test all read them, in this order: their sizes (server_text_size_problem), the
// repository (pbs_repository::repository_input_problem), its user and token
// (auth_id::read_repository_login), the fingerprint (pbs_repository::fingerprint_problem), the
// datastore and namespace names (server_names_problem). None when all can be used, so no client is
// ever handed a text a save would refuse.
[[nodiscard]] std::optional<std::string> connection_problem(std::string_view repository,
                                                            const std::optional<std::string>& ns,
                                                            const std::optional<std::string>& fingerprint);
// Writes the repository's host, user and token and the fingerprint of `input` as they are stored
// and handed to the client: "https://backup-nas:8007/" as "backup-nas:8007", the user field and a
// pasted token as the login they name ("alice@pbs" and "nightly=SECRET", auth_id::with_read_login),
// a pasted fingerprint line as its 32 digit pairs. For a profile that passed server_texts_problem().
void canonicalize_server_texts(NewProfile& input);
// The same for a connection test's input, which is read as a save reads it.
void canonicalize_server_texts(CredentialVerifyInput& input);
// The sentence refusing the first backup folder whose name holds a line break (translated, naming
// it): the client refuses the whole backup for such a source before anything runs.
[[nodiscard]] std::optional<std::string> folder_names_problem(const std::vector<std::string>& paths);
// The texts of `input` the client is handed as they are, in order: backup id, what names the
// server and the login (connection_problem, read as the connection test reads them), folder
// names. The first one's sentence (translated); none when all can be used. A create or an update
// refuses it before anything ran, and the editor before it sends the profile.
[[nodiscard]] std::optional<std::string> names_problem(const NewProfile& input);

// The most a saved profile may hold: every listing carries these texts, and a client may send a
// name of any length. Lengths count characters (UTF-8 code points).
inline constexpr std::size_t kMaxProfileNameChars = 256;
inline constexpr std::size_t kMaxPathChars = 4096;          // one backup path or exclude pattern
inline constexpr std::size_t kMaxPathEntries = 10000;       // backup paths, and exclude patterns
inline constexpr std::size_t kMaxHookCommandChars = 16384;  // one hook step's command
inline constexpr std::size_t kMaxSettingChars = 4096;       // repository, namespace, fingerprint, hook names
// The sentence refusing the first text of `input` past its limit (translated); none when all fit.
[[nodiscard]] std::optional<std::string> text_size_problem(const NewProfile& input);
// The sentence refusing a repository text, namespace or server fingerprint past kMaxSettingChars.
[[nodiscard]] std::optional<std::string> server_text_size_problem(std::string_view repository,
                                                                  const std::optional<std::string>& ns,
                                                                  const std::optional<std::string>& fingerprint);
// The same for a profile name alone (a copy's given name).
[[nodiscard]] std::optional<std::string> name_size_problem(std::string_view name);

}  // namespace corvanta::profile

// ---- JSON descriptions --------------------------------------------------------------------------

namespace corvanta::json {

template <>
struct Enum<profile::ScheduleType> {
    static constexpr std::array<std::string_view, 5> names{"daily", "hourly", "weekly", "custom", "on_login"};
};
template <>
struct Enum<profile::ExecutionContext> {
    static constexpr std::array<std::string_view, 2> names{"desktop", "host_cli"};
};
template <>
struct Enum<profile::PostBackupWhen> {
    static constexpr std::array<std::string_view, 3> names{"success", "failure", "always"};
};
template <>
struct Enum<profile::VerificationDepth> {
    static constexpr std::array<std::string_view, 2> names{"quick", "full"};
};
template <>
struct Enum<profile::RunStatus> {
    static constexpr std::array<std::string_view, 6> names{"pending", "running", "success",
                                                           "failed",  "skipped", "cancelled"};
};
template <>
struct Enum<profile::HealthState> {
    static constexpr std::array<std::string_view, 4> names{"ok", "warning", "critical", "unknown"};
};

template <>
struct Record<profile::Schedule> {
    using T = profile::Schedule;
    static constexpr std::string_view name = "Schedule";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("type", &T::type, Write::Always, required),
                                              field("time", &T::time, Write::WhenSet, keep_default),
                                              field("weekday", &T::weekday, Write::WhenSet, keep_default),
                                              field("cron_expr", &T::cron_expr, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<profile::BackupConditions> {
    using T = profile::BackupConditions;
    static constexpr std::string_view name = "BackupConditions";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("execution_context", &T::execution_context, Write::Always, keep_default),
            field("require_ac_power", &T::require_ac_power, Write::Always, keep_default),
            field("require_network", &T::require_network, Write::WhenNotEmpty, keep_default),
            field("require_vpn", &T::require_vpn, Write::Always, keep_default),
            // Unlike the struct: `{}` requires a reachable server (a profile without "conditions" requires none).
            field("require_server_reachable", &T::require_server_reachable, Write::Always, defaults_to(true)),
            field("bandwidth_limit_kib_s", &T::bandwidth_limit_kib_s, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<profile::HealthCheck> {
    using T = profile::HealthCheck;
    static constexpr std::string_view name = "HealthCheck";
    static const auto& fields() {
        static const auto t =
            std::make_tuple(field("warn_after_days", &T::warn_after_days, Write::Always, keep_default),
                            field("critical_after_days", &T::critical_after_days, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<profile::HookStep> {
    using T = profile::HookStep;
    static constexpr std::string_view name = "HookStep";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("name", &T::name, Write::Always, keep_default),
                                              field("command", &T::command, Write::Always, required),
                                              field("working_dir", &T::working_dir, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<profile::PreBackupConfig> {
    using T = profile::PreBackupConfig;
    static constexpr std::string_view name = "PreBackupConfig";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("enabled", &T::enabled, Write::Always, keep_default),
            field("timeout_secs", &T::timeout_secs, Write::Always, keep_default),
            field("fail_on_error", &T::fail_on_error, Write::Always, keep_default),
            field("include_staging_in_backup", &T::include_staging_in_backup, Write::Always, keep_default),
            field("steps", &T::steps, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<profile::PostBackupConfig> {
    using T = profile::PostBackupConfig;
    static constexpr std::string_view name = "PostBackupConfig";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("enabled", &T::enabled, Write::Always, keep_default),
            field("timeout_secs", &T::timeout_secs, Write::Always, keep_default),
            field("fail_on_error", &T::fail_on_error, Write::Always, keep_default),
            field("when", &T::when, Write::Always, keep_default),
            field("steps", &T::steps, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<profile::RetentionPolicy> {
    using T = profile::RetentionPolicy;
    static constexpr std::string_view name = "RetentionPolicy";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("enabled", &T::enabled, Write::Always, keep_default),
                                              field("keep_last", &T::keep_last, Write::WhenSet, keep_default),
                                              field("keep_daily", &T::keep_daily, Write::WhenSet, keep_default),
                                              field("keep_weekly", &T::keep_weekly, Write::WhenSet, keep_default),
                                              field("keep_monthly", &T::keep_monthly, Write::WhenSet, keep_default),
                                              field("keep_yearly", &T::keep_yearly, Write::WhenSet, keep_default),
                                              field("run_after_backup", &T::run_after_backup, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<profile::BackupVerification> {
    using T = profile::BackupVerification;
    static constexpr std::string_view name = "BackupVerification";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("enabled", &T::enabled, Write::Always, keep_default),
            field("depth", &T::depth, Write::Always, keep_default),
            field("run_after_backup", &T::run_after_backup, Write::Always, keep_default),
            field("fail_on_error", &T::fail_on_error, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<profile::BackupProfile> {
    using T = profile::BackupProfile;
    static constexpr std::string_view name = "BackupProfile";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("id", &T::id, Write::Always, required), field("name", &T::name, Write::Always, required),
            field("enabled", &T::enabled, Write::Always, required),
            field("repository", &T::repository, Write::Always, required),
            field("api_token_configured", &T::api_token_configured, Write::WhenTrue, keep_default),
            field("namespace", &T::namespace_, Write::WhenSet, keep_default),
            field("backup_id", &T::backup_id, Write::Always, required), field("paths", &T::paths, Write::Always, required),
            field("excludes", &T::excludes, Write::Always, keep_default), field("schedule", &T::schedule, Write::Always, required),
            // No "conditions" key: the struct's default conditions, which require no reachable server.
            field("conditions", &T::conditions, Write::Always, keep_default),
            field("health_check", &T::health_check, Write::Always, keep_default),
            field("encryption_key_id", &T::encryption_key_id, Write::WhenSet, keep_default),
            field("server_fingerprint", &T::server_fingerprint, Write::WhenSet, keep_default),
            field("pre_backup", &T::pre_backup, Write::Always, keep_default),
            field("post_backup", &T::post_backup, Write::Always, keep_default),
            field("retention", &T::retention, Write::Always, keep_default),
            field("verification", &T::verification, Write::Always, keep_default),
            field("created_at", &T::created_at, Write::Always, required),
            field("updated_at", &T::updated_at, Write::Always, required));
        return t;
    }
};

template <>
struct Record<profile::NewProfile> {
    using T = profile::NewProfile;
    static constexpr std::string_view name = "NewProfile";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("name", &T::name, Write::Always, required), field("enabled", &T::enabled, Write::Always, required),
            field("repository", &T::repository, Write::Always, required),
            // Always written; null when there is none.
            field("namespace", &T::namespace_, Write::Always, keep_default),
            field("backup_id", &T::backup_id, Write::Always, required), field("paths", &T::paths, Write::Always, required),
            field("excludes", &T::excludes, Write::Always, required), field("schedule", &T::schedule, Write::Always, required),
            field("conditions", &T::conditions, Write::Always, keep_default),
            field("health_check", &T::health_check, Write::Always, keep_default),
            field("encryption_key_id", &T::encryption_key_id, Write::WhenSet, keep_default),
            field("server_fingerprint", &T::server_fingerprint, Write::WhenSet, keep_default),
            field("pre_backup", &T::pre_backup, Write::Always, keep_default),
            field("post_backup", &T::post_backup, Write::Always, keep_default),
            field("retention", &T::retention, Write::Always, keep_default),
            field("verification", &T::verification, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<profile::CredentialVerifyInput> {
    using T = profile::CredentialVerifyInput;
    static constexpr std::string_view name = "CredentialVerifyInput";
    static const auto& fields() {
        // An absent namespace or fingerprint is written as null, and read from null or a missing key.
        static const auto t = std::make_tuple(field("repository", &T::repository, Write::Always, required),
                                              field("namespace", &T::namespace_, Write::Always, keep_default),
                                              field("server_fingerprint", &T::server_fingerprint, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<profile::BackupRun> {
    using T = profile::BackupRun;
    static constexpr std::string_view name = "BackupRun";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("id", &T::id, Write::Always, required), field("profile_id", &T::profile_id, Write::Always, required),
            field("started_at", &T::started_at, Write::Always, required),
            field("finished_at", &T::finished_at, Write::WhenSet, keep_default), field("status", &T::status, Write::Always, required),
            field("error_message", &T::error_message, Write::WhenSet, keep_default),
            field("bytes_uploaded", &T::bytes_uploaded, Write::Always, keep_default),
            field("snapshot_id", &T::snapshot_id, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<profile::ProfileStatus> {
    using T = profile::ProfileStatus;
    static constexpr std::string_view name = "ProfileStatus";
    static const auto& fields() {
        static const auto t = std::make_tuple(
            field("profile_id", &T::profile_id, Write::Always, required),
            field("profile_name", &T::profile_name, Write::Always, required),
            field("enabled", &T::enabled, Write::Always, required), field("health", &T::health, Write::Always, required),
            field("last_run", &T::last_run, Write::Always, keep_default),
            field("backup_in_progress", &T::backup_in_progress, Write::Always, required),
            field("progress_message", &T::progress_message, Write::WhenSet, keep_default),
            field("days_since_last_success", &T::days_since_last_success, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<profile::ActivityLogEntry> {
    using T = profile::ActivityLogEntry;
    static constexpr std::string_view name = "ActivityLogEntry";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("profile_id", &T::profile_id, Write::Always, required),
                                              field("profile_name", &T::profile_name, Write::Always, required),
                                              field("run", &T::run, Write::Always, required),
                                              field("is_system", &T::is_system, Write::Always, keep_default),
                                              field("system_kind", &T::system_kind, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<profile::BackupStartResult> {
    using T = profile::BackupStartResult;
    static constexpr std::string_view name = "BackupStartResult";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("run_id", &T::run_id, Write::Always, required),
                                              field("started", &T::started, Write::Always, required),
                                              field("skipped", &T::skipped, Write::Always, required),
                                              field("retryable", &T::retryable, Write::Always, keep_default),
                                              field("message", &T::message, Write::WhenSet, keep_default),
                                              field("already_running", &T::already_running, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<profile::RestoreStartResult> {
    using T = profile::RestoreStartResult;
    static constexpr std::string_view name = "RestoreStartResult";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("started", &T::started, Write::Always, required),
                                              field("ok", &T::ok, Write::Always, required),
                                              field("message", &T::message, Write::WhenSet, keep_default),
                                              field("conflicts", &T::conflicts, Write::WhenNotEmpty, keep_default));
        return t;
    }
};

template <>
struct Record<profile::VerifySnapshotResult> {
    using T = profile::VerifySnapshotResult;
    static constexpr std::string_view name = "VerifySnapshotResult";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("ok", &T::ok, Write::Always, required),
                                              field("snapshot", &T::snapshot, Write::Always, required),
                                              field("archives_checked", &T::archives_checked, Write::Always, keep_default),
                                              field("message", &T::message, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<profile::PruneResult> {
    using T = profile::PruneResult;
    static constexpr std::string_view name = "PruneResult";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("ok", &T::ok, Write::Always, required),
                                              field("dry_run", &T::dry_run, Write::Always, required),
                                              field("removed_count", &T::removed_count, Write::Always, keep_default),
                                              field("message", &T::message, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<profile::PrunePermissionResult> {
    using T = profile::PrunePermissionResult;
    static constexpr std::string_view name = "PrunePermissionResult";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("allowed", &T::allowed, Write::Always, required),
                                              field("message", &T::message, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<profile::CredentialVerifyResult> {
    using T = profile::CredentialVerifyResult;
    static constexpr std::string_view name = "CredentialVerifyResult";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("ok", &T::ok, Write::Always, required),
                                              field("message", &T::message, Write::WhenSet, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
