#include "core/model/pbs_repository.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::pbs_repository {

namespace {

std::string_view trim(std::string_view s) { return text::trim_whitespace(s); }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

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
    const auto bang = token_name_start(auth);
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
        if (token_name_start(user_host.substr(0, at)) == std::string_view::npos) return bang;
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

std::string canonical_repository(std::string_view text) {
    auto parts = decode_repository(text);
    if (!parts) return std::string(text);
    std::string host = canonical_host(parts->host);
    if (host == parts->host) return std::string(text);
    parts->host = std::move(host);
    return encode_repository(*parts);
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

// Where the token name of a user field begins: at the last "!" after the last "@", as the server
// reads an auth id ("a!b@pbs!tok" is the user "a!b@pbs" with the token "tok"; an earlier "!"
// belongs to the name). A field without "@" names no realm, and its last "!" is taken
// ("alice!nightly"). npos when the field names no token.
std::size_t token_name_start(std::string_view user) {
    const auto bang = user.rfind('!');
    if (bang == std::string_view::npos) return bang;
    const auto at = user.rfind('@');
    if (at != std::string_view::npos && bang < at) return std::string_view::npos;
    return bang;
}

bool names_token(std::string_view user) { return token_name_start(trim(user)) != std::string_view::npos; }

std::string encode_repository(const PbsRepositoryParts& parts) { return json::to_json(parts); }

std::string PbsRepositoryParts::to_storage() const { return encode_repository(*this); }

ParseResult<PbsRepositoryParts> PbsRepositoryParts::parse(std::string_view stored) { return decode_repository(stored); }

std::string PbsRepositoryParts::pbs_repository_bash_style(std::string_view auth_id) const {
    const HostPort hp = server_and_port();
    return fmt::format("{}@{}:{}:{}", auth_id, hp.host, hp.port, datastore);
}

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
