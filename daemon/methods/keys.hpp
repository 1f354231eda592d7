// Encryption-key methods: list the keys with their use by profiles (or the stored records alone),
// make, import and unlock keys, delete a key nothing uses, record an export, and name the profiles
// a key is assigned to.
#pragma once

#include "daemon/bus/call.hpp"

namespace corvanta::daemon::methods {

[[nodiscard]] CallResult list_encryption_keys(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult list_encryption_key_records(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult create_encryption_key(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult import_encryption_key(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult store_encryption_key_password(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult delete_encryption_key(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult mark_encryption_key_exported(DaemonService& service, const CallArgs& args);
[[nodiscard]] CallResult profiles_using_encryption_key(DaemonService& service, const CallArgs& args);

}  // namespace corvanta::daemon::methods
