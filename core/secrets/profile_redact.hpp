// Preparing a stored profile for a client: no reply of the service may carry a token secret.
#pragma once

#include "core/model/profile.hpp"

namespace corvanta::profile {

// Prepares a stored profile for a client: `api_token_configured` from the secret store, and the
// API-token secret removed from the repository text (which then names the token only). Never fails.
[[nodiscard]] BackupProfile redact_profile_for_client(BackupProfile profile);
// The same with whether the secret store holds the profile's token already known (from the
// vault's index), so nothing is read from the store.
[[nodiscard]] BackupProfile redact_profile_for_client(BackupProfile profile, bool token_stored);

}  // namespace corvanta::profile
