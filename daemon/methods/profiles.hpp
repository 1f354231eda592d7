// Profile methods: list, read, create, edit, switch on or off, copy and delete backup profiles, and
// copy the global conditions and health thresholds into every profile.
//
// Secrets travel only inwards, inside the repository text of a profile being saved: the database
// operations split the API-token secret off into the vault, and every profile that leaves here
// has passed through profile::redact_profile_for_client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/profile.hpp"
#include "daemon/bus/call.hpp"

namespace corvanta::daemon {

// The checks a profile passes before it is stored, in order: pre-backup hooks, post-backup hooks,
// retention. The first failing check's sentence.
[[nodiscard]] tl::expected<void, std::string> validate_new_profile(const profile::NewProfile& input);

// The work behind the methods; every profile they return is redacted.
[[nodiscard]] Result<profile::BackupProfile> create_profile(DaemonService& service, profile::NewProfile input);
[[nodiscard]] Result<profile::BackupProfile> update_profile(DaemonService& service, std::int64_t profile_id,
                                                            profile::NewProfile input);
[[nodiscard]] Result<profile::BackupProfile> set_profile_enabled(DaemonService& service, std::int64_t profile_id,
                                                                 bool enabled);
// A name that is blank after trimming asks for "{name} (copy)", "{name} (copy 2)", ...
[[nodiscard]] Result<profile::BackupProfile> clone_profile(DaemonService& service, std::int64_t profile_id,
                                                           std::string_view name);
// Unmounts the profile's snapshots, removes the host tool's units of a host-run profile (unless a
// remaining host-run profile maps to the same units), then deletes the row with its runs, slots,
// retry and vault entry.
[[nodiscard]] Result<void> delete_profile(DaemonService& service, std::int64_t profile_id);
// The number of profiles updated.
[[nodiscard]] Result<std::uint32_t> apply_global_defaults_to_profiles(DaemonService& service);

namespace methods {

[[nodiscard]] CallResult list_profiles(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult get_profile(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult create_profile(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult update_profile(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult set_profile_enabled(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult clone_profile(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult delete_profile(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult apply_global_defaults_to_profiles(DaemonService& service, const CallArgs& args);

}  // namespace methods

}  // namespace corvanta::daemon
