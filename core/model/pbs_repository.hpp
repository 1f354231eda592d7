// The repository text of a profile and the API-token rules around it.
//
// Users assemble the repository from fragments they copy out of the backup server's web interface or
// command line, and those fragments often land in the wrong field or arrive in one of the server's own
// notations. The functions here turn such input into four clean parts, store and read them, and
// derive what the backup client needs: the auth id (user, realm and token name), the client
// repository string, the token secret, host and port, and ordered lists of candidates to try when
// the input leaves the token name open.
//
// Everything here is a pure function of its arguments: no files, no clock, no shared state. Only
// reading a stored repository text can fail. Lengths are bytes of UTF-8 text; "trimming" removes
// Unicode white space at both ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"

namespace corvanta::pbs_repository {

inline constexpr std::uint16_t kDefaultPort = 8007;
// Appended to a user name that names no realm.
inline constexpr std::string_view kDefaultRealmSuffix = "@pbs";
// The longest auth id (user, "!", token name) for which a token name is proposed.
inline constexpr std::size_t kMaxAuthIdLength = 64;
// The longest valid token name.
inline constexpr std::size_t kMaxTokenIdLength = 32;
// The longest text that can have the shape of a token secret.
inline constexpr std::size_t kMaxTokenSecretLength = 64;

// The server's limits on a datastore name, and on a namespace: levels joined by "/", at most
// seven of them below the datastore's root (the root is level zero of eight), the whole at most
// 255 bytes (the server refuses a level that would make it 256 with its separator).
inline constexpr std::size_t kMinDatastoreNameLength = 3;
inline constexpr std::size_t kMaxDatastoreNameLength = 32;
inline constexpr std::size_t kMaxNamespaceLevels = 7;
inline constexpr std::size_t kMaxNamespaceLength = 255;
// The bytes of a server certificate's SHA-256 fingerprint, which a pin names.
inline constexpr std::size_t kFingerprintBytes = 32;

// Labels of the candidate lists; the credential check logs them as the attempt's mode.
inline constexpr std::string_view kLabelAuthId = "auth-id";
inline constexpr std::string_view kLabelBashRepository = "bash-repository";

// Why a stored repository text could not be read.
enum class RepositoryParseError {
    Empty,             // "repository string is empty" (also: a JSON text that is not the stored form)
    MissingDatastore,  // "missing datastore after '@'"
    MissingHost,       // "missing PBS hostname"
};

// The fixed display text of a parse error.
[[nodiscard]] std::string_view display(RepositoryParseError error);
// The parse error as the library's failure type: a client-command failure carrying its text.
[[nodiscard]] CoreError to_core_error(RepositoryParseError error);

template <class T>
using ParseResult = tl::expected<T, RepositoryParseError>;

// A host and the port to use with it.
struct HostPort {
    std::string host;
    std::uint16_t port = kDefaultPort;

    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// A token field split into its name and its secret; either may be empty.
struct TokenSplit {
    std::string name;
    std::string secret;

    friend bool operator==(const TokenSplit&, const TokenSplit&) = default;
};

// One entry of a candidate list: its label and the text to try.
struct Candidate {
    std::string_view label;  // one of the kLabel* constants
    std::string value;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A parsed repository. An absent part is an empty text.
struct PbsRepositoryParts {
    std::string user;   // "alice@pbs"; raw input may also be "alice" or "alice@pbs!nightly"
    std::string host;   // host name, IPv4 or bracketed IPv6, optionally ":port"
    std::string token;  // token name, secret, "name=secret", or a pasted notation
    std::string datastore;

    // The same as decode_repository().
    [[nodiscard]] static ParseResult<PbsRepositoryParts> parse(std::string_view stored);

    // The user with its realm and without any token name ("alice@pbs"). The token name begins at the
    // last "!" after the last "@", as the server reads an auth id: "a!b@pbs!tok" is the user
    // "a!b@pbs".
    [[nodiscard]] std::string pbs_user() const;
    // "user@realm!tokenname" as the login of the user and token fields reads it
    // (auth_id::read_parts_login); none when that reading names no user or no token, or refuses
    // the fields.
    [[nodiscard]] std::optional<std::string> pbs_auth_id() const;
    // The token secret found in the token field; empty when there is none.
    [[nodiscard]] std::string api_token_secret() const;
    // The ("auth-id", pbs_auth_id()) entry; none without an auth id.
    [[nodiscard]] std::vector<Candidate> auth_id_candidates() const;
    // The ("bash-repository", client repository string of pbs_auth_id()) entry; none without one.
    [[nodiscard]] std::vector<Candidate> repository_cli_candidates() const;
    // "{auth_id}@{host}:{port}:{datastore}" from the uncleaned host field; the port is always written.
    [[nodiscard]] std::string pbs_repository_bash_style(std::string_view auth_id) const;
    // The server the client is handed: client_host_port() of the host field.
    [[nodiscard]] HostPort server_and_port() const;
    // "host:port" of server_and_port(), for a TCP connection test.
    [[nodiscard]] std::string tcp_connect_address() const;
    // The bare host name of server_and_port() for a name lookup: an IPv6 address without its
    // brackets, so the check looks up the very host the client is handed.
    [[nodiscard]] std::string host_for_reachability() const;
    // The stored repository text: encode_repository() of these parts.
    [[nodiscard]] std::string to_storage() const;

    friend bool operator==(const PbsRepositoryParts&, const PbsRepositoryParts&) = default;
};

// Reads a stored repository text: the JSON form {"user","host","token","datastore"} (when the
// trimmed text begins with "{"), the client's own notation "user@realm!token@host[:port]:datastore"
// (when the text after the last "@" holds a ":", which no datastore name does, and it reads as that
// notation), or else the compact form "user@host!token@datastore".
[[nodiscard]] ParseResult<PbsRepositoryParts> decode_repository(std::string_view stored);
// Whether decode_repository() reads `stored` as the client's own notation, whose token field then
// holds the auth id's token name (with "=SECRET" when one was typed after it).
[[nodiscard]] bool is_client_notation(std::string_view stored);
// Where the token name of a user field begins, as the server reads an auth id: at the last "!"
// after the last "@" ("a!b@pbs!tok" is the user "a!b@pbs" with the token "tok"; an earlier "!"
// belongs to the name). A field without "@" names no realm, and its last "!" is taken
// ("alice!nightly"). npos when the field names no token.
[[nodiscard]] std::size_t token_name_start(std::string_view user);
// Whether a user field names a token: token_name_start() of the trimmed field is not npos.
[[nodiscard]] bool names_token(std::string_view user);
// The JSON form: compact, members in the order user, host, token, datastore, values unchanged.
[[nodiscard]] std::string encode_repository(const PbsRepositoryParts& parts);

// Splits "host[:port]" or "[v6][:port]" (untrimmed). A port that is missing or does not read as a
// decimal 16-bit number (a leading "+" allowed) gives kDefaultPort and, outside brackets, leaves
// the whole text as the host.
[[nodiscard]] HostPort parse_host_port(std::string_view host);
// Trims, removes a leading "https://" or "http://", cuts at the first "/", trims again.
[[nodiscard]] std::string normalize_pbs_host(std::string_view host);
// The server a host field names, as the client is handed it: trimmed, a scheme in any case
// ("https://") and what follows the address ("/", "?", "#" and after) dropped, a bare IPv6
// address put in brackets, then split by parse_host_port(). The address the web interface shows,
// "https://backup-nas:8007/", gives backup-nas and 8007.
[[nodiscard]] HostPort client_host_port(std::string_view host);
// The host field to store for a typed one: what client_host_port() reads, written as the client's
// repository writes a server ("backup-nas:8007", "[fe80::1]"), the port only when one was typed.
[[nodiscard]] std::string canonical_host(std::string_view host);
// The sentence (translated) refusing a host field the client cannot take as a server: blank, a
// port outside 1 to 65535, or an address that is no host name, IPv4 address or IPv6 address
// ("backup_nas", "backup-nas."); none when client_host_port() gives a server the client reads.
[[nodiscard]] std::optional<std::string> host_problem(std::string_view host);
// The sentence (translated) refusing a repository text a profile is to be saved with when the
// client would not read it as decode_repository() does, or it leaves out what every backup needs
// (a user with an API token, a server, a datastore), naming what is wrong or missing; none when
// it can be stored. The datastore's and namespace's names are the caller's to check
// (is_valid_datastore_name). The sentence never quotes the text: it may hold a secret.
[[nodiscard]] std::optional<std::string> repository_input_problem(std::string_view text);
// The sentence (translated) refusing a token name the parts name (after the user field's token
// "!", or before the token field's "=") that the server or this program does not take: one longer
// than kMaxTokenIdLength (the server takes them, but a stored token field tells a name from a
// secret by that length), or one beginning with "." or "-" (the server's rule). None otherwise;
// the sentence never quotes the name, which may be a secret typed in its place.
[[nodiscard]] std::optional<std::string> token_name_problem(const PbsRepositoryParts& parts);
// The repository text to store for one that passed repository_input_problem(): the same text,
// or its JSON form with the host field made canonical_host() when that differs.
[[nodiscard]] std::string canonical_repository(std::string_view text);
// Trims; appends "@pbs" to a non-empty user that names no realm.
[[nodiscard]] std::string ensure_pbs_user(std::string_view user);

// A name the server takes for a datastore: 3 to 32 bytes of ASCII letters, digits, "_", "." and
// "-", beginning with a letter, a digit or "_". The client reads a repository string up to its
// last ":" as the server, so any other name could name another server ("store1@evil:8007").
[[nodiscard]] bool is_valid_datastore_name(std::string_view name);
// A namespace the server takes: empty (the datastore's root), or at most kMaxNamespaceLevels
// levels joined by "/", each named like a datastore but of any length, kMaxNamespaceLength bytes
// in all.
[[nodiscard]] bool is_valid_namespace(std::string_view ns);

// 1 to 32 bytes of ASCII letters, digits, ".", "_" and "-".
[[nodiscard]] bool is_valid_token_id(std::string_view text);
// After trimming: not empty, at most 64 bytes, only ASCII letters, digits, "_" and "-", and not a
// valid token name (so in practice 33 to 64 such characters, e.g. a UUID).
[[nodiscard]] bool is_likely_api_token_secret(std::string_view text);

// The server's display form "name@realm!secret": the name and the secret, or none.
[[nodiscard]] std::optional<TokenSplit> try_parse_pbs_display_token(std::string_view text);
// Splits a stored token field into name and secret ("name=secret", the name or the secret alone,
// or what an older version kept: the display form, a pasted "…!name"); both are empty only for a
// blank field. A typed field is read with the user field by auth_id::read_login.
[[nodiscard]] TokenSplit parse_token_storage(std::string_view token);
// Moves a token name out of the user field of stored parts ("alice@pbs!nightly" becomes
// "alice@pbs"), as the login of the two fields reads them (auth_id::read_parts_login): the name
// goes into the token field, with the secret there ("nightly=secret"). Parts that reading refuses,
// or whose user field names no token, are left as they are. Returns true when the token field was
// changed.
bool repair_repository_parts(PbsRepositoryParts& parts);
// The token name to keep in the store: the name of the repaired token field, possibly empty.
[[nodiscard]] std::string token_id_for_storage(const PbsRepositoryParts& parts);
// The user name the profile editor shows: pbs_auth_id() when there is one, else pbs_user().
[[nodiscard]] std::string display_pbs_username(const PbsRepositoryParts& parts);
// "name=secret", the secret alone, or the name alone (both trimmed first).
[[nodiscard]] std::string merge_token_id_and_secret(std::string_view token_id, std::string_view secret);
// The JSON form to store when a profile's repository is edited: an edit that leaves out the token
// name keeps the stored one. The stored secret is never taken over.
[[nodiscard]] ParseResult<std::string> merge_repository_credentials_on_update(std::string_view stored,
                                                                              std::string_view incoming);

// What a stored token secret was saved with and may only ever be sent to: the server as the client
// is handed it (host and port), the auth id it logs in as (user and token name) and the
// certificate fingerprint the client was told to trust for that server, if one was pinned.
enum class TargetPart { Host, Port, User, TokenId, Fingerprint };

// One part of that target in which another repository differs from the stored one.
struct TargetChange {
    TargetPart part = TargetPart::Host;
    std::string stored;  // the value the secret was saved with ("backup-nas", "8007", "alice@pbs", "nightly"),
                         // empty for a fingerprint that was not pinned
    std::string other;   // the other repository's value

    friend bool operator==(const TargetChange&, const TargetChange&) = default;
};

// The first part, in the order host, port, user, token name, in which `other` names another target
// than `stored`; none when a secret saved with `stored` may be sent with `other`. The host is the
// one parse_host_port() hands the client, trimmed, its ASCII letters compared without case (host
// names and IPv6 digits are case-free); nothing else is normalised, so a scheme or path written
// on one side only is a change. A port left out is the default port. The user is pbs_user() (a
// realm left out is "pbs") and the token name token_id_for_storage(), both compared exactly, as the
// server does. The datastore is no part of the target.
[[nodiscard]] std::optional<TargetChange> credential_target_change(const PbsRepositoryParts& stored,
                                                                   const PbsRepositoryParts& other);

// Whether a secret saved while the server's certificate was pinned to `stored` (none: not pinned)
// may be sent with the pin `other`. A pinned fingerprint tells the client which certificate to
// trust instead of checking it, so a new or another pin could hand the secret to any server that
// shows that certificate: both are a change. Removing a pin is none (the client then checks the
// certificate as it does for every server). Pins are compared as the client is handed them
// (pinned_fingerprint()); a text without a hexadecimal digit pins nothing.
[[nodiscard]] std::optional<TargetChange> fingerprint_target_change(const std::optional<std::string>& stored,
                                                                    const std::optional<std::string>& other);
// A fingerprint text as the client takes it: the fingerprint_in_text() when there is one, else
// (a text stored by an older version) its hexadecimal digits, lower-cased, in groups of two joined
// by ":"; none when it holds no hexadecimal digit.
[[nodiscard]] std::optional<std::string> pinned_fingerprint(std::string_view text);
// The one SHA-256 fingerprint a text holds, in the client's notation (lower-case digit pairs
// joined by ":"): 32 pairs joined by ":" or 64 digits in a row, taken out of a line such as the
// server's "Fingerprint (sha256): ab:cd:…" or "SHA256 Fingerprint=AB:CD:…"; none when the text
// holds no such fingerprint, or two different ones.
[[nodiscard]] std::optional<std::string> fingerprint_in_text(std::string_view text);
// The sentence (translated) refusing a fingerprint text that is not blank and holds no
// fingerprint_in_text(); none when it can be pinned (or is blank and pins nothing).
[[nodiscard]] std::optional<std::string> fingerprint_problem(std::string_view text);

// The sentence naming the change (translated), for instance "The server 198.51.100.7 is not the
// server backup-nas the stored API token secret was saved for."; callers add what to do.
[[nodiscard]] std::string target_change_sentence(const TargetChange& change);

}  // namespace corvanta::pbs_repository

namespace corvanta::json {

// The stored JSON form of the four parts: every member required, each a string, written unchanged.
template <>
struct Record<pbs_repository::PbsRepositoryParts> {
    using T = pbs_repository::PbsRepositoryParts;
    static constexpr std::string_view name = "PbsCredentialsJson";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("user", &T::user, Write::Always, required),
                                              field("host", &T::host, Write::Always, required),
                                              field("token", &T::token, Write::Always, required),
                                              field("datastore", &T::datastore, Write::Always, required));
        return t;
    }
};

}  // namespace corvanta::json
