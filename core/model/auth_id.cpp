#include "core/model/auth_id.hpp"

#include <algorithm>

#include "core/base/json/codec.hpp"
#include "core/base/text.hpp"
#include "core/model/api_token_secret.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::auth_id {

namespace {

namespace pr = pbs_repository;

using Refusal = tl::unexpected<std::string>;

std::string_view trim(std::string_view s) { return text::trim_whitespace(s); }

// The pairs of marks a paste comes enclosed in: quotes, a code span's backticks, angle brackets.
constexpr std::pair<std::string_view, std::string_view> kEnclosingMarks[] = {
    {"```", "```"},       {"`", "`"},           {"\"", "\""}, {"\u201C", "\u201D"},
    {"\u201E", "\u201C"}, {"\u00AB", "\u00BB"}, {"<", ">"},
};

// A user field as the server reads it.
struct UserField {
    std::string user;
    std::string realm;
    std::string token_name;
};

// A token field read: the user a paste names with its token (none: it names no user), the token
// name and the secret, either possibly empty.
struct TokenField {
    std::optional<UserField> owner;
    std::string name;
    std::string secret;
};

std::string user_sentence() {
    return i18n::tr_fmt(
        "The user field cannot be used: the user name before \"@\" must not be empty or hold blanks, control "
        "characters, \":\" or \"/\". Write it as user@realm, for example alice@pbs, or user@realm!tokenname.");
}

std::string realm_sentence() {
    return i18n::tr_fmt(
        "The user field cannot be used: the realm after \"@\" has 2 to 32 letters, digits, \".\", \"_\" and \"-\" "
        "and begins with a letter, a digit or \"_\". Write it as user@realm, for example alice@pbs.");
}

std::string two_bangs_sentence() {
    return i18n::tr_fmt(
        "The user field names more than one API token: after user@realm write one \"!\" and the token name, for "
        "example alice@pbs!nightly.");
}

std::string user_token_name_sentence() {
    return i18n::tr_fmt(
        "The API token name in the user field cannot be used: a token name has 1 to 32 letters, digits, \"_\", "
        "\".\" and \"-\" and begins with a letter, a digit or \"_\".");
}

std::string too_long_sentence() {
    return i18n::tr_fmt(
        "The user and the API token name are too long together: the backup server takes at most 64 characters for "
        "user@realm!tokenname. Use a shorter user name or a token with a shorter name.");
}

std::string paste_sentence() {
    return i18n::tr_fmt(
        "The API token field names a user or token the backup server does not take: paste the token as PBS shows "
        "it, user@realm!tokenname:SECRET, or enter the secret alone.");
}

std::string unreadable_sentence() {
    return i18n::tr_fmt(
        "The API token field cannot be read: enter the token's name, its secret, name=SECRET or the token as PBS "
        "shows it, user@realm!tokenname:SECRET, with nothing before or after it.");
}

std::string environment_line_sentence(const std::string& name) {
    return i18n::tr_fmt(
        "The API token field holds the backup client's {name} line, which names no API token: enter the token as "
        "PBS shows it, user@realm!tokenname:SECRET, or name the token in the user field (user@realm!tokenname).",
        {{"name", name}});
}

// The backup client's environment variables: a line of a script's environment names no token.
bool is_client_variable(std::string_view name) {
    for (const std::string_view variable :
         {"PBS_PASSWORD", "PBS_REPOSITORY", "PBS_FINGERPRINT", "PBS_ENCRYPTION_PASSWORD"}) {
        if (name == variable) return true;
    }
    return false;
}

std::string other_user_sentence(const UserField& field, const UserField& owner) {
    return i18n::tr_fmt(
        "The API token field holds a token of the user «{other}», the user field names «{user}»: enter the user "
        "the token belongs to, or the token of «{user}».",
        {{"other", owner.user + "@" + owner.realm}, {"user", field.user + "@" + field.realm}});
}

// The user field as the server reads an auth id; a field without "@" names the default realm and
// its token after its last "!".
tl::expected<UserField, std::string> read_user_field(std::string_view field) {
    const std::string_view u = trim(field);
    UserField out;
    std::string_view name = u;
    std::string_view realm = pr::kDefaultRealmSuffix.substr(1);
    std::optional<std::string_view> token;
    if (const auto at = u.rfind('@'); at != std::string_view::npos) {
        name = u.substr(0, at);
        realm = u.substr(at + 1);
        if (const auto bang = realm.find('!'); bang != std::string_view::npos) {
            token = realm.substr(bang + 1);
            realm = realm.substr(0, bang);
            if (text::contains(*token, '!')) return Refusal(two_bangs_sentence());
        }
    } else if (const auto bang = u.rfind('!'); bang != std::string_view::npos) {
        name = u.substr(0, bang);
        token = u.substr(bang + 1);
    }
    if (!is_server_user_name(name)) return Refusal(user_sentence());
    if (!is_server_realm(realm)) return Refusal(realm_sentence());
    if (token && !is_server_token_name(*token)) return Refusal(user_token_name_sentence());
    out.user = std::string(name);
    out.realm = std::string(realm);
    if (token) out.token_name = std::string(*token);
    return out;
}

// An auth id a paste names beside its secret: it must name its user and token as the server takes
// them.
std::optional<UserField> pasted_owner(std::string_view auth) {
    const std::string_view a = trim(auth);
    if (!text::contains(a, '@')) return std::nullopt;
    // A quote or bracket before the user is the paste's wrapping, not a part of the user's name.
    for (const auto& mark : kEnclosingMarks) {
        if (a.starts_with(mark.first)) return std::nullopt;
    }
    auto owner = read_user_field(a);
    if (!owner || owner->token_name.empty()) return std::nullopt;
    return std::move(*owner);
}

// A text that begins with `word`, ASCII case aside.
bool starts_with_word(std::string_view t, std::string_view word) {
    return t.size() >= word.size() && text::iequals_ascii(t.substr(0, word.size()), word);
}

// The generator's "value" line: "value": "SECRET" with an optional "," after it.
std::optional<std::string> value_line(std::string_view t) {
    if (!t.starts_with("\"value\"")) return std::nullopt;
    std::string_view rest = trim(t.substr(7));
    if (!rest.starts_with(':')) return std::nullopt;
    rest = trim(rest.substr(1));
    if (rest.ends_with(',')) rest = trim(rest.substr(0, rest.size() - 1));
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
    return std::string(rest.substr(1, rest.size() - 2));
}

// "user@realm!name", a separator (":", "@" or "=") and what follows it, which is the secret: the
// text is cut at the first separator before which it reads as an auth id with a token, so a
// secret pasted twice, or with a note after it, stays whole and is refused as no secret.
std::optional<TokenField> auth_id_and_secret(std::string_view t) {
    for (auto pos = t.find_first_of(":@="); pos != std::string_view::npos; pos = t.find_first_of(":@=", pos + 1)) {
        auto owner = pasted_owner(t.substr(0, pos));
        if (!owner) continue;
        std::string name = owner->token_name;
        return TokenField{std::move(owner), std::move(name), std::string(trim(t.substr(pos + 1)))};
    }
    return std::nullopt;
}

bool is_token_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// Letters, digits, ".", "_" and "-" of any length: a token name as typed, whose length and first
// character pbs_repository::token_name_problem() judges with a sentence of its own.
bool is_typed_token_name(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), is_token_name_char);
}

// Whether a run of letters, digits, "_" and "-" in the text has a secret's shape: a secret the
// reading could not place.
bool holds_secret_shaped_part(std::string_view t) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i < t.size() && (is_token_name_char(t[i]) && t[i] != '.')) continue;
        if (i > start && pr::is_likely_api_token_secret(t.substr(start, i - start))) return true;
        start = i + 1;
    }
    return false;
}

// The token field as this program writes it, and the server's display form: the name, the secret,
// "name=SECRET" (or "name:SECRET", an older version's), "name@realm!SECRET". What has a secret's
// shape somewhere and reads as none of these is refused; any other text is taken as a secret, which
// is refused when it is not in a secret's shape.
tl::expected<TokenField, std::string> plain_token_field(std::string_view t) {
    if (auto display_form = pr::try_parse_pbs_display_token(t)) {
        return TokenField{std::nullopt, std::move(display_form->name), std::move(display_form->secret)};
    }
    if (const auto sep = t.find_first_of("=:"); sep != std::string_view::npos) {
        const std::string_view name = trim(t.substr(0, sep));
        const std::string_view secret = trim(t.substr(sep + 1));
        const bool taken = t[sep] == '=' ? is_typed_token_name(name) : pr::is_valid_token_id(name);
        if (taken && !secret.empty()) return TokenField{std::nullopt, std::string(name), std::string(secret)};
    }
    if (pr::is_likely_api_token_secret(t)) return TokenField{std::nullopt, {}, std::string(t)};
    if (is_typed_token_name(t)) return TokenField{std::nullopt, std::string(t), {}};
    if (holds_secret_shaped_part(t)) return Refusal(unreadable_sentence());
    return TokenField{std::nullopt, {}, std::string(t)};
}

// The token field as typed: the server's pastes first, then the forms this program writes.
tl::expected<TokenField, std::string> read_token_field(std::string_view field) {
    std::string_view t = trim(field);
    if (t.empty()) return TokenField{};
    if (t.front() == '{') {
        auto generated = json::from_json<GeneratedToken>(t);
        if (!generated) return Refusal(paste_sentence());
        auto owner = pasted_owner(generated->tokenid);
        if (!owner) return Refusal(paste_sentence());
        std::string name = owner->token_name;
        return TokenField{std::move(owner), std::move(name), std::string(trim(generated->value))};
    }
    if (auto secret = value_line(t)) return TokenField{std::nullopt, {}, std::string(trim(*secret))};
    // The API header, with or without its "Authorization:" in front.
    if (starts_with_word(t, "Authorization:")) t = trim(t.substr(14));
    if (starts_with_word(t, "PBSAPIToken") && t.size() > 11 &&
        (t[11] == '=' || t[11] == ':' || text::white_space_len(t.substr(11)) != 0)) {
        std::string_view rest = t.substr(11);
        if (rest.front() == '=' || rest.front() == ':') rest.remove_prefix(1);
        auto pasted = auth_id_and_secret(trim(rest));
        if (!pasted) return Refusal(paste_sentence());
        return std::move(*pasted);
    }
    // The client's repository notation, before the auth id with its secret, which would take the
    // server and datastore after its "@" for the secret.
    if (pr::is_client_notation(t)) {
        const auto parts = pr::decode_repository(t);
        const std::string_view token = parts->token;
        const auto eq = token.find('=');
        auto owner = pasted_owner(parts->user + "!" + std::string(trim(token.substr(0, eq))));
        if (!owner) return Refusal(paste_sentence());
        std::string name = owner->token_name;
        std::string secret = eq == std::string_view::npos ? std::string() : std::string(trim(token.substr(eq + 1)));
        return TokenField{std::move(owner), std::move(name), std::move(secret)};
    }
    if (auto pasted = auth_id_and_secret(t)) return std::move(*pasted);
    // An auth id alone ("alice@pbs!nightly") names its user beside the token: that user must be the
    // user field's, as for a paste with its secret.
    if (auto owner = pasted_owner(t)) {
        std::string name = owner->token_name;
        return TokenField{std::move(owner), std::move(name), {}};
    }
    return plain_token_field(t);
}

// The two names when both fields name a token and they differ: which one logs in cannot be told.
std::string clash_sentence(const std::string& user_token, const std::string& field_token) {
    return i18n::tr_fmt(
        "The user field names the API token «{token}», the API token field another one, «{other}». Enter the "
        "secret alone or as {token}=SECRET, or name «{other}» in the user field to use that token.",
        {{"token", user_token}, {"other", field_token}});
}

}  // namespace

std::string token_name_required_sentence() {
    return i18n::tr_fmt(
        "PBS API token name is required (e.g. 153-Test) — include it in the username (user@pbs!tokenname) or "
        "save again after entering the full token");
}

namespace {
constexpr const char* kAuthIdSecretMissing = i18n::N_(
    "No API token secret is stored for this profile: open the profile, enter the secret of its API token "
    "and save it.");
}  // namespace

std::string secret_missing_sentence() { return i18n::tr_fmt(kAuthIdSecretMissing); }

bool is_secret_missing_id(std::string_view text) { return text == kAuthIdSecretMissing; }

bool is_server_user_name(std::string_view name) {
    if (name.empty() || !text::is_valid_utf8(name)) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == ':' || c == '/') return false;
        if (text::white_space_len(name.substr(i)) != 0) return false;
    }
    return true;
}

bool is_server_realm(std::string_view realm) {
    if (realm.size() < kMinRealmLength || realm.size() > kMaxRealmLength) return false;
    return is_server_token_name(realm);
}

bool is_server_token_name(std::string_view name) {
    if (!pr::is_valid_token_id(name)) return false;
    return name.front() != '.' && name.front() != '-';
}

bool is_server_auth_id(std::string_view id) {
    if (id.empty() || id.size() > pr::kMaxAuthIdLength || !text::contains(id, '@')) return false;
    auto read = read_user_field(id);
    return read.has_value();
}

std::string Login::userid() const {
    if (user.empty()) return {};
    return user + "@" + realm;
}

std::string Login::auth_id() const {
    if (token_name.empty()) return userid();
    return userid() + "!" + token_name;
}

std::string Login::token_field() const { return pr::merge_token_id_and_secret(token_name, secret); }

namespace {

// The two fields read as they stand (their invisible edges already dropped).
LoginRead read_login_as_typed(std::string_view user_field, std::string_view token_field) {
    auto typed = read_token_field(token_field);
    if (!typed) return Refusal(std::move(typed.error()));
    TokenField& tf = *typed;

    Login login;
    std::optional<UserField> user;
    if (!trim(user_field).empty()) {
        auto read = read_user_field(user_field);
        if (!read) return Refusal(std::move(read.error()));
        user = std::move(*read);
    } else if (tf.owner) {
        user = UserField{tf.owner->user, tf.owner->realm, {}};
    }
    if (user) {
        login.user = user->user;
        login.realm = user->realm;
    }
    login.secret = tf.secret;
    if (tf.owner) {
        if (tf.owner->user != user->user || tf.owner->realm != user->realm) {
            return Refusal(other_user_sentence(*user, *tf.owner));
        }
        if (!user->token_name.empty() && user->token_name != tf.owner->token_name) {
            return Refusal(clash_sentence(user->token_name, tf.owner->token_name));
        }
        login.token_name = tf.owner->token_name;
    } else if (user && !user->token_name.empty()) {
        login.token_name = user->token_name;
        if (!tf.name.empty() && tf.name != user->token_name) {
            if (!tf.secret.empty()) return Refusal(clash_sentence(user->token_name, tf.name));
            // Beside the user's token, a text in the token field is that token's secret.
            login.secret = std::string(trim(token_field));
        }
    } else {
        // A line of a script's environment ("PBS_PASSWORD=SECRET") carries the secret, not its token.
        if (is_client_variable(tf.name)) return Refusal(environment_line_sentence(tf.name));
        login.token_name = tf.name;
    }
    // A token name typed in the token field past this program's rules, then a secret of another
    // shape: each with its own sentence (the name first, as a long name reads as a secret).
    if (!tf.owner) {
        pr::PbsRepositoryParts typed_parts;
        typed_parts.user = std::string(trim(user_field));
        typed_parts.token = std::string(trim(token_field));
        if (auto bad_name = pr::token_name_problem(typed_parts)) return Refusal(std::move(*bad_name));
    }
    if (!login.secret.empty() && !api_token_secret::is_sendable(login.secret)) {
        return Refusal(api_token_secret::form_sentence());
    }
    if (!login.token_name.empty() && !is_server_token_name(login.token_name)) {
        return Refusal(user_token_name_sentence());
    }
    if (login.auth_id().size() > pr::kMaxAuthIdLength) return Refusal(too_long_sentence());
    return login;
}

// One full stop or comma after the text (not two: "..." is no sentence's end).
std::optional<std::string_view> without_final_stop(std::string_view t) {
    if (t.size() < 2 || (t.back() != '.' && t.back() != ',')) return std::nullopt;
    const char before = t[t.size() - 2];
    if (before == '.' || before == ',') return std::nullopt;
    return text::trim_whitespace_and_format(t.substr(0, t.size() - 1));
}

// The text inside one pair of enclosing marks.
std::optional<std::string_view> without_marks(std::string_view t) {
    for (const auto& [open, close] : kEnclosingMarks) {
        if (t.size() <= open.size() + close.size() || !t.starts_with(open) || !t.ends_with(close)) continue;
        return text::trim_whitespace_and_format(t.substr(open.size(), t.size() - open.size() - close.size()));
    }
    return std::nullopt;
}

// A paste as mail, chat and web pages hand it over: enclosed in quotes, backticks or angle
// brackets, and or followed by one full stop or comma, each taken off once. None when there is
// nothing to take off.
std::optional<std::string_view> unwrapped_paste(std::string_view t) {
    std::optional<std::string_view> out;
    bool stop_taken = false;
    if (auto inner = without_final_stop(t)) {
        out = inner;
        stop_taken = true;
    }
    if (auto inner = without_marks(out.value_or(t))) out = inner;
    if (out && !stop_taken) {
        if (auto inner = without_final_stop(*out)) out = inner;
    }
    if (out && out->empty()) return std::nullopt;
    return out;
}

}  // namespace

LoginRead read_login(std::string_view user_field, std::string_view token_field) {
    const std::string_view user = text::trim_whitespace_and_format(user_field);
    const std::string_view token = text::trim_whitespace_and_format(token_field);
    auto read = read_login_as_typed(user, token);
    if (read) return read;
    // Only a text that cannot be read as it stands is read once more without what a paste often
    // carries around it; the refusal is then that reading's, which is about the token itself.
    if (auto inner = unwrapped_paste(token)) return read_login_as_typed(user, *inner);
    return read;
}

std::optional<LoginRead> read_repository_login(std::string_view repository) {
    auto parts = pr::decode_repository(repository);
    if (!parts) return std::nullopt;
    // The client's notation names its token in the auth id: "user@realm!name[=SECRET]@host…" is
    // decoded with the name in the token field; it is read back into the user field, so a name the
    // server would not take is refused as the user field's rather than taken for a secret.
    if (pr::is_client_notation(repository) && !pr::names_token(parts->user)) {
        const std::string_view token = parts->token;
        const auto eq = token.find('=');
        const std::string user_field = parts->user + "!" + std::string(token.substr(0, eq));
        const std::string_view secret = eq == std::string_view::npos ? std::string_view() : token.substr(eq + 1);
        return read_login(user_field, secret);
    }
    return read_parts_login(*parts);
}

LoginRead read_parts_login(const pr::PbsRepositoryParts& parts) { return read_login(parts.user, parts.token); }

void apply_login(pr::PbsRepositoryParts& parts, const Login& login) {
    if (!login.user.empty()) parts.user = login.userid();
    parts.token = login.token_field();
}

std::string with_read_login(std::string_view repository) {
    auto login = read_repository_login(repository);
    if (!login || !*login) return std::string(repository);
    auto parts = pr::decode_repository(repository);
    apply_login(*parts, **login);
    return parts->to_storage();
}

}  // namespace corvanta::auth_id
