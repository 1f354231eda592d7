// The login parts of a repository text: the token field as stored, the user field's token name,
// and what is derived from them (the auth id, the client's repository string, the stored token
// name). The user and token fields as typed are read by auth_id::read_login, the one reading of the
// pair; what is read back from storage here goes through it too.
#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/model/auth_id.hpp"
#include "core/model/pbs_repository.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::pbs_repository {

namespace {

// Letters, digits, "_", "." and "-": what a token name is made of, whatever its length and first
// character (is_valid_token_id() of each piece of at most its length).
bool token_name_chars(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); i += kMaxTokenIdLength) {
        if (!is_valid_token_id(text.substr(i, kMaxTokenIdLength))) return false;
    }
    return true;
}

// The token names the parts name as typed, whether this program's rules take them or not: the one
// after the user field's token "!", the one before the token field's "=" (after a "!" there), the
// one before the "@" of the server's display form "name@realm!SECRET", and a token field that is a
// name alone beside a user field that names none.
std::vector<std::string_view> typed_token_names(const PbsRepositoryParts& parts) {
    std::vector<std::string_view> names;
    const std::string_view user = text::trim_whitespace(parts.user);
    if (const auto bang = token_name_start(user); bang != std::string_view::npos)
        names.push_back(text::trim_whitespace(user.substr(bang + 1)));
    const std::string_view token = text::trim_whitespace(parts.token);
    if (const auto eq = token.rfind('='); eq != std::string_view::npos) {
        std::string_view left = text::trim_whitespace(token.substr(0, eq));
        if (const auto bang = left.rfind('!'); bang != std::string_view::npos)
            left = text::trim_whitespace(left.substr(bang + 1));
        names.push_back(left);
    } else if (const auto bang = token.rfind('!'); bang != std::string_view::npos) {
        const std::string_view before = text::trim_whitespace(token.substr(0, bang));
        const auto at = before.rfind('@');
        if (at != std::string_view::npos && is_likely_api_token_secret(token.substr(bang + 1))) {
            names.push_back(before.substr(0, at));
        }
    } else if (names.empty() && !is_likely_api_token_secret(token) && token.size() <= kMaxAuthIdLength) {
        // Beside a user field that names its token, the token field is that token's secret.
        names.push_back(token);
    }
    return names;
}

// The valid token name after the last "!" (up to ":", "=" or "@"), or none: a token field stored
// by an older version that kept a pasted auth id.
std::optional<std::string> token_name_after_bang(std::string_view text) {
    const auto bang = text.rfind('!');
    if (bang == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(bang + 1);
    rest = text::trim_whitespace(rest.substr(0, rest.find_first_of(":=@")));
    if (!is_valid_token_id(rest)) return std::nullopt;
    return std::string(rest);
}

}  // namespace

std::optional<std::string> token_name_problem(const PbsRepositoryParts& parts) {
    for (const std::string_view name : typed_token_names(parts)) {
        if (!token_name_chars(name)) continue;
        if (name.size() > kMaxTokenIdLength) {
            return i18n::tr_fmt(
                "The API token name is longer than 32 characters: this program keeps token names of at most 32 "
                "characters, as it tells a stored token's name from its secret by their length. Create a token "
                "with a shorter name on the server and enter that name with its secret.");
        }
        if (name.front() == '.' || name.front() == '-') {
            return i18n::tr_fmt(
                "The API token name cannot be used: the server takes a token name only if it begins with a letter, "
                "a digit or \"_\", followed by letters, digits, \"_\", \".\" and \"-\".");
        }
    }
    return std::nullopt;
}

std::string ensure_pbs_user(std::string_view user) {
    const std::string_view u = text::trim_whitespace(user);
    if (u.empty()) return {};
    if (text::contains(u, '@')) return std::string(u);
    return std::string(u) + std::string(kDefaultRealmSuffix);
}

// ---- the stored token field ------------------------------------------------------------------

std::optional<TokenSplit> try_parse_pbs_display_token(std::string_view text) {
    const std::string_view t = text::trim_whitespace(text);
    const auto bang = t.rfind('!');
    if (bang == std::string_view::npos) return std::nullopt;
    const std::string_view secret = text::trim_whitespace(t.substr(bang + 1));
    if (!is_likely_api_token_secret(secret)) return std::nullopt;
    const std::string_view before = text::trim_whitespace(t.substr(0, bang));
    const auto at = before.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view name = before.substr(0, at);
    if (!is_valid_token_id(name)) return std::nullopt;
    return TokenSplit{std::string(name), std::string(secret)};
}

TokenSplit parse_token_storage(std::string_view token) {
    const std::string_view t = text::trim_whitespace(token);
    if (t.empty()) return {};
    if (auto display_form = try_parse_pbs_display_token(t)) return std::move(*display_form);
    if (const auto eq = t.rfind('='); eq != std::string_view::npos) {
        const std::string_view name = text::trim_whitespace(t.substr(0, eq));
        const std::string_view secret = text::trim_whitespace(t.substr(eq + 1));
        if (is_valid_token_id(name) && !secret.empty()) return TokenSplit{std::string(name), std::string(secret)};
        if (auto pasted = token_name_after_bang(t); pasted && is_likely_api_token_secret(secret)) {
            return TokenSplit{std::move(*pasted), std::string(secret)};
        }
    }
    if (is_likely_api_token_secret(t)) return TokenSplit{{}, std::string(t)};
    if (is_valid_token_id(t)) return TokenSplit{std::string(t), {}};
    if (auto pasted = token_name_after_bang(t)) return TokenSplit{std::move(*pasted), {}};
    return TokenSplit{{}, std::string(t)};
}

std::string merge_token_id_and_secret(std::string_view token_id, std::string_view secret) {
    const std::string_view name = text::trim_whitespace(token_id);
    const std::string_view s = text::trim_whitespace(secret);
    if (!name.empty() && !s.empty()) return fmt::format("{}={}", name, s);
    if (!s.empty()) return std::string(s);
    return std::string(name);
}

// ---- stored parts read as the login ------------------------------------------------------------

bool repair_repository_parts(PbsRepositoryParts& parts) {
    if (!names_token(parts.user)) return false;
    // A user field that names its token ("alice@pbs!nightly", kept by an older version) is read as
    // every way in reads it: the name travels with the secret into the token field. Parts that
    // reading refuses stay as they are, and are refused with its sentence wherever they are used.
    auto login = auth_id::read_parts_login(parts);
    if (!login || login->user.empty()) return false;
    const std::string before = parts.token;
    auth_id::apply_login(parts, *login);
    return parts.token != before;
}

std::string token_id_for_storage(const PbsRepositoryParts& parts) {
    PbsRepositoryParts copy = parts;
    repair_repository_parts(copy);
    return parse_token_storage(copy.token).name;
}

ParseResult<std::string> merge_repository_credentials_on_update(std::string_view stored, std::string_view incoming) {
    auto in = decode_repository(incoming);
    if (!in) return tl::unexpected(in.error());
    repair_repository_parts(*in);
    auto old = decode_repository(stored);
    if (!old) return tl::unexpected(old.error());

    const TokenSplit in_split = parse_token_storage(in->token);
    const TokenSplit old_split = parse_token_storage(old->token);
    if (in_split.name.empty() && !old_split.name.empty()) {
        in->token = merge_token_id_and_secret(old_split.name, in_split.secret);
    }
    return encode_repository(*in);
}

std::optional<TargetChange> credential_target_change(const PbsRepositoryParts& stored,
                                                     const PbsRepositoryParts& other) {
    const HostPort a = stored.server_and_port();
    const HostPort b = other.server_and_port();
    const std::string_view host_a = text::trim_whitespace(a.host);
    const std::string_view host_b = text::trim_whitespace(b.host);
    if (!text::iequals_ascii(host_a, host_b)) {
        return TargetChange{TargetPart::Host, std::string(host_a), std::string(host_b)};
    }
    if (a.port != b.port) return TargetChange{TargetPart::Port, std::to_string(a.port), std::to_string(b.port)};
    std::string user_a = stored.pbs_user();
    std::string user_b = other.pbs_user();
    if (user_a != user_b) return TargetChange{TargetPart::User, std::move(user_a), std::move(user_b)};
    std::string token_a = token_id_for_storage(stored);
    std::string token_b = token_id_for_storage(other);
    if (token_a != token_b) return TargetChange{TargetPart::TokenId, std::move(token_a), std::move(token_b)};
    return std::nullopt;
}

std::string display_pbs_username(const PbsRepositoryParts& parts) {
    if (auto auth_id = parts.pbs_auth_id()) return *auth_id;
    return parts.pbs_user();
}

// ---- derived values --------------------------------------------------------------------------

std::string PbsRepositoryParts::pbs_user() const {
    std::string_view u = text::trim_whitespace(user);
    u = text::trim_whitespace(u.substr(0, token_name_start(u)));
    return ensure_pbs_user(u);
}

std::optional<std::string> PbsRepositoryParts::pbs_auth_id() const {
    // Only the auth id the login reads: a token name of another rule, or a secret taken for a name,
    // never reaches the client's arguments.
    auto login = auth_id::read_parts_login(*this);
    if (!login || login->user.empty() || login->token_name.empty()) return std::nullopt;
    return login->auth_id();
}

std::vector<Candidate> PbsRepositoryParts::auth_id_candidates() const {
    if (auto auth_id = pbs_auth_id()) return {Candidate{kLabelAuthId, std::move(*auth_id)}};
    return {};
}

std::vector<Candidate> PbsRepositoryParts::repository_cli_candidates() const {
    if (auto auth_id = pbs_auth_id()) return {Candidate{kLabelBashRepository, pbs_repository_bash_style(*auth_id)}};
    return {};
}

std::string PbsRepositoryParts::api_token_secret() const { return parse_token_storage(token).secret; }

}  // namespace corvanta::pbs_repository
