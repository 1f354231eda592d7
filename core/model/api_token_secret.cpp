#include "core/model/api_token_secret.hpp"

#include "i18n/i18n.hpp"

namespace corvanta::api_token_secret {

bool is_sendable(std::string_view secret) { return pbs_repository::is_likely_api_token_secret(secret); }

std::string form_sentence() {
    return i18n::tr_fmt(
        "The API token secret is not in the form PBS gives it: enter the secret PBS showed once when the token "
        "was created, a UUID such as 0d2f5c3a-1b4e-4c6d-8e9f-0a1b2c3d4e5f.");
}

std::optional<std::string> refusal(const pbs_repository::PbsRepositoryParts& parts) {
    const std::string secret = parts.api_token_secret();
    if (secret.empty() || is_sendable(secret)) return std::nullopt;
    return form_sentence();
}

std::optional<std::string> token_problem(const pbs_repository::PbsRepositoryParts& parts) {
    // The name first: a name too long for a stored token field would otherwise be taken for a
    // secret, and the refusal would blame the secret.
    if (auto name = pbs_repository::token_name_problem(parts)) return name;
    pbs_repository::PbsRepositoryParts repaired = parts;
    pbs_repository::repair_repository_parts(repaired);
    return refusal(repaired);
}

}  // namespace corvanta::api_token_secret
