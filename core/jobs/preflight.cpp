#include "core/jobs/preflight.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/reachability.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/pbs.hpp"
#include "core/jobs/network.hpp"
#include "core/model/auth_id.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/post_backup.hpp"
#include "core/model/pre_backup.hpp"
#include "core/secrets/secrets.hpp"
#include "core/store/app_settings.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::preflight {

namespace fs = std::filesystem;
using i18n::tr_fmt;

namespace {

constexpr std::string_view kTarget = "corvanta::preflight";
// The check that the profile's API-token secret is stored.
constexpr std::string_view kApiTokenCheck = "api_token";

// The value of an environment override; none when unset or empty.
std::optional<std::string> env_override(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::string connectivity_address(const Options& options) {
    if (!options.connectivity_address.empty()) return options.connectivity_address;
    return env_override("CORVANTA_CONNECTIVITY_ADDR").value_or(std::string(kPublicConnectivityAddress));
}

std::string connectivity_host(const Options& options) {
    if (!options.connectivity_host.empty()) return options.connectivity_host;
    return env_override("CORVANTA_CONNECTIVITY_HOST").value_or(std::string(kPublicConnectivityHost));
}

fs::path sysfs_root(const Options& options) {
    if (!options.sysfs_root.empty()) return options.sysfs_root;
    return env_override("CORVANTA_SYSFS_ROOT").value_or("/sys");
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether `word` occurs in `text` with no ASCII letter or digit right before or after it, so
// "port" is found in "port 8007 closed" but not in "support", "report", "transport" or "import".
bool contains_word(std::string_view text, std::string_view word) {
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        const bool starts = at == 0 || !is_ascii_alnum(text[at - 1]);
        const auto end = at + word.size();
        const bool ends = end == text.size() || !is_ascii_alnum(text[end]);
        if (starts && ends) return true;
    }
    return false;
}

// Which check a failure text of the server check belongs to.
enum class FailureKind { Client, Dns, Tcp, Auth };

// Files a failure of the server check. The probe texts are known and filed by their beginning;
// the rest comes from the backup client, whose message alone is looked at (not the server address
// in front of it) and only for whole words: plain substrings would file "support", "report",
// "transport" or "import" under the port, and a host named "mydns" under DNS.
FailureKind classify_failure(std::string_view error) {
    const std::string lower = text::lower_ascii(error);
    if (text::contains(lower, "proxmox-backup-client not found") ||
        text::contains(lower, "proxmox-backup-client did not answer")) {
        return FailureKind::Client;
    }
    if (lower.starts_with("dns lookup failed for pbs host ")) return FailureKind::Dns;
    if (lower.starts_with("cannot reach ")) return FailureKind::Tcp;
    std::string_view said = lower;
    constexpr std::string_view kRejected = " rejected the connection: ";
    if (const auto at = said.find(kRejected); said.starts_with("pbs at ") && at != std::string_view::npos) {
        said.remove_prefix(at + kRejected.size());
    }
    if (contains_word(said, "dns")) return FailureKind::Dns;
    if (text::contains(said, "cannot reach") || text::contains(said, "firewall") || contains_word(said, "port")) {
        return FailureKind::Tcp;
    }
    return FailureKind::Auth;
}

// The repository check of one attempt.
pbs::CheckOutcome repository_check(const profile::BackupProfile& profile, const Options& options) {
    if (options.repository_check) return options.repository_check(profile);
    return pbs::PbsClient::check_repository_accessible(profile.repository, profile.namespace_,
                                                       profile.server_fingerprint, options.client_limits);
}

}  // namespace

// ---- report ------------------------------------------------------------------------------------

std::string PreflightReport::message() const {
    // A missing client fails both its own check and the server check filed under it: the same
    // sentence is said once.
    std::vector<std::string> parts;
    for (const auto& check : checks) {
        if (check.ok) continue;
        // A profile without its secret is refused with the sentence every way to the client says.
        const bool alone = check.id == kApiTokenCheck && check.detail;
        std::string part = alone ? *check.detail
                           : check.detail
                               ? tr_fmt("{label}: {detail}", {{"label", check.label}, {"detail", *check.detail}})
                               : check.label;
        if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(std::move(part));
    }
    return fmt::format("{}", fmt::join(parts, "; "));
}

bool PreflightReport::retryable() const {
    if (login_refused()) return false;
    return std::any_of(checks.begin(), checks.end(),
                       [](const PreflightCheck& c) { return !c.ok && is_transient_check_id(c.id); });
}

bool PreflightReport::login_refused() const {
    return std::any_of(checks.begin(), checks.end(), [](const PreflightCheck& c) {
        if (c.ok || c.id != "pbs_auth" || !c.detail) return false;
        const std::string lower = text::lower_ascii(*c.detail);
        return text::contains(lower, "authentication failed") || text::contains(lower, "permission check failed");
    });
}

bool is_transient_check_id(std::string_view id) {
    static constexpr std::string_view kTransient[] = {"network_link", "ac_power", "network", "vpn",          "dns",
                                                      "tcp",          "datastore", "pbs_auth", "pbs_reachable"};
    return std::find(std::begin(kTransient), std::end(kTransient), id) != std::end(kTransient);
}

bool backups_globally_paused() { return app_settings::load_app_settings_for_query().tray.pause_all_backups; }

// ---- single checks -----------------------------------------------------------------------------

void push_check(std::vector<PreflightCheck>& checks, std::string_view id, std::string_view label, bool ok,
                std::optional<std::string> detail) {
    checks.push_back(PreflightCheck{std::string(id), std::string(label), ok, std::move(detail)});
}

void push_hook_command_checks(std::vector<PreflightCheck>& checks, std::string_view id, std::string_view label,
                              const std::vector<profile::HookStep>& steps) {
    for (const auto& step : steps) {
        const std::string_view command = text::trim_whitespace(step.command);
        // Commands with these characters run through the shell, which finds them itself.
        if (command.empty() || !command.starts_with('/') ||
            command.find_first_of("\n&;|") != std::string_view::npos) {
            continue;
        }
        const bool found = paths::is_file(fs::path(command));
        push_check(
            checks, id, label, found,
            found ? std::nullopt : std::optional(tr_fmt("hook command not found: {command}", {{"command", command}})));
    }
}

void push_pbs_reachability_checks(std::vector<PreflightCheck>& checks, const pbs::CheckOutcome& outcome) {
    if (outcome) {
        push_check(checks, "dns", tr_fmt("PBS DNS resolution"), true);
        push_check(checks, "tcp", tr_fmt("PBS TCP port reachable"), true);
        push_check(checks, "datastore", tr_fmt("PBS datastore reachable"), true);
        push_check(checks, "pbs_write", tr_fmt("PBS write access (repository login)"), true);
        return;
    }
    const std::string& error = outcome.error();
    switch (classify_failure(error)) {
        case FailureKind::Client:
            push_check(checks, "pbs_client", tr_fmt("proxmox-backup-client installed"), false, error);
            return;
        case FailureKind::Dns: push_check(checks, "dns", tr_fmt("PBS DNS resolution"), false, error); return;
        case FailureKind::Tcp:
            push_check(checks, "dns", tr_fmt("PBS DNS resolution"), true);
            push_check(checks, "tcp", tr_fmt("PBS TCP port reachable"), false, error);
            return;
        case FailureKind::Auth:
            push_check(checks, "dns", tr_fmt("PBS DNS resolution"), true);
            push_check(checks, "tcp", tr_fmt("PBS TCP port reachable"), true);
            push_check(checks, "pbs_auth", tr_fmt("PBS authentication"), false, error);
            return;
    }
}

bool on_ac_power(const Options& options) {
    const fs::path supplies = sysfs_root(options) / "class" / "power_supply";
    for (const char* name : {"AC", "ACAD"}) {
        auto content = files::read_regular_file(supplies / name / "online", 4096, files::FollowLinks::Yes);
        if (content) return text::trim_whitespace(*content) == "1";
    }
    // A machine without these files (a desktop, a server) counts as on AC power.
    return true;
}

bool path_is_readable(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(path.c_str());
        if (dir == nullptr) return false;
        ::closedir(dir);
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        return fd.valid();
    }
    // A device, socket or pipe is never opened: that could block or have effects.
    return true;
}

bool network_available(const Options& options) {
    if (pbs::tcp_reachable(connectivity_address(options), options.connectivity_limit)) return true;
    return dns_resolves(connectivity_host(options), options);
}

bool dns_resolves(std::string_view host, const Options& options) {
    std::string_view name = host;
    if (name.starts_with('[')) {
        // "[v6]" or "[v6]:port": the address inside the brackets.
        name = name.substr(1, name.find(']') == std::string_view::npos ? std::string_view::npos : name.find(']') - 1);
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
        // "host:port". A text with several colons is an IPv6 address and is taken whole: cutting
        // it at its first colon would leave nothing to resolve.
        name = name.substr(0, name.find(':'));
    }
    name = text::trim_whitespace(name);
    if (name.empty()) return false;
    return pbs::host_resolves(name, options.dns_limit);
}

pbs::CheckOutcome check_pbs_reachable(const profile::BackupProfile& profile, bool retry_unreachable,
                                      const Options& options) {
    auto parts = pbs_repository::PbsRepositoryParts::parse(profile.repository);
    if (!parts) {
        return tl::unexpected(
            fmt::format("invalid PBS connection settings: {}", pbs_repository::display(parts.error())));
    }
    const std::string host = parts->host_for_reachability();
    if (host.empty()) return tl::unexpected(std::string("PBS hostname is missing"));
    if (!dns_resolves(host, options)) return tl::unexpected(fmt::format("DNS lookup failed for PBS host {}", host));
    const std::string address = parts->tcp_connect_address();
    if (!pbs::tcp_reachable(address, options.tcp_limit)) {
        return tl::unexpected(
            fmt::format("cannot reach PBS port at {} (network or firewall); default port is 8007", address));
    }

    const std::uint32_t attempts = retry_unreachable ? std::max<std::uint32_t>(options.unreachable_attempts, 1) : 1;
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto outcome = repository_check(profile, options);
        if (outcome) return outcome;
        const bool retryable = outcome.error().starts_with("cannot reach ");
        log::debug(kTarget, "pbs reachability check failed",
                   {{"profile_id", profile.id},
                    {"attempt", attempt},
                    {"max_attempts", attempts},
                    {"retryable", retryable},
                    {"err", outcome.error()}});
        if (!retryable || attempt >= attempts) return outcome;
        std::this_thread::sleep_for(options.unreachable_pause);
    }
}

// ---- the run -----------------------------------------------------------------------------------

namespace {

// The network link, the profile switched on, its paths and hook commands.
void push_profile_checks(std::vector<PreflightCheck>& checks, const profile::BackupProfile& profile,
                         const Options& options) {
    const bool online = network_available(options);
    push_check(checks, "network_link", tr_fmt("Network available"), online,
               online ? std::nullopt : std::optional(tr_fmt("no network connectivity detected")));
    push_check(checks, "enabled", tr_fmt("Profile enabled"), profile.enabled,
               profile.enabled ? std::nullopt : std::optional(tr_fmt("profile is disabled")));
    const bool has_paths = !profile.paths.empty();
    push_check(checks, "paths", tr_fmt("Backup paths configured"), has_paths,
               has_paths ? std::nullopt : std::optional(tr_fmt("no backup paths configured")));
    if (pre_backup::pre_backup_active(profile.pre_backup)) {
        push_hook_command_checks(checks, "pre_backup_command", tr_fmt("Pre-backup hook command exists"),
                                 profile.pre_backup.steps);
    }
    if (post_backup::post_backup_active(profile.post_backup)) {
        push_hook_command_checks(checks, "post_backup_command", tr_fmt("Post-backup hook command exists"),
                                 profile.post_backup.steps);
    }
}

// Each backup path: there, a folder, and readable.
void push_path_checks(std::vector<PreflightCheck>& checks, const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            // The client backs up folders only and refuses the whole backup for anything else.
            push_check(checks, "path_is_folder", tr_fmt("Backup path is a folder"), false,
                       tr_fmt("not a folder, only folders can be backed up: {path}", {{"path", path}}));
        } else if (::stat(path.c_str(), &st) == 0) {
            const bool readable = path_is_readable(path);
            push_check(checks, "path_readable", tr_fmt("Read permission on backup path"), readable,
                       readable ? std::nullopt : std::optional(tr_fmt("no read permission: {path}", {{"path", path}})));
        } else {
            push_check(checks, "path_exists", tr_fmt("Backup path exists"), false,
                       tr_fmt("path does not exist: {path}", {{"path", path}}));
        }
    }
}

// The API token and the encryption key's password stored for background backups; whether the
// token is. The profile is read whole: its repository text carries the stored secret it could read.
bool push_secret_checks(std::vector<PreflightCheck>& checks, const profile::BackupProfile& profile) {
    // A text that does not decode cannot tell; the login check names what is wrong with it.
    const auto parts = pbs_repository::decode_repository(profile.repository);
    const bool token = !parts || !parts->api_token_secret().empty();
    push_check(checks, kApiTokenCheck, tr_fmt("API token stored"), token,
               token ? std::nullopt : std::optional(auth_id::secret_missing_sentence()));
    if (profile.encryption_key_id) {
        const bool password = secrets::has_encryption_key_password(*profile.encryption_key_id);
        push_check(checks, "encryption_password", tr_fmt("Encryption password stored"), password,
                   password
                       ? std::nullopt
                       : std::optional(tr_fmt("open Encryption in the sidebar and store the password for this key")));
    }
    return token;
}

// The conditions the profile asks for: AC power, a network, a VPN.
void push_condition_checks(std::vector<PreflightCheck>& checks, const profile::BackupConditions& conditions,
                           const Options& options) {
    if (conditions.require_ac_power) {
        const bool ac = on_ac_power(options);
        push_check(checks, "ac_power", tr_fmt("On AC power"), ac,
                   ac ? std::nullopt : std::optional(tr_fmt("device not on AC power")));
    }
    if (!conditions.require_network.empty()) {
        const bool met = network::network_condition_met(conditions.require_network);
        push_check(checks, "network", tr_fmt("Required network active"), met,
                   met ? std::nullopt
                       : std::optional(
                             tr_fmt("required network not active ({networks})",
                                    {{"networks", fmt::format("{}", fmt::join(conditions.require_network, ", "))}})));
    }
    if (conditions.require_vpn) {
        const bool met = network::vpn_condition_met(true);
        push_check(checks, "vpn", tr_fmt("VPN connection active"), met,
                   met ? std::nullopt : std::optional(tr_fmt("VPN connection required but not active")));
    }
}

}  // namespace

PreflightReport run_preflight(const profile::BackupProfile& profile, bool retry_unreachable, const Options& options) {
    std::vector<PreflightCheck> checks;
    push_profile_checks(checks, profile, options);
    push_path_checks(checks, profile.paths);
    const auto client = pbs::PbsClient::client_state();
    const auto client_problem = pbs::client_state_problem(client);
    push_check(checks, "pbs_client", tr_fmt("proxmox-backup-client installed"), !client_problem, client_problem);
    const bool token = push_secret_checks(checks, profile);
    const auto& conditions = profile.conditions;
    push_condition_checks(checks, conditions, options);
    // A client that hung once is not asked again for the server check: the start would wait its
    // time limit twice. Without a token there is nothing to log in with: no server is asked, so
    // none can be said to have refused.
    if (conditions.require_server_reachable && client != pbs::ClientState::NotAnswering && token) {
        push_pbs_reachability_checks(checks, check_pbs_reachable(profile, retry_unreachable, options));
    }

    PreflightReport report;
    report.ok = std::all_of(checks.begin(), checks.end(), [](const PreflightCheck& c) { return c.ok; });
    report.checks = std::move(checks);
    if (!report.ok) {
        log::debug(kTarget, "preflight failed", {{"profile_id", profile.id}, {"checks", json::to_json(report.checks)}});
    }
    return report;
}

}  // namespace corvanta::preflight
