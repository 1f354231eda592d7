// Preparing a stored profile for a client: no reply of the service may carry a token secret.
#pragma once

#include "core/model/profile.hpp"

namespace corvanta::profile {

// Prepares a profile read whole (its stored secret joined into its repository text) for a client:
// `api_token_configured` stays as the read set it (whether a secret was read; a secret still in the
// text counts too), and the secret is removed from the text (which then names the token only).
// Never fails.
[[nodiscard]] BackupProfile redact_profile_for_client(BackupProfile profile);
// The same with whether the secret store holds the profile's token already known (from the
// vault's index), so nothing is read from the store.
[[nodiscard]] BackupProfile redact_profile_for_client(BackupProfile profile, bool token_stored);

}  // namespace corvanta::profile
