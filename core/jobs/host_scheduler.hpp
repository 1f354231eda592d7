// The systemd units of profiles that the host command-line tool runs. The host tool writes a
// service and a timer unit per profile, named after the profile; this service never writes them,
// but when such a profile is deleted it takes them out of the user's and the system's manager, as
// far as it can, so the host no longer runs backups of a profile that is gone.
//
// Every `systemctl` run here is a plain blocking call without a time limit, made on the calling
// thread; hold no lock across these functions.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvanta::host_scheduler {

inline constexpr std::string_view kUnusableName = "profile name cannot be used for a systemd unit";

// Where the units live and which program manages them. Production uses the defaults; tests point
// the system folder into their sandbox (the test machine may run as root).
struct Options {
    std::filesystem::path system_unit_dir = "/etc/systemd/system";
    // Empty: "systemd/user" below the user's configuration home, looked up at each call.
    std::filesystem::path user_unit_dir;
    // A bare name is looked up on PATH.
    std::string systemctl = "systemctl";
};

// The unit files of one profile in one manager.
struct HostScheduleUnits {
    std::string stem;  // "corvanta-backup-<sanitised name>"
    std::filesystem::path service_path;
    std::filesystem::path timer_path;
    bool system = false;
};

// "corvanta-backup-" and the profile name reduced to ASCII letters, digits, '-' and '_' (runs of
// white space or dots become one '-'), lower case; kUnusableName when nothing is left.
[[nodiscard]] tl::expected<std::string, std::string> unit_stem_for_profile(std::string_view name);

[[nodiscard]] tl::expected<HostScheduleUnits, std::string> host_schedule_unit_paths(std::string_view name, bool system,
                                                                                   const Options& options = {});

// Whether `systemctl --version` starts and exits with status 0.
[[nodiscard]] bool systemd_available(const Options& options = {});

// `systemctl [--user] ARGS...` to completion; an error text names the arguments (without
// "--user") and what the program said on standard error.
[[nodiscard]] tl::expected<void, std::string> run_systemctl(bool system, const std::vector<std::string>& args,
                                                           const Options& options = {});

// Disables and stops the profile's timer, deletes both unit files and reloads the manager; the
// result is that of the reload (earlier steps are best effort).
[[nodiscard]] tl::expected<void, std::string> remove_host_schedule(std::string_view name, bool system,
                                                                  const Options& options = {});

// remove_host_schedule() for the user's manager, then for the system's; every failure is ignored.
void remove_host_schedule_best_effort(std::string_view name, const Options& options = {});

// Whether any of `other_names` maps to the same unit stem as `name`. Distinct names can share a
// stem ("My Docs" and "my.docs"); the units then belong to the profile that remains as well.
[[nodiscard]] bool stem_shared_with(std::string_view name, const std::vector<std::string>& other_names);

}  // namespace corvanta::host_scheduler
