// The one rule an API-token secret is held to on its way into a profile (create, update, import,
// the editor's Save and its connection test) and on its way out to the backup client.
//
// The server hands out a token's secret once, as a UUID. A stored secret goes back to the client
// joined to the row's token name ("name=secret"), and only a text in a secret's shape
// (pbs_repository::is_likely_api_token_secret: 33 to 64 ASCII letters, digits, "-" and "_", which
// every UUID is) is taken as one there: anything shorter reads as a token name and is dropped, and
// "=", ":", "@" or "!" split it. So a secret is taken only in that shape, and then reaches the
// client exactly as typed (blanks around it aside); any other text is refused with form_sentence()
// before anything is written, and the stored secret stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/model/pbs_repository.hpp"

namespace corvanta::api_token_secret {

// Whether `secret` (trimmed) reaches the client as typed once stored.
[[nodiscard]] bool is_sendable(std::string_view secret);

// The sentence refusing a secret of another shape, naming the one expected (translated).
[[nodiscard]] std::string form_sentence();

// form_sentence() when the parts carry a secret that is not sendable; none when they carry none or
// a sendable one.
[[nodiscard]] std::optional<std::string> refusal(const pbs_repository::PbsRepositoryParts& parts);

// The sentence refusing the token that `parts` name, as read and before
// pbs_repository::repair_repository_parts: a token name the server or this program does not take
// (pbs_repository::token_name_problem), then a secret of another shape (refusal()). Create, update,
// the import and the connection test read a token with this one rule.
[[nodiscard]] std::optional<std::string> token_problem(const pbs_repository::PbsRepositoryParts& parts);

}  // namespace corvanta::api_token_secret
