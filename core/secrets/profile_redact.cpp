#include "core/secrets/profile_redact.hpp"

#include "core/model/pbs_repository.hpp"

namespace corvanta::profile {

BackupProfile redact_profile_for_client(BackupProfile profile) {
    // A profile read whole says whether a secret was read for it; one listed as its row stands
    // says no: the answer claims no secret that could not be read.
    const bool read = profile.api_token_configured;
    return redact_profile_for_client(std::move(profile), read);
}

BackupProfile redact_profile_for_client(BackupProfile profile, bool token_stored) {
    profile.api_token_configured = token_stored;
    auto parts = pbs_repository::decode_repository(profile.repository);
    if (!parts) return profile;
    pbs_repository::repair_repository_parts(*parts);
    const std::string token_id = pbs_repository::token_id_for_storage(*parts);
    if (!parts->api_token_secret().empty()) {
        // A secret still in the row (one without a token name stays there) is configured too.
        profile.api_token_configured = true;
        // The secret goes whatever else the text holds: with a token name the stored form keeps the
        // name, without one the token field is emptied rather than passed through.
        parts->token = token_id;
        profile.repository = pbs_repository::encode_repository(*parts);
    } else if (!token_id.empty()) {
        // The name alone: a field an earlier version kept as pasted may hold a secret that no
        // reading of it places (one pasted twice), which must not leave with the name.
        parts->token = token_id;
        profile.repository = pbs_repository::encode_repository(*parts);
    }
    return profile;
}

}  // namespace corvanta::profile
