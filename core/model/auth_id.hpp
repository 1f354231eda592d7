// The login a profile names, read once: the user field and the API token field as the backup
// server reads an auth id ("user@realm!tokenname") and hands out a token, into one value (user,
// realm, token name, secret).
//
// Users paste what the server shows: the user with its token name, the token as its API header
// writes it ("alice@pbs!nightly:SECRET", "PBSAPIToken=alice@pbs!nightly:SECRET"), the token
// generator's JSON result or its "value" line. Each way in (create, update, the import, the
// editor's Save and its connection test) reads the pair here and stores only what this value says:
// the user with its realm in the user field, the token name in the token field, the secret in the
// vault. What the server would refuse is refused here, with one translated sentence naming the
// field, before anything is stored or any client runs.
//
// The server's rules (its auth id parser): the token name begins at the last "!" after the last
// "@", so a user name may hold "!" and "@" ("a!b@pbs!tok" is the user "a!b"); a user name has no
// blanks, control characters, ":" or "/"; a realm has 2 to 32 letters, digits, ".", "_" and "-",
// beginning with a letter, a digit or "_"; a token name is named like a realm (this program keeps
// at most 32 characters, as it tells a stored name from a secret by length); an auth id has at most
// 64 bytes. A user field without "@" names the default realm, "pbs".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/base/json/json.hpp"
#include "core/model/pbs_repository.hpp"

namespace corvanta::auth_id {

inline constexpr std::size_t kMinRealmLength = 2;
inline constexpr std::size_t kMaxRealmLength = 32;

// A user name the server takes: UTF-8 without blanks, control characters, ":" or "/".
[[nodiscard]] bool is_server_user_name(std::string_view name);
// A realm the server takes (see above).
[[nodiscard]] bool is_server_realm(std::string_view realm);
// A token name the server and this program take: pbs_repository::is_valid_token_id, beginning
// with a letter, a digit or "_".
[[nodiscard]] bool is_server_token_name(std::string_view name);
// An auth id the server reads: "name@realm", "!" and a token name when the last "!" comes after
// the last "@"; at most pbs_repository::kMaxAuthIdLength bytes.
[[nodiscard]] bool is_server_auth_id(std::string_view id);

// The sentence (translated) refusing a secret that no token name goes with, neither in the fields
// nor stored: the server logs a token in by its name, so the secret alone cannot be used.
[[nodiscard]] std::string token_name_required_sentence();
// The sentence (translated) refusing every command of a stored profile that has no secret to log
// in with (none was saved, or it is gone): no client is run for it, so no server refused it, and
// the user is told where to put the secret. One refusal for every way to the client.
[[nodiscard]] std::string secret_missing_sentence();
// Whether `text` is that sentence as the service says it in English (its message id), for a
// program that shows it in a language of its own.
[[nodiscard]] bool is_secret_missing_id(std::string_view text);

// The one value a user field and an API token field are read into.
struct Login {
    std::string user;        // "alice"; empty when the user field was left empty
    std::string realm;       // "pbs"
    std::string token_name;  // "nightly"; empty when neither field names one
    std::string secret;      // empty when neither field holds one

    // "alice@pbs"; empty without a user.
    [[nodiscard]] std::string userid() const;
    // "alice@pbs!nightly", or userid() when no token is named.
    [[nodiscard]] std::string auth_id() const;
    // The token field as stored and read back: "name=secret", the name or the secret alone.
    [[nodiscard]] std::string token_field() const;

    friend bool operator==(const Login&, const Login&) = default;
};

using LoginRead = tl::expected<Login, std::string>;

// Reads the two fields as typed. The API token field may hold the token's name, its secret, both
// ("name=SECRET"), or a paste of the server's: "user@realm!name:SECRET" (the API header's),
// "user@realm!name@SECRET", "PBSAPIToken user@realm!name:SECRET", "PBSAPIToken=…", the generator's
// JSON {"tokenid": "user@realm!name", "value": "SECRET"} or its "value": "SECRET" line, the
// display form "name@realm!SECRET", or the client's repository notation (the name alone). A paste
// that names its user fills an empty user field and must name the user the field names. The
// refusal: one translated sentence naming the field; it never quotes a secret.
[[nodiscard]] LoginRead read_login(std::string_view user_field, std::string_view token_field);

// The login of a repository text as typed (either stored form, or the client's notation, whose
// token name is read as the user field's); none when the text does not decode (its reader refuses
// it with a sentence of its own).
[[nodiscard]] std::optional<LoginRead> read_repository_login(std::string_view repository);

// The login of stored or tested parts (the user and token fields as they stand).
[[nodiscard]] LoginRead read_parts_login(const pbs_repository::PbsRepositoryParts& parts);

// `parts` with their user and token fields written as `login` reads them: the user with its realm
// ("alice@pbs"; the user field as it stands when it was left empty) and login.token_field().
void apply_login(pbs_repository::PbsRepositoryParts& parts, const Login& login);

// The repository text with its user and token fields as read_repository_login() reads them (its
// JSON form), for a text that passed that reading; any other text comes back unchanged.
[[nodiscard]] std::string with_read_login(std::string_view repository);

// The token generator's result as the server prints it: the full token id and the secret (other
// members skipped). Only the reading of a pasted token takes it.
struct GeneratedToken {
    std::string tokenid;
    std::string value;
};

}  // namespace corvanta::auth_id

namespace corvanta::json {

template <>
struct Record<auth_id::GeneratedToken> {
    using T = auth_id::GeneratedToken;
    static constexpr std::string_view name = "GeneratedToken";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("tokenid", &T::tokenid, Write::Always, required),
                                              field("value", &T::value, Write::Always, required));
        return t;
    }
};

}  // namespace corvanta::json
