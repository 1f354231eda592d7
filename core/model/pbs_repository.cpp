#include "core/model/pbs_repository.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::pbs_repository {

namespace {

std::string_view trim(std::string_view s) { return text::trim_whitespace(s); }

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A decimal unsigned 16-bit number with an optional leading "+", nothing else.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 0xFFFF) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string join3(std::string_view a, std::string_view sep, std::string_view b) {
    std::string out;
    out.reserve(a.size() + sep.size() + b.size());
    out.append(a).append(sep).append(b);
    return out;
}

// The server's rule for the names of datastores and namespace levels: [A-Za-z0-9_][A-Za-z0-9._-]*.
bool is_safe_id(std::string_view name) {
    const auto word = [](char c) { return is_ascii_alnum(c) || c == '_'; };
    if (name.empty() || !word(name.front())) return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return word(c) || c == '.' || c == '-'; });
}

// Whether the auth id "{user}!{name}" stays within the limit, for a user of `user_len` bytes.
bool admitted(std::size_t user_len, std::string_view name) {
    return user_len + 1 + name.size() <= kMaxAuthIdLength;
}

// Where the token name of a user field begins: at the last "!" after the last "@", as the server
// reads an auth id ("a!b@pbs!tok" is the user "a!b@pbs" with the token "tok"; an earlier "!"
// belongs to the name). A field without "@" names no realm, and its last "!" is taken
// ("alice!nightly"). npos when the field names no token.
std::size_t token_bang(std::string_view user) {
    const auto bang = user.rfind('!');
    if (bang == std::string_view::npos) return bang;
    const auto at = user.rfind('@');
    if (at != std::string_view::npos && bang < at) return std::string_view::npos;
    return bang;
}

// What the address part of a host field holds once the client's view of it is taken: trimmed, a
// scheme of any case and whatever follows the address (a path, a query) dropped.
std::string_view address_part(std::string_view host) {
    std::string_view h = trim(host);
    if (const auto scheme = h.find("://");
        scheme != std::string_view::npos && scheme > 0 &&
        std::all_of(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(scheme),
                    [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; })) {
        h.remove_prefix(scheme + 3);
    }
    h = h.substr(0, h.find_first_of("/?#"));
    return trim(h);
}

// An IPv6 address without brackets and without a port has at least two ":"; a host with a port one.
bool bare_ipv6(std::string_view address) {
    return !address.empty() && address.front() != '[' && std::count(address.begin(), address.end(), ':') >= 2;
}

bool is_ipv6_address(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    const std::string copy(text);
    unsigned char buf[16];
    return ::inet_pton(AF_INET6, copy.c_str(), buf) == 1;
}

// The client's rule for a host name (which also covers an IPv4 address): labels of ASCII letters,
// digits and "-", neither starting nor ending with "-", joined by ".".
bool is_dns_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t start = 0;;) {
        const auto dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; }))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A port as the client reads one: one to five digits, 1 to 65535.
bool is_client_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const auto value = std::stoul(std::string(text));
    return value >= 1 && value <= 0xFFFF;
}

// The client's notation "user@realm!token@host[:port]:datastore" read as the client reads it:
// the auth id holds no ":", so the first ":" outside an IPv6 address's brackets ends the server;
// a port follows when what comes after it holds another ":". None when the text is not in that
// form with a user and a token; the datastore is taken whole, whatever it holds, for the caller's
// check of its name.
std::optional<PbsRepositoryParts> read_client_repository(std::string_view t) {
    std::string_view auth;
    std::string_view host;
    std::string_view rest;
    const auto first_colon = t.find(':');
    if (first_colon == std::string_view::npos) return std::nullopt;
    if (const auto bracket = t.substr(0, first_colon).find('['); bracket != std::string_view::npos) {
        const auto close = t.find(']', bracket);
        if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') return std::nullopt;
        if (bracket == 0 || t[bracket - 1] != '@') return std::nullopt;
        auth = t.substr(0, bracket - 1);
        host = t.substr(bracket, close + 1 - bracket);
        rest = t.substr(close + 2);
    } else {
        const std::string_view head = t.substr(0, first_colon);
        const auto at = head.rfind('@');
        if (at == std::string_view::npos) return std::nullopt;
        auth = head.substr(0, at);
        host = head.substr(at + 1);
        rest = t.substr(first_colon + 1);
    }
    std::string host_text(host);
    std::string_view datastore = rest;
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        if (!is_client_port(rest.substr(0, colon))) return std::nullopt;
        host_text = join3(host, ":", rest.substr(0, colon));
        datastore = rest.substr(colon + 1);
    }
    const auto bang = token_bang(auth);
    if (bang == std::string_view::npos) return std::nullopt;
    const std::string_view user = auth.substr(0, bang);
    const std::string_view token = auth.substr(bang + 1);
    if (user.empty() || token.empty() || host.empty() || datastore.empty()) return std::nullopt;
    return PbsRepositoryParts{std::string(user), std::move(host_text), std::string(token), std::string(datastore)};
}

// The "!" between the server and the token field of the compact form "user@host!token": the first
// one after which the user is whole, a name with its realm and no token of its own, so a user name
// holding "!" keeps it ("a!b@pbs@backup-nas!tok"); else the first one with a user and a server
// before it; else the first "!", the server then standing alone before it.
std::size_t compact_token_bang(std::string_view head) {
    std::size_t with_user = std::string_view::npos;
    for (auto bang = head.find('!'); bang != std::string_view::npos; bang = head.find('!', bang + 1)) {
        const std::string_view user_host = head.substr(0, bang);
        const auto at = user_host.rfind('@');
        if (at == std::string_view::npos || at + 1 == user_host.size()) continue;
        if (token_bang(user_host.substr(0, at)) == std::string_view::npos) return bang;
        if (with_user == std::string_view::npos) with_user = bang;
    }
    return with_user != std::string_view::npos ? with_user : head.find('!');
}

constexpr std::string_view kClientForm = "user@realm!token=SECRET@host:port:datastore";

}  // namespace

// ---- errors ----------------------------------------------------------------------------------

std::string_view display(RepositoryParseError error) {
    switch (error) {
        case RepositoryParseError::Empty: return "repository string is empty";
        case RepositoryParseError::MissingDatastore: return "missing datastore after '@'";
        case RepositoryParseError::MissingHost: return "missing PBS hostname";
    }
    return "repository string is empty";
}

CoreError to_core_error(RepositoryParseError error) { return CoreError::pbs_command(std::string(display(error))); }

// ---- small rules -----------------------------------------------------------------------------

bool is_valid_token_id(std::string_view text) {
    if (text.empty() || text.size() > kMaxTokenIdLength) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_likely_api_token_secret(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty() || t.size() > kMaxTokenSecretLength) return false;
    if (text::contains(t, '!') || text::contains(t, ':') || text::contains(t, '@')) return false;
    if (is_valid_token_id(t)) return false;
    return std::all_of(t.begin(), t.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

HostPort parse_host_port(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find("]:", 1);
        if (close == std::string_view::npos) return HostPort{std::string(host), kDefaultPort};
        HostPort out{std::string(host.substr(0, close + 1)), kDefaultPort};
        if (auto port = parse_u16(host.substr(close + 2))) out.port = *port;
        return out;
    }
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        if (auto port = parse_u16(host.substr(colon + 1))) return HostPort{std::string(host.substr(0, colon)), *port};
    }
    return HostPort{std::string(host), kDefaultPort};
}

std::string normalize_pbs_host(std::string_view host) {
    std::string_view h = trim(host);
    if (h.starts_with("https://")) {
        h.remove_prefix(8);
    } else if (h.starts_with("http://")) {
        h.remove_prefix(7);
    }
    h = h.substr(0, h.find('/'));
    return std::string(trim(h));
}

HostPort client_host_port(std::string_view host) {
    const std::string_view address = address_part(host);
    if (bare_ipv6(address)) return HostPort{join3("[", address, "]"), kDefaultPort};
    return parse_host_port(address);
}

std::string canonical_host(std::string_view host) {
    const std::string_view address = address_part(host);
    if (bare_ipv6(address)) return join3("[", address, "]");
    return std::string(address);
}

std::optional<std::string> host_problem(std::string_view host) {
    const std::string_view address = address_part(host);
    if (address.empty()) {
        return i18n::tr_fmt("The server address is empty: enter the backup server's host name or IP address.");
    }
    std::string_view name = address;
    std::optional<std::string_view> port;
    bool v6 = false;
    if (address.front() == '[') {
        const auto close = address.find(']');
        if (close != std::string_view::npos) {
            name = address.substr(1, close - 1);
            v6 = true;
            const std::string_view after = address.substr(close + 1);
            if (after.starts_with(':')) {
                port = after.substr(1);
            } else if (!after.empty()) {
                name = address;
                v6 = false;
            }
        }
    } else if (bare_ipv6(address)) {
        v6 = true;
    } else if (const auto colon = address.find(':'); colon != std::string_view::npos) {
        name = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    const bool name_ok = v6 ? is_ipv6_address(name) : is_dns_name(name);
    if (!name_ok) {
        return i18n::tr_fmt(
            "The server address «{host}» cannot be used: enter a host name (letters, digits and \"-\", parts joined "
            "by \".\", no \"_\" and no \".\" at the end), an IPv4 address or an IPv6 address, optionally followed "
            "by \":\" and the port.",
            {{"host", std::string(name)}});
    }
    // A "+" before the port is read by parse_host_port() and never reaches the client, which is
    // handed the number.
    if (port && !is_client_port(port->starts_with('+') ? port->substr(1) : *port)) {
        return i18n::tr_fmt(
            "The port «{port}» of the server address cannot be used: a port is a number from 1 to 65535 (the "
            "backup server's is 8007).",
            {{"port", std::string(*port)}});
    }
    return std::nullopt;
}

std::optional<std::string> repository_input_problem(std::string_view text) {
    const std::string_view t = trim(text);
    const std::vector<i18n::TrArg> form = {{"form", kClientForm}};
    if (t.empty()) return i18n::tr_fmt("The repository is empty: write it as {form}.", form);
    if (t.front() == '{') {
        auto parts = json::from_json<PbsRepositoryParts>(t);
        if (!parts) {
            return i18n::tr_fmt(
                "The repository cannot be read: it must name the user, server, API token and datastore.");
        }
        if (auto bad_host = host_problem(parts->host)) return bad_host;
        if (trim(parts->datastore).empty()) {
            return i18n::tr_fmt("The repository names no datastore: enter the datastore's name.");
        }
        return std::nullopt;
    }
    if (!text::contains(t, '!')) {
        // The client's own form without an auth id, or with a user and no token: nothing to log in with.
        const auto colon = t.find(':');
        const bool has_user = text::contains(t.substr(0, colon), '@');
        if (!has_user) {
            return i18n::tr_fmt("The repository names no user and no API token: write it as {form}.", form);
        }
        return i18n::tr_fmt("The repository names no API token: write it as {form}.", form);
    }
    const auto last_at = t.rfind('@');
    if (last_at != std::string_view::npos && text::contains(t.substr(last_at + 1), ':')) {
        auto cli = read_client_repository(t);
        if (!cli) {
            return i18n::tr_fmt(
                "The repository cannot be read as the backup client reads it: write it as {form}, the port "
                "a number from 1 to 65535.",
                form);
        }
        return host_problem(cli->host);
    }
    auto parts = decode_repository(t);
    if (!parts) {
        if (parts.error() == RepositoryParseError::MissingHost) {
            return i18n::tr_fmt("The repository names no server: write it as {form}.", form);
        }
        return i18n::tr_fmt("The repository names no datastore: write it as {form}.", form);
    }
    // "alice@pbs!nightly@127.0.0.1" reads as this program's own form (a user "alice" on a server
    // "pbs", with a datastore "127.0.0.1") only because the datastore was left out of the
    // client's: the client itself refuses it. Written by this program, that form always gives the
    // user a realm ("alice@pbs@backup-nas!nightly@store1"), so a user without one is this mistake.
    const std::string_view user = trim(parts->user);
    if (!user.empty() && !text::contains(user, '@')) {
        return i18n::tr_fmt(
            "The repository names no datastore after the server «{host}», or no realm with the user «{user}»: write "
            "it as {form}.",
            {{"host", parts->datastore}, {"user", std::string(user)}, {"form", std::string(kClientForm)}});
    }
    return host_problem(parts->host);
}

namespace {

// Letters, digits, "_", "." and "-": what a token name is made of, whatever its length and first
// character.
bool token_name_chars(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// The token names the parts name as typed, whether this program's rules take them or not: the one
// after the user field's token "!", the one before the token field's "=" (after a "!" there), the
// one before the "@" of the server's display form "name@realm!SECRET", and a token field that is a
// name alone beside a user field that names none.
std::vector<std::string_view> typed_token_names(const PbsRepositoryParts& parts) {
    std::vector<std::string_view> names;
    const std::string_view user = trim(parts.user);
    if (const auto bang = token_bang(user); bang != std::string_view::npos)
        names.push_back(trim(user.substr(bang + 1)));
    const std::string_view token = trim(parts.token);
    if (const auto eq = token.rfind('='); eq != std::string_view::npos) {
        std::string_view left = trim(token.substr(0, eq));
        if (const auto bang = left.rfind('!'); bang != std::string_view::npos) left = trim(left.substr(bang + 1));
        names.push_back(left);
    } else if (const auto bang = token.rfind('!'); bang != std::string_view::npos) {
        const std::string_view before = trim(token.substr(0, bang));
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

std::string canonical_repository(std::string_view text) {
    auto parts = decode_repository(text);
    if (!parts) return std::string(text);
    std::string host = canonical_host(parts->host);
    if (host == parts->host) return std::string(text);
    parts->host = std::move(host);
    return encode_repository(*parts);
}

std::string ensure_pbs_user(std::string_view user) {
    const std::string_view u = trim(user);
    if (u.empty()) return {};
    if (text::contains(u, '@')) return std::string(u);
    return join3(u, "", kDefaultRealmSuffix);
}

// ---- pasted notations ------------------------------------------------------------------------

std::optional<TokenSplit> try_parse_pbs_display_token(std::string_view text) {
    const std::string_view t = trim(text);
    const auto bang = t.rfind('!');
    if (bang == std::string_view::npos) return std::nullopt;
    const std::string_view secret = trim(t.substr(bang + 1));
    if (!is_likely_api_token_secret(secret)) return std::nullopt;
    const std::string_view before = trim(t.substr(0, bang));
    const auto at = before.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view name = before.substr(0, at);
    if (!is_valid_token_id(name)) return std::nullopt;
    return TokenSplit{std::string(name), std::string(secret)};
}

std::optional<CliRepository> try_parse_pbs_cli_repository(std::string_view text) {
    const std::string cleaned = normalize_pbs_host(text);
    const std::string_view t = cleaned;
    if (!text::contains(t, '!')) return std::nullopt;

    const auto ds_colon = t.rfind(':');
    if (ds_colon == std::string_view::npos) return std::nullopt;
    const std::string_view datastore = t.substr(ds_colon + 1);
    if (datastore.empty() || text::contains(datastore, '@') || text::contains(datastore, '!')) return std::nullopt;

    const std::string_view before = t.substr(0, ds_colon);
    std::string_view auth_part;
    std::string host;
    const auto port_colon = before.rfind(':');
    if (port_colon != std::string_view::npos && parse_u16(before.substr(port_colon + 1))) {
        const std::string_view head = before.substr(0, port_colon);
        const auto at = head.rfind('@');
        if (at == std::string_view::npos) return std::nullopt;
        host = join3(head.substr(at + 1), ":", before.substr(port_colon + 1));
        auth_part = head.substr(0, at);
    } else {
        const auto at = before.rfind('@');
        if (at == std::string_view::npos) return std::nullopt;
        host = std::string(before.substr(at + 1));
        auth_part = before.substr(0, at);
    }

    const auto bang = token_bang(auth_part);
    if (bang == std::string_view::npos) return std::nullopt;
    const std::string_view user = auth_part.substr(0, bang);
    const std::string_view token_name = auth_part.substr(bang + 1);
    if (user.empty() || token_name.empty() || host.empty()) return std::nullopt;
    return CliRepository{std::string(user), std::move(host), std::string(token_name), std::string(datastore)};
}

std::optional<std::string> extract_token_name_from_paste(std::string_view text) {
    const auto bang = text.rfind('!');
    if (bang == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(bang + 1);
    rest = rest.substr(0, rest.find_first_of(":=@"));
    rest = trim(rest);
    if (!is_valid_token_id(rest)) return std::nullopt;
    return std::string(rest);
}

// ---- token fields ----------------------------------------------------------------------------

TokenSplit parse_token_storage(std::string_view token) {
    const std::string_view t = trim(token);
    if (t.empty()) return {};
    if (auto display_form = try_parse_pbs_display_token(t)) return std::move(*display_form);
    if (auto cli = try_parse_pbs_cli_repository(t)) return TokenSplit{std::move(cli->token_name), {}};
    if (const auto eq = t.rfind('='); eq != std::string_view::npos) {
        const std::string_view name = trim(t.substr(0, eq));
        const std::string_view secret = trim(t.substr(eq + 1));
        if (is_valid_token_id(name) && !secret.empty()) return TokenSplit{std::string(name), std::string(secret)};
        if (auto pasted = extract_token_name_from_paste(t); pasted && is_likely_api_token_secret(secret)) {
            return TokenSplit{std::move(*pasted), std::string(secret)};
        }
    }
    if (is_likely_api_token_secret(t)) return TokenSplit{{}, std::string(t)};
    if (is_valid_token_id(t)) return TokenSplit{std::string(t), {}};
    if (auto pasted = extract_token_name_from_paste(t)) return TokenSplit{std::move(*pasted), {}};
    return TokenSplit{{}, std::string(t)};
}

std::string normalize_api_token_field(std::string_view token) {
    const std::string_view t = trim(token);
    if (t.empty()) return {};
    if (auto display_form = try_parse_pbs_display_token(t)) return join3(display_form->name, "=", display_form->secret);
    if (auto cli = try_parse_pbs_cli_repository(t)) return std::move(cli->token_name);
    if (const auto eq = t.rfind('='); eq != std::string_view::npos) {
        const std::string_view left = trim(t.substr(0, eq));
        const std::string_view right = trim(t.substr(eq + 1));
        if (is_valid_token_id(left) && is_likely_api_token_secret(right)) return join3(left, "=", right);
        if (const auto bang = left.rfind('!'); bang != std::string_view::npos) {
            const std::string_view name = left.substr(bang + 1);
            if (is_valid_token_id(name) && is_likely_api_token_secret(right)) return join3(name, "=", right);
        }
    }
    return std::string(t);
}

std::pair<std::string, std::string> normalize_credential_fields(std::string_view user, std::string_view token) {
    const std::string_view u = trim(user);
    std::string cleaned = normalize_api_token_field(token);

    const auto bang = token_bang(u);
    if (bang == std::string_view::npos) return {std::string(u), std::move(cleaned)};
    const std::string_view user_part = trim(u.substr(0, bang));
    const std::string_view name_part = trim(u.substr(bang + 1));
    if (user_part.empty() || name_part.empty() || !is_valid_token_id(name_part)) {
        return {std::string(u), std::move(cleaned)};
    }

    std::string out_user = ensure_pbs_user(user_part);
    const std::string_view t = trim(cleaned);
    if (t.empty()) return {std::move(out_user), std::string(name_part)};
    if (auto display_form = try_parse_pbs_display_token(t)) {
        const std::string_view name = display_form->name.empty() ? name_part : std::string_view(display_form->name);
        if (display_form->secret.empty()) return {std::move(out_user), std::string(name)};
        return {std::move(out_user), join3(name, "=", display_form->secret)};
    }
    TokenSplit split = parse_token_storage(t);
    if (!split.secret.empty()) {
        const std::string_view name = split.name.empty() ? name_part : std::string_view(split.name);
        return {std::move(out_user), join3(name, "=", split.secret)};
    }
    if (split.name == name_part) return {std::move(out_user), std::string(t)};
    // The token name typed into the user field wins; what the token field holds is taken as the secret.
    return {std::move(out_user), join3(name_part, "=", t)};
}

std::optional<TokenNameClash> token_name_clash(std::string_view user, std::string_view token) {
    // The token name of the user field exactly as normalize_credential_fields() takes it: where
    // the server reads it.
    const std::string_view u = trim(user);
    const auto bang = token_bang(u);
    if (bang == std::string_view::npos) return std::nullopt;
    const std::string_view user_part = trim(u.substr(0, bang));
    const std::string_view name_part = trim(u.substr(bang + 1));
    if (user_part.empty() || !is_valid_token_id(name_part)) return std::nullopt;
    // A field without a secret is read as the secret of the user's token there, never as a name.
    const TokenSplit split = parse_token_storage(normalize_api_token_field(token));
    if (split.secret.empty() || split.name.empty() || split.name == name_part) return std::nullopt;
    return TokenNameClash{std::string(name_part), split.name};
}

std::string token_name_clash_sentence(const TokenNameClash& clash) {
    return i18n::tr_fmt(
        "The user field names the API token «{token}», the API token field another one, «{other}». Enter the "
        "secret alone or as {token}=SECRET, or name «{other}» in the user field to use that token.",
        {{"token", clash.user_token}, {"other", clash.field_token}});
}

bool repair_repository_parts(PbsRepositoryParts& parts) {
    const std::string_view user = parts.user;
    const auto bang = token_bang(user);
    if (bang == std::string_view::npos) return false;
    const std::string_view user_part = trim(user.substr(0, bang));
    const std::string name_part(trim(user.substr(bang + 1)));
    if (user_part.empty() || !is_valid_token_id(name_part)) return false;

    parts.user = ensure_pbs_user(user_part);
    if (trim(parts.token).empty()) {
        parts.token = name_part;
        return true;
    }
    // The server shows a token as "user@realm!name" beside its secret, so users often put the
    // first into the user field and only the secret into the token field. The name must then
    // travel with the secret, as normalize_credential_fields() does, or it would be lost here and
    // the profile could not be saved or read any more. A token field with its own name keeps it.
    TokenSplit split = parse_token_storage(parts.token);
    if (!split.name.empty() || split.secret.empty()) return false;
    parts.token = join3(name_part, "=", split.secret);
    return true;
}

std::string token_id_for_storage(const PbsRepositoryParts& parts) {
    PbsRepositoryParts copy = parts;
    repair_repository_parts(copy);
    return parse_token_storage(copy.token).name;
}

std::string merge_token_id_and_secret(std::string_view token_id, std::string_view secret) {
    const std::string_view name = trim(token_id);
    const std::string_view s = trim(secret);
    if (!name.empty() && !s.empty()) return join3(name, "=", s);
    if (!s.empty()) return std::string(s);
    return std::string(name);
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
    const std::string_view host_a = trim(a.host);
    const std::string_view host_b = trim(b.host);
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

std::optional<std::string> fingerprint_in_text(std::string_view text) {
    // Each run of hexadecimal digits and ":" is a candidate; "sha256" or "Fingerprint" around one
    // make runs of their own ("a256", "F"), which are no fingerprint.
    std::optional<std::string> found;
    const auto hex = [](char c) { return text::hex_digit_value(c) >= 0; };
    for (std::size_t i = 0; i < text.size();) {
        if (!hex(text[i]) && text[i] != ':') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && (hex(text[end]) || text[end] == ':')) ++end;
        std::string_view run = text.substr(i, end - i);
        i = end;
        while (!run.empty() && run.front() == ':') run.remove_prefix(1);
        while (!run.empty() && run.back() == ':') run.remove_suffix(1);
        std::string digits;
        if (run.size() == kFingerprintBytes * 2 && std::all_of(run.begin(), run.end(), hex)) {
            digits = std::string(run);
        } else if (run.size() == kFingerprintBytes * 3 - 1) {
            bool pairs = true;
            for (std::size_t k = 0; k < run.size() && pairs; ++k) {
                pairs = k % 3 == 2 ? run[k] == ':' : hex(run[k]);
                if (k % 3 != 2) digits += run[k];
            }
            if (!pairs) digits.clear();
        }
        if (digits.empty()) continue;
        std::string pin;
        for (std::size_t k = 0; k < digits.size(); k += 2) {
            if (k > 0) pin += ':';
            pin += text::lower_ascii(digits.substr(k, 2));
        }
        if (found && *found != pin) return std::nullopt;
        found = std::move(pin);
    }
    return found;
}

std::optional<std::string> fingerprint_problem(std::string_view text) {
    if (trim(text).empty() || fingerprint_in_text(text)) return std::nullopt;
    return i18n::tr_fmt(
        "The server TLS fingerprint cannot be used: it must be the SHA-256 fingerprint of the server's certificate, "
        "32 pairs of hexadecimal digits joined by \":\" (ab:cd:…), as \"proxmox-backup-manager cert info\" or the "
        "server's dashboard shows it.");
}

std::optional<std::string> pinned_fingerprint(std::string_view text) {
    if (auto pin = fingerprint_in_text(text)) return pin;
    // The digits as encryption::normalize_fingerprint keeps them; the client chapter sits above this one.
    std::string digits;
    for (char c : text) {
        if (text::hex_digit_value(c) >= 0) digits += text::lower_ascii(c);
    }
    if (digits.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0) out += ':';
        out += digits.substr(i, 2);
    }
    return out;
}

std::optional<TargetChange> fingerprint_target_change(const std::optional<std::string>& stored,
                                                      const std::optional<std::string>& other) {
    const auto pin_b = other ? pinned_fingerprint(*other) : std::nullopt;
    if (!pin_b) return std::nullopt;
    auto pin_a = stored ? pinned_fingerprint(*stored) : std::nullopt;
    if (pin_a == pin_b) return std::nullopt;
    return TargetChange{TargetPart::Fingerprint, pin_a.value_or(""), *pin_b};
}

std::string target_change_sentence(const TargetChange& change) {
    // An empty value (a token field that names no token) still shows where it stands.
    const auto shown = [](const std::string& value) { return value.empty() ? std::string("\"\"") : value; };
    const std::string stored = shown(change.stored);
    const std::string other = shown(change.other);
    const std::vector<i18n::TrArg> args = {{"stored", stored}, {"other", other}};
    switch (change.part) {
        case TargetPart::Host:
            return i18n::tr_fmt(
                "The server {other} is not the server {stored} the stored API token secret was saved for.", args);
        case TargetPart::Port:
            return i18n::tr_fmt("The port {other} is not the port {stored} the stored API token secret was saved for.",
                                args);
        case TargetPart::User:
            return i18n::tr_fmt("The user {other} is not the user {stored} the stored API token secret was saved for.",
                                args);
        case TargetPart::TokenId:
            return i18n::tr_fmt("The API token {other} is not the token {stored} the stored secret was saved for.",
                                args);
        case TargetPart::Fingerprint:
            if (change.stored.empty()) {
                return i18n::tr_fmt(
                    "The server's certificate fingerprint {other} was not pinned when the stored API token secret "
                    "was saved.",
                    args);
            }
            return i18n::tr_fmt(
                "The certificate fingerprint {other} is not the fingerprint {stored} the stored API token secret "
                "was saved with.",
                args);
    }
    return {};
}

bool is_valid_datastore_name(std::string_view name) {
    return name.size() >= kMinDatastoreNameLength && name.size() <= kMaxDatastoreNameLength && is_safe_id(name);
}

bool is_valid_namespace(std::string_view ns) {
    if (ns.empty()) return true;
    if (ns.size() > kMaxNamespaceLength) return false;
    std::size_t levels = 0;
    for (std::size_t start = 0;;) {
        const auto slash = ns.find('/', start);
        const std::string_view level = ns.substr(start, slash == std::string_view::npos ? ns.npos : slash - start);
        if (!is_safe_id(level) || ++levels > kMaxNamespaceLevels) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// ---- stored text -----------------------------------------------------------------------------

ParseResult<PbsRepositoryParts> decode_repository(std::string_view stored) {
    const std::string_view t = trim(stored);
    if (t.empty()) return tl::unexpected(RepositoryParseError::Empty);

    if (t.front() == '{') {
        auto parts = json::from_json<PbsRepositoryParts>(t);
        // Whatever is wrong with a JSON text, it is not a repository; callers show one text for it.
        if (!parts) return tl::unexpected(RepositoryParseError::Empty);
        if (parts->host.empty()) return tl::unexpected(RepositoryParseError::MissingHost);
        if (parts->datastore.empty()) return tl::unexpected(RepositoryParseError::MissingDatastore);
        return std::move(*parts);
    }

    const auto last_at = t.rfind('@');
    if (last_at == std::string_view::npos || last_at + 1 == t.size()) {
        return tl::unexpected(RepositoryParseError::MissingDatastore);
    }
    // No datastore name holds a ":", so a text whose last "@" is followed by one names its server
    // there: the client's own notation, read as the client reads it ("alice@pbs!nightly" logs in at
    // "127.0.0.1:8007"), never as a user "alice" on a server "pbs". The server ends at the first
    // ":", as the client's auth id holds none: whatever follows the port is the datastore, so
    // "…:8007:store1@evil.example:8007" names the server 127.0.0.1 and a datastore no server has.
    if (text::contains(t.substr(last_at + 1), ':')) {
        if (auto cli = read_client_repository(t)) return std::move(*cli);
    }
    PbsRepositoryParts parts;
    parts.datastore = std::string(t.substr(last_at + 1));

    const std::string_view head = t.substr(0, last_at);
    const auto bang = compact_token_bang(head);
    if (bang == std::string_view::npos || bang + 1 == head.size()) {
        return tl::unexpected(RepositoryParseError::MissingDatastore);
    }
    parts.token = std::string(head.substr(bang + 1));

    const std::string_view user_host = head.substr(0, bang);
    if (const auto at = user_host.rfind('@'); at != std::string_view::npos) {
        parts.user = std::string(user_host.substr(0, at));
        parts.host = std::string(user_host.substr(at + 1));
    } else {
        parts.host = std::string(user_host);
    }
    if (parts.host.empty()) return tl::unexpected(RepositoryParseError::MissingHost);
    return parts;
}

bool is_client_notation(std::string_view stored) {
    const std::string_view t = trim(stored);
    if (t.empty() || t.front() == '{') return false;
    const auto last_at = t.rfind('@');
    if (last_at == std::string_view::npos || !text::contains(t.substr(last_at + 1), ':')) return false;
    return read_client_repository(t).has_value();
}

bool names_token(std::string_view user) { return token_bang(trim(user)) != std::string_view::npos; }

std::string encode_repository(const PbsRepositoryParts& parts) { return json::to_json(parts); }

std::string PbsRepositoryParts::to_storage() const { return encode_repository(*this); }

std::string display_pbs_username(const PbsRepositoryParts& parts) {
    if (auto auth_id = parts.pbs_auth_id()) return *auth_id;
    return parts.pbs_user();
}

std::string ensure_token_name_with_secret(std::string_view token_id, std::string_view token_field) {
    const std::string_view id = text::trim_whitespace(token_id);
    const std::string_view field = text::trim_whitespace(token_field);
    if (id.empty()) return std::string(field);
    if (field.empty()) return std::string(id);
    if (!parse_token_storage(field).name.empty()) return std::string(field);
    PbsRepositoryParts only_token;
    only_token.token = std::string(field);
    const std::string secret = only_token.api_token_secret();
    if (secret.empty()) return std::string(field);
    return merge_token_id_and_secret(id, secret);
}

// ---- derived values --------------------------------------------------------------------------

ParseResult<PbsRepositoryParts> PbsRepositoryParts::parse(std::string_view stored) { return decode_repository(stored); }

std::string PbsRepositoryParts::pbs_user() const {
    std::string_view u = trim(user);
    u = trim(u.substr(0, token_bang(u)));
    return ensure_pbs_user(u);
}

std::vector<std::string> PbsRepositoryParts::token_id_verify_candidates() const {
    const std::size_t user_len = pbs_user().size();

    if (auto display_form = try_parse_pbs_display_token(token); display_form && admitted(user_len, display_form->name)) {
        return {std::move(display_form->name)};
    }
    TokenSplit split = parse_token_storage(token);
    if (is_valid_token_id(split.name) && admitted(user_len, split.name)) return {std::move(split.name)};
    if (auto pasted = extract_token_name_from_paste(token); pasted && admitted(user_len, *pasted)) {
        return {std::move(*pasted)};
    }
    // A text with the shape of a secret is what api_token_secret() hands to the client as the
    // password; it is never proposed as a token name, which would put it into the auth id and with
    // it into the client's command line, where every local user can read it.
    return {};
}

std::optional<std::string> PbsRepositoryParts::pbs_auth_id() const {
    const std::string_view u = trim(user);
    if (token_bang(u) != std::string_view::npos) return std::string(u);
    auto candidates = token_id_verify_candidates();
    if (candidates.empty()) return std::nullopt;
    return join3(pbs_user(), "!", candidates.front());
}

std::vector<Candidate> PbsRepositoryParts::auth_id_candidates() const {
    std::vector<Candidate> out;
    auto add = [&out](std::string value) {
        const bool seen = std::any_of(out.begin(), out.end(), [&](const Candidate& c) { return c.value == value; });
        if (!seen) out.push_back(Candidate{kLabelAuthId, std::move(value)});
    };
    if (auto auth_id = pbs_auth_id()) add(std::move(*auth_id));
    const std::string u = pbs_user();
    for (const auto& name : token_id_verify_candidates()) add(join3(u, "!", name));
    return out;
}

std::vector<Candidate> PbsRepositoryParts::repository_cli_candidates() const {
    std::vector<Candidate> out;
    auto add = [&out](std::string_view label, std::string value) {
        const bool seen = std::any_of(out.begin(), out.end(), [&](const Candidate& c) { return c.value == value; });
        if (!seen) out.push_back(Candidate{label, std::move(value)});
    };
    if (auto auth_id = pbs_auth_id()) add(kLabelBashRepository, pbs_repository_bash_style(*auth_id));
    const std::string u = pbs_user();
    for (const auto& name : token_id_verify_candidates()) {
        add(kLabelRepository, pbs_repository_bash_style(join3(u, "!", name)));
    }
    return out;
}

std::string PbsRepositoryParts::pbs_repository_bash_style(std::string_view auth_id) const {
    const HostPort hp = server_and_port();
    return fmt::format("{}@{}:{}:{}", auth_id, hp.host, hp.port, datastore);
}

std::string PbsRepositoryParts::api_token_secret() const { return parse_token_storage(token).secret; }

HostPort PbsRepositoryParts::server_and_port() const { return client_host_port(host); }

std::string PbsRepositoryParts::tcp_connect_address() const {
    const HostPort hp = server_and_port();
    return fmt::format("{}:{}", hp.host, hp.port);
}

std::string PbsRepositoryParts::host_for_reachability() const {
    const HostPort hp = server_and_port();
    std::string_view h = hp.host;
    if (!h.empty() && h.front() == '[') {
        // A bracketed IPv6 address: the address itself, which a resolver takes as it is.
        h.remove_prefix(1);
        return std::string(h.substr(0, h.find(']')));
    }
    return std::string(h);
}

}  // namespace corvanta::pbs_repository
