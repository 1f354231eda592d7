// Whether a profile can back up right now: network, profile completeness, hook commands, backup
// paths, backup client, stored secrets, the profile's conditions (AC power, required network,
// VPN) and the backup server. run_preflight() runs the checks in a fixed order and collects one
// PreflightCheck each; no check raises an error, every problem is a failed check with a short
// English detail. The labels and details are fixed English texts that clients show as they are.
//
// A run blocks its calling thread (network probes, the backup client, `nmcli`) and holds no lock
// of the service; runs for the same or different profiles may overlap, they share nothing. It
// reads the file system, the secret store, the power-supply files and the network; the only write
// that can happen is the secret store's own migration of old secret files.
//
// Probes of outside addresses: network_available() connects to a public address and, failing
// that, resolves a public host name. CORVANTA_CONNECTIVITY_ADDR ("address:port") and
// CORVANTA_CONNECTIVITY_HOST replace them (tests point both at loopback). The power-supply files
// are read below CORVANTA_SYSFS_ROOT when it is set, else below /sys.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/client/pbs/credentials.hpp"
#include "core/model/profile.hpp"

namespace corvanta::preflight {

// One check's outcome. `detail` is set on every failed check and absent on passed ones.
struct PreflightCheck {
    std::string id;
    std::string label;
    bool ok = false;
    std::optional<std::string> detail;

    friend bool operator==(const PreflightCheck&, const PreflightCheck&) = default;
};

// The outcome of one run: `ok` when every check passed; the checks in the order they ran.
struct PreflightReport {
    bool ok = false;
    std::vector<PreflightCheck> checks;

    // The failures in report order, each "label: detail" (the label alone without a detail),
    // joined by "; ", a text that two checks give said once; empty when nothing failed.
    [[nodiscard]] std::string message() const;
    // True when at least one failed check may clear by itself (is_transient_check_id()) and the
    // server did not refuse the login: a wrong token does not get right by waiting.
    [[nodiscard]] bool retryable() const;
    // True when the server answered and refused the login (authentication or permission failed).
    [[nodiscard]] bool login_refused() const;

    friend bool operator==(const PreflightReport&, const PreflightReport&) = default;
};

// Whether a failure of the check with this id may clear by itself (network, power, server
// reachability); compared exactly.
[[nodiscard]] bool is_transient_check_id(std::string_view id);

// The pause switch of the tray: `tray.pause_all_backups` of the settings file (defaults when the
// file is missing or unreadable).
[[nodiscard]] bool backups_globally_paused();

// The built-in endpoints of the connectivity probe.
inline constexpr std::string_view kPublicConnectivityAddress = "1.1.1.1:443";
inline constexpr std::string_view kPublicConnectivityHost = "dns.google";

// Limits and seams of a run. The defaults are the production values.
struct Options {
    // Each DNS lookup of the server check and of the connectivity fallback.
    std::chrono::milliseconds dns_limit = std::chrono::seconds(8);
    // The TCP probe of the server's port.
    std::chrono::milliseconds tcp_limit = pbs::kTcpConnectLimit;
    // The connection to the public address has no limit of its own: the operating system's
    // connect time-out (about two minutes) ends it first.
    std::chrono::milliseconds connectivity_limit = std::chrono::minutes(10);
    // Repository checks when the caller asks to retry an unreachable server, and the pause
    // between them.
    std::uint32_t unreachable_attempts = 6;
    std::chrono::milliseconds unreachable_pause = std::chrono::seconds(10);
    // The repository check's own limits (credential attempt, TCP probe).
    pbs::CheckLimits client_limits;
    // Empty: CORVANTA_CONNECTIVITY_ADDR / CORVANTA_CONNECTIVITY_HOST / CORVANTA_SYSFS_ROOT when
    // set, else the built-in values.
    std::string connectivity_address;
    std::string connectivity_host;
    std::filesystem::path sysfs_root;
    // The repository check (client present, port reachable, login accepted) of one profile; empty
    // means PbsClient::check_repository_accessible with the profile's repository, namespace and
    // fingerprint. Tests put scripted outcomes here.
    std::function<pbs::CheckOutcome(const profile::BackupProfile&)> repository_check;
};

// Runs every check of `profile` (its repository text carrying the API-token secret). With
// `retry_unreachable` a server whose repository check answers "cannot reach ..." is tried again,
// up to Options::unreachable_attempts times. Never fails.
[[nodiscard]] PreflightReport run_preflight(const profile::BackupProfile& profile, bool retry_unreachable,
                                            const Options& options = {});

// ---- the steps of a run, each usable alone ------------------------------------------------------

// Appends one check (a detail only when given).
void push_check(std::vector<PreflightCheck>& checks, std::string_view id, std::string_view label, bool ok,
                std::optional<std::string> detail = std::nullopt);
// One check per hook step whose trimmed command is a plain absolute path (no line feed, '&', ';'
// or '|': such commands run through a shell and are not checked): it passes when the command
// names an existing regular file.
void push_hook_command_checks(std::vector<PreflightCheck>& checks, std::string_view id, std::string_view label,
                              const std::vector<profile::HookStep>& steps);
// The checks of the server check's outcome: dns, tcp, datastore and pbs_write on success;
// otherwise the failure filed by its text (see the .cpp).
void push_pbs_reachability_checks(std::vector<PreflightCheck>& checks, const pbs::CheckOutcome& outcome);
// AC power from the power-supply files ("AC", else "ACAD"); true when neither can be read.
[[nodiscard]] bool on_ac_power(const Options& options = {});
// A folder: its entries can be listed; a regular file: it can be opened for reading; anything
// else: its metadata can be read.
[[nodiscard]] bool path_is_readable(const std::filesystem::path& path);
// A connection to the public address, else a lookup of the public host name.
[[nodiscard]] bool network_available(const Options& options = {});
// The part of `host` before its first ':', trimmed, resolves within Options::dns_limit.
[[nodiscard]] bool dns_resolves(std::string_view host, const Options& options = {});
// Host, DNS and port of the profile's repository, then the repository check (repeated while it
// answers "cannot reach ..." when `retry_unreachable`); success or the first failure's text.
[[nodiscard]] pbs::CheckOutcome check_pbs_reachable(const profile::BackupProfile& profile, bool retry_unreachable,
                                                    const Options& options = {});

}  // namespace corvanta::preflight

namespace corvanta::json {

template <>
struct Record<preflight::PreflightCheck> {
    using T = preflight::PreflightCheck;
    static constexpr std::string_view name = "PreflightCheck";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("id", &T::id, Write::Always, required),
                                              field("label", &T::label, Write::Always, required),
                                              field("ok", &T::ok, Write::Always, required),
                                              field("detail", &T::detail, Write::WhenSet, keep_default));
        return t;
    }
};

template <>
struct Record<preflight::PreflightReport> {
    using T = preflight::PreflightReport;
    static constexpr std::string_view name = "PreflightReport";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("ok", &T::ok, Write::Always, required),
                                              field("checks", &T::checks, Write::Always, required));
        return t;
    }
};

}  // namespace corvanta::json
