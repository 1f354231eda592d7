/*
 * Fixes how a PBS repository setting is read, repaired, compared and handed to the backup client.
 * A stored or pasted text is decoded into user, host, token and datastore; from these parts come
 * the login's auth id, the client's repository string and the addresses used for connecting. The
 * tests follow that path: first the text forms, then the rules for hosts, users and token names,
 * then edits of a stored repository, and last the sentences that refuse bad input. Most are tables
 * of input and expected result, with the input as the trace of a failing row. Several check that a
 * token secret does not end up in a name, an address or a message.
 */
#include "core/model/pbs_repository.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/records.hpp"

namespace corvanta::pbs_repository {
namespace {

using corvanta::testing::parts;

// A made-up 36-character token secret in UUID notation.
const std::string S = "0f3b9c1e-5a7d-4c2b-9e8f-1a2b3c4d5e6f";

// ------------------------------------------------------------------------------------------------
// Reading and writing the stored text

TEST(PbsRepositoryTest, ParseErrorTexts) {
    // The bare texts are for showing a parse error on its own. Turned into a core error, the same
    // text carries the "pbs command failed: " prefix in front.
    EXPECT_EQ(display(RepositoryParseError::Empty), "repository string is empty");
    EXPECT_EQ(display(RepositoryParseError::MissingDatastore), "missing datastore after '@'");
    EXPECT_EQ(display(RepositoryParseError::MissingHost), "missing PBS hostname");
    EXPECT_EQ(to_core_error(RepositoryParseError::MissingHost).display(), "pbs command failed: missing PBS hostname");
}

// Three forms are read: a JSON object, the compact "user@host!token@datastore" and the client's
// "user@realm!token@host:port:datastore". The compact form is tried where the text does not fit
// the client's, so its errors are also what a half-written client text gets.
TEST(PbsRepositoryTest, DecodeRepository) {
    struct Case {
        std::string input;
        std::optional<PbsRepositoryParts> expected;
        // Read for failing rows alone; a row with expected parts can leave it at the default.
        RepositoryParseError error = RepositoryParseError::Empty;
    };
    // JSON that is cut off, lacks a member, repeats one, holds a number as token or is followed by
    // other text is reported as Empty, just like a blank text. In the compact form
    // "backup-nas!nightly@store1", the part before "!" is the server, the text between "!" and the
    // last "@" is the token, and the rest is the datastore. An empty token after "!" is an error
    // there, while JSON may leave the token empty.
    const std::vector<Case> cases = {
        // Blank and broken JSON.
        {"", std::nullopt, RepositoryParseError::Empty},
        {" \t\n ", std::nullopt, RepositoryParseError::Empty},
        {R"({"user":"a","host":"h")", std::nullopt, RepositoryParseError::Empty},
        {R"({"user":"a","host":"h","token":"t"})", std::nullopt, RepositoryParseError::Empty},
        {R"({"user":"a","host":"h","token":"t","datastore":"d","user":"b"})", std::nullopt,
         RepositoryParseError::Empty},
        {R"({"user":"a","host":"h","token":1,"datastore":"d"})", std::nullopt, RepositoryParseError::Empty},
        {R"({"user":"a","host":"h","token":"t","datastore":"d"} x)", std::nullopt, RepositoryParseError::Empty},
        // JSON with empty parts: the host is tested first.
        {R"({"user":"a","host":"","token":"t","datastore":""})", std::nullopt, RepositoryParseError::MissingHost},
        {R"({"user":"a","host":"h","token":"t","datastore":""})", std::nullopt, RepositoryParseError::MissingDatastore},
        {R"({"user":"","host":"h","token":"","datastore":"d"})", parts("", "h", "", "d")},
        // Values are taken unchanged: no trimming, a blank host passes, other members are skipped.
        {R"( {"datastore":" d ","extra":[1,{}],"token":"nightly","host":"  ","user":" alice "} )",
         parts(" alice ", "  ", "nightly", " d ")},
        // The compact form.
        {"backup-nas", std::nullopt, RepositoryParseError::MissingDatastore},
        {"alice@pbs@backup-nas!nightly@", std::nullopt, RepositoryParseError::MissingDatastore},
        {"alice@pbs@backup-nas@store1", std::nullopt, RepositoryParseError::MissingDatastore},
        {"alice@pbs@backup-nas!@store1", std::nullopt, RepositoryParseError::MissingDatastore},
        {"!nightly@store1", std::nullopt, RepositoryParseError::MissingHost},
        {"alice@!nightly@store1", std::nullopt, RepositoryParseError::MissingHost},
        {"backup-nas!nightly@store1", parts("", "backup-nas", "nightly", "store1")},
        {"alice@pbs@backup-nas:8007!nightly@store1", parts("alice@pbs", "backup-nas:8007", "nightly", "store1")},
        {"  alice@pbs@backup-nas!nightly=" + S + "@store1\n",
         parts("alice@pbs", "backup-nas", "nightly=" + S, "store1")},
        // The first "!" after the host starts the token; the token may hold "!" and "@" itself.
        {"alice@pbs@backup-nas!nightly@pbs!" + S + "@store1",
         parts("alice@pbs", "backup-nas", "nightly@pbs!" + S, "store1")},
        // The client's own notation: the server follows the last "@", as the client reads it.
        {"alice@pbs!nightly@127.0.0.1:8007:store1", parts("alice@pbs", "127.0.0.1:8007", "nightly", "store1")},
        {" alice@pbs!nightly=" + S + "@backup-nas:store1 ", parts("alice@pbs", "backup-nas", "nightly=" + S, "store1")},
        {"alice@pam!nightly@[fd00::5]:8008:store1", parts("alice@pam", "[fd00::5]:8008", "nightly", "store1")},
        // Without a token it is not read as the client's form, and the compact form finds none either.
        {"alice@pbs@127.0.0.1:8007:store1", std::nullopt, RepositoryParseError::MissingDatastore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = decode_repository(c.input);
        // Both entry points have to give the same parts and the same error for each row, so a
        // change to one must reach the other.
        auto via_parse = PbsRepositoryParts::parse(c.input);
        if (c.expected) {
            // ASSERT leaves the whole test and not just this row, because the next line would read
            // a value that is not there.
            ASSERT_TRUE(got.has_value()) << display(got.error());
            EXPECT_EQ(*got, *c.expected);
            ASSERT_TRUE(via_parse.has_value());
            EXPECT_EQ(*via_parse, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
            ASSERT_FALSE(via_parse.has_value());
            EXPECT_EQ(via_parse.error(), c.error);
        }
    }
}

TEST(PbsRepositoryTest, EncodeRepositoryExactBytesAndRoundTrip) {
    // The bytes are compared exactly: user, host, token, datastore in this order, without blanks
    // between them. Quotes, backslashes and line breaks inside a value are escaped, so the text
    // stays valid JSON whatever a field holds.
    EXPECT_EQ(encode_repository(parts("alice@pbs", "backup-nas:8007", "nightly", "store1")),
              R"({"user":"alice@pbs","host":"backup-nas:8007","token":"nightly","datastore":"store1"})");
    EXPECT_EQ(encode_repository(parts("", "h", "", "d")), R"({"user":"","host":"h","token":"","datastore":"d"})");
    EXPECT_EQ(encode_repository(parts("a\"b", "h\\", "t\n", "d")),
              R"({"user":"a\"b","host":"h\\","token":"t\n","datastore":"d"})");

    // Blanks around the values survive the round trip, as decoding JSON does not trim them;
    // whoever needs a trimmed host or user has to trim it at the point of use.
    for (const auto& p :
         {parts("alice@pbs", "backup-nas", "nightly=" + S, "store1"),
          parts(" alice ", " backup-nas:8007 ", " nightly ", " store1 "), parts("", "[fd00::5]:8007", "", "st\"ore")}) {
        auto back = decode_repository(encode_repository(p));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, p);
    }
}

// ------------------------------------------------------------------------------------------------
// Host, user and token name rules

TEST(PbsRepositoryTest, ParseHostPort) {
    // The port is what follows the last ":", if it is a number that fits in 16 bits; a leading "+"
    // is allowed. Otherwise the whole text stays the host and the port is 8007, so 65536 ends up
    // inside the host name. With brackets the address ends at "]", and a bad port after it is
    // dropped instead. An IPv6 address without brackets is split wrongly for an address: "fd00::5"
    // becomes the host "fd00:" with port 5. Blanks are kept.
    const std::vector<std::pair<std::string, HostPort>> cases = {
        {"backup-nas", {"backup-nas", 8007}},
        {"backup-nas:8443", {"backup-nas", 8443}},
        {"backup-nas:+8443", {"backup-nas", 8443}},
        {"backup-nas:65535", {"backup-nas", 65535}},
        {"backup-nas:65536", {"backup-nas:65536", 8007}},
        {"backup-nas:", {"backup-nas:", 8007}},
        {"backup-nas:-", {"backup-nas:-", 8007}},
        {"backup-nas:+", {"backup-nas:+", 8007}},
        {"backup-nas:-1", {"backup-nas:-1", 8007}},
        {"backup-nas:notaport", {"backup-nas:notaport", 8007}},
        {" backup-nas:8007", {" backup-nas", 8007}},
        {"192.0.2.7:8007", {"192.0.2.7", 8007}},
        {"[fd00::5]:8007", {"[fd00::5]", 8007}},
        {"[fd00::5]:8443", {"[fd00::5]", 8443}},
        {"[fd00::5]:abc", {"[fd00::5]", 8007}},
        {"[fd00::5]:", {"[fd00::5]", 8007}},
        {"[fd00::5]", {"[fd00::5]", 8007}},
        {"fd00::5", {"fd00:", 5}},
        {"", {"", 8007}},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(parse_host_port(input), expected);
    }
}

TEST(PbsRepositoryTest, NormalizePbsHost) {
    // The text is trimmed, a lower-case scheme is taken off, the rest is cut at the first "/" and
    // trimmed again. A scheme in capitals is not recognised here, so the cut falls on its own
    // slashes and leaves "HTTPS:".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" https://backup-nas:8007/some/path ", "backup-nas:8007"},
        {"http://backup-nas", "backup-nas"},
        {"https:// backup-nas /x", "backup-nas"},
        {"HTTPS://backup-nas:8007/x", "HTTPS:"},
        {"backup-nas", "backup-nas"},
        {"  ", ""},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(normalize_pbs_host(input), expected);
    }
}

TEST(PbsRepositoryTest, UsersAndRealms) {
    // The realm "@pbs" is added where the name holds no "@", and another realm stays. An empty or
    // blank user remains empty, so that a missing user does not turn into the login "@pbs".
    EXPECT_EQ(ensure_pbs_user("alice"), "alice@pbs");
    EXPECT_EQ(ensure_pbs_user(" alice "), "alice@pbs");
    EXPECT_EQ(ensure_pbs_user("alice@pam"), "alice@pam");
    EXPECT_EQ(ensure_pbs_user(""), "");
    EXPECT_EQ(ensure_pbs_user(" \t"), "");

    // A token name in the user field is cut off before the realm is added: " alice ! nightly"
    // gives "alice" and then "alice@pbs". With nothing in front of the "!" there is no user, and
    // no realm is made up for it.
    const std::vector<std::pair<std::string, std::string>> pbs_users = {
        {"alice@pam!nightly", "alice@pam"},
        {" alice ! nightly", "alice@pbs"},
        {"alice", "alice@pbs"},
        {"", ""},
        {"!nightly", ""},
    };
    for (const auto& [user, expected] : pbs_users) {
        SCOPED_TRACE(user);
        EXPECT_EQ(parts(user, "h", "", "d").pbs_user(), expected);
    }
}

TEST(PbsRepositoryTest, TokenNameAndSecretShapes) {
    struct Case {
        std::string text;
        bool token_id;
        bool secret;
    };
    // Length tells a token name from a secret written in the same characters: up to 32 is a name,
    // 33 to 64 is a secret, and no row is both. Blanks around a secret are ignored, but around a
    // name they are not. The last text is split into two literals because a "c" straight after
    // \xa4 would be read as one more hex digit of the escape.
    const std::vector<Case> cases = {
        {"nightly", true, false},
        {"night.ly_-1", true, false},
        {std::string(32, 'a'), true, false},
        {std::string(33, 'a'), false, true},
        {std::string(64, 'a'), false, true},
        {std::string(65, 'a'), false, false},
        {"", false, false},
        {"night ly", false, false},
        {"night!ly", false, false},
        {"night=ly", false, false},
        {"night@ly", false, false},
        {"night:ly", false, false},
        {S, false, true},
        {"  " + S + "\n", false, true},
        {"0123456789abcdef0123456789abcdef", true, false},  // 32 hex digits: a token name
        {std::string(33, 'a') + ".", false, false},         // "." is never part of a secret
        {"n\xc3\xa4"
         "chtlich",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_token_id(c.text), c.token_id);
        EXPECT_EQ(is_likely_api_token_secret(c.text), c.secret);
    }
}

// ------------------------------------------------------------------------------------------------
// Pasted notations

TEST(PbsRepositoryTest, DisplayToken) {
    // This notation is "name@realm!secret", where the text before "@" is the token's name and not
    // a user. It is taken only if that part is a valid token name, a realm is there and the rest
    // has the shape of a secret; "alice!" with a secret lacks the realm. Blanks around the "!" are
    // dropped, and so is the realm.
    const std::vector<std::pair<std::string, std::optional<TokenSplit>>> cases = {
        {"nightly@pbs!" + S, TokenSplit{"nightly", S}},
        {"  nightly@pam ! " + S + " ", TokenSplit{"nightly", S}},
        {"nightly@pbs!short", std::nullopt},
        {"alice!" + S, std::nullopt},
        {"bad name@pbs!" + S, std::nullopt},
        {"x@y@pbs!" + S, std::nullopt},
        {S, std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(try_parse_pbs_display_token(input), expected);
    }
}

// ------------------------------------------------------------------------------------------------
// Token fields

TEST(PbsRepositoryTest, ParseTokenStorage) {
    // A token field is split into name and secret. A bare text goes to one side by its shape, and
    // after "name=" the rest is the secret even if it is as short as "short". With "!", the right
    // side decides: a secret there makes "nightly@pbs!" name the token on the left, while in
    // "alice@pbs!nightly" the token is on the right. What fits no form is kept whole as the secret
    // with an empty name, so a typing mistake such as "night ly=" is not lost.
    const std::vector<std::pair<std::string, TokenSplit>> cases = {
        {"", {"", ""}},
        {"   ", {"", ""}},
        {"nightly", {"nightly", ""}},
        {S, {"", S}},
        {" " + S + " ", {"", S}},
        {"nightly=" + S, {"nightly", S}},
        {"nightly = " + S, {"nightly", S}},
        {"nightly=short", {"nightly", "short"}},
        {"nightly@pbs!" + S, {"nightly", S}},
        {"alice@pbs!nightly@backup-nas:8007:store1", {"nightly", ""}},
        {"alice@pbs!nightly=" + S, {"nightly", S}},
        {"alice@pbs!nightly", {"nightly", ""}},
        {"night ly=" + S, {"", "night ly=" + S}},
        {"some thing", {"", "some thing"}},
        {"=" + S, {"", "=" + S}},
        {"nightly=", {"", "nightly="}},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(parse_token_storage(input), expected);
    }
}

// A user field that names its token (kept by an older version) is read as the login reads it: the
// name travels with the secret; parts the login refuses (two tokens named, a secret of another
// shape, a name the server refuses) are left as they are.
TEST(PbsRepositoryTest, RepairRepositoryParts) {
    struct Case {
        PbsRepositoryParts input;
        PbsRepositoryParts expected;
        bool filled;
    };
    // The result is true when the name was moved into the token field. False does not mean
    // untouched: when both fields name "nightly", the user still loses its "!nightly" while the
    // token stays as it was. Adding the realm is part of the repair, so "alice!nightly" becomes
    // "alice@pbs". In the refused rows both fields stay exactly as given, as they do where there
    // is nothing to repair.
    const std::vector<Case> cases = {
        {parts("alice@pbs!nightly", "h", S, "d"), parts("alice@pbs", "h", "nightly=" + S, "d"), true},
        {parts("alice!nightly", "h", "", "d"), parts("alice@pbs", "h", "nightly", "d"), true},
        {parts("alice@pbs!nightly", "h", "  ", "d"), parts("alice@pbs", "h", "nightly", "d"), true},
        {parts("alice@pbs!nightly", "h", "nightly=" + S, "d"), parts("alice@pbs", "h", "nightly=" + S, "d"), false},
        {parts("alice@pam!nightly", "h", "", "d"), parts("alice@pam", "h", "nightly", "d"), true},
        {parts("alice@pbs!nightly", "h", "daily=" + S, "d"), parts("alice@pbs!nightly", "h", "daily=" + S, "d"), false},
        {parts("alice@pbs!nightly", "h", "some thing", "d"), parts("alice@pbs!nightly", "h", "some thing", "d"), false},
        {parts("alice@pbs!.nightly", "h", S, "d"), parts("alice@pbs!.nightly", "h", S, "d"), false},
        {parts("alice@pbs", "h", "", "d"), parts("alice@pbs", "h", "", "d"), false},
        {parts("!nightly", "h", "", "d"), parts("!nightly", "h", "", "d"), false},
        {parts("alice@pbs!bad name", "h", "", "d"), parts("alice@pbs!bad name", "h", "", "d"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.user + " | " + c.input.token);
        // The repair works in place, so it gets a copy and the table row stays as written for the
        // trace.
        PbsRepositoryParts p = c.input;
        EXPECT_EQ(repair_repository_parts(p), c.filled);
        EXPECT_EQ(p, c.expected);
    }
}

TEST(PbsRepositoryTest, TokenIdForStorageAndMerging) {
    // The name may come from the user field or the token field. A bare secret with a plain user
    // gives an empty name, so a secret is not stored or shown as one.
    EXPECT_EQ(token_id_for_storage(parts("alice@pbs!nightly", "h", "", "d")), "nightly");
    EXPECT_EQ(token_id_for_storage(parts("alice@pbs!nightly", "h", S, "d")), "nightly");
    EXPECT_EQ(token_id_for_storage(parts("alice", "h", "nightly=" + S, "d")), "nightly");
    EXPECT_EQ(token_id_for_storage(parts("alice", "h", S, "d")), "");
    EXPECT_EQ(token_id_for_storage(parts("alice", "h", "", "d")), "");

    // Both sides are trimmed, and the "=" is written only between two texts that are there. A lone
    // secret or a lone name thus keeps a form that parse_token_storage reads back to the right
    // side.
    EXPECT_EQ(merge_token_id_and_secret(" nightly ", " " + S + " "), "nightly=" + S);
    EXPECT_EQ(merge_token_id_and_secret("", S), S);
    EXPECT_EQ(merge_token_id_and_secret("nightly", " "), "nightly");
    EXPECT_EQ(merge_token_id_and_secret("", ""), "");
}

TEST(PbsRepositoryTest, MergeCredentialsOnUpdate) {
    const std::string stored = encode_repository(parts("alice@pbs", "backup-nas", "nightly", "store1"));
    struct Case {
        std::string incoming;
        std::string want_token;
        // Rows that leave this out expect the plain user, also the one whose incoming user field
        // names the token "daily".
        std::string want_user = "alice@pbs";
    };
    // What the edit leaves out is filled in from the stored text: a secret without a name gets the
    // stored name "nightly", and an empty token becomes that name. A name in the edit wins over
    // the stored one, whether it stands in the token field or in the user field, from where it
    // moves into the token. The last row sends the compact form, and the result can be decoded
    // like the others.
    const std::vector<Case> cases = {
        {encode_repository(parts("alice@pbs", "backup-nas", S, "store1")), "nightly=" + S},
        {encode_repository(parts("alice@pbs", "backup-nas", "", "store1")), "nightly"},
        {encode_repository(parts("alice@pbs", "backup-nas", "daily=" + S, "store1")), "daily=" + S},
        {encode_repository(parts("alice@pbs!daily", "backup-nas", "", "store1")), "daily"},
        {"alice@pbs@backup-nas!" + S + "@store1", "nightly=" + S},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.incoming);
        auto merged = merge_repository_credentials_on_update(stored, c.incoming);
        ASSERT_TRUE(merged.has_value());
        auto back = decode_repository(*merged);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->token, c.want_token);
        EXPECT_EQ(back->user, c.want_user);
    }
    // The stored secret is never carried over into an edit.
    const std::string stored_with_secret =
        encode_repository(parts("alice@pbs", "backup-nas", "nightly=" + S, "store1"));
    // The edit leaves the token empty and also moves to the host "h". The stored name is filled
    // in, but its secret is not, so an edit cannot send the old secret to another server.
    auto merged =
        merge_repository_credentials_on_update(stored_with_secret, encode_repository(parts("alice@pbs", "h", "", "d")));
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(*merged, encode_repository(parts("alice@pbs", "h", "nightly", "d")));

    auto bad_incoming = merge_repository_credentials_on_update(stored, "  ");
    ASSERT_FALSE(bad_incoming.has_value());
    EXPECT_EQ(bad_incoming.error(), RepositoryParseError::Empty);
    // Either text can fail the merge, and its own parse error comes back. "garbage" holds no "@",
    // so as a compact form it lacks the datastore, and a good incoming text does not make up for
    // that.
    auto bad_stored = merge_repository_credentials_on_update("garbage", stored);
    ASSERT_FALSE(bad_stored.has_value());
    EXPECT_EQ(bad_stored.error(), RepositoryParseError::MissingDatastore);
}

// What a stored secret was saved with: the server as the client is handed it (port 8007 when none
// is written, host names without regard to ASCII case) and the user and token name, exactly.
TEST(PbsRepositoryTest, CredentialTargetChangeTable) {
    // The reference for the table below. Its host is written without a port, yet a change of port
    // is reported with "8007" as the stored value, because the port is filled in before the
    // comparison.
    const auto stored = parts("alice@pbs", "backup-nas", "nightly", "store1");
    struct Case {
        const char* what;
        PbsRepositoryParts other;
        std::optional<TargetChange> want;
    };
    // The first difference is the one reported, with the host ahead of the rest: in the last row
    // host, user and token name all differ and the result names the host. The values in a result
    // are the ones compared, so a scheme and path are already gone from them. The datastore takes
    // no part, and neither does a secret written with the same name. Case is ignored for the host
    // but counts for the user, and a missing realm is read as "pbs".
    const std::vector<Case> cases = {
        {"the same", stored, std::nullopt},
        {"another datastore, a secret of its own", parts("alice@pbs", "backup-nas", "nightly=" + S, "store9"),
         std::nullopt},
        {"port 8007 written", parts("alice@pbs", "backup-nas:8007", "nightly", "store1"), std::nullopt},
        {"host in capitals, blanks around", parts("alice@pbs", " Backup-NAS ", "nightly", "store1"), std::nullopt},
        {"realm left out", parts("alice", "backup-nas", "nightly", "store1"), std::nullopt},
        {"token name in the user field", parts("alice@pbs!nightly", "backup-nas", "", "store1"), std::nullopt},
        {"another host", parts("alice@pbs", "198.51.100.7", "nightly", "store1"),
         TargetChange{TargetPart::Host, "backup-nas", "198.51.100.7"}},
        // The server as the client is handed it: the web address of the same server is that server.
        {"a scheme written", parts("alice@pbs", "https://backup-nas:8007/", "nightly", "store1"), std::nullopt},
        {"a scheme with another server", parts("alice@pbs", "https://backup-nas.evil.example/", "nightly", "store1"),
         TargetChange{TargetPart::Host, "backup-nas", "backup-nas.evil.example"}},
        {"another port", parts("alice@pbs", "backup-nas:8008", "nightly", "store1"),
         TargetChange{TargetPart::Port, "8007", "8008"}},
        {"another realm", parts("alice@pam", "backup-nas", "nightly", "store1"),
         TargetChange{TargetPart::User, "alice@pbs", "alice@pam"}},
        {"a user in capitals", parts("Alice@pbs", "backup-nas", "nightly", "store1"),
         TargetChange{TargetPart::User, "alice@pbs", "Alice@pbs"}},
        {"another token", parts("alice@pbs", "backup-nas", "evil", "store1"),
         TargetChange{TargetPart::TokenId, "nightly", "evil"}},
        {"host before user", parts("mallory@pbs", "198.51.100.7:8007", "evil", "store9"),
         TargetChange{TargetPart::Host, "backup-nas", "198.51.100.7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(credential_target_change(stored, c.other), c.want);
    }
    // The same two rules hold inside brackets: capital hex digits and a port of 8007 left
    // unwritten still name the stored server.
    const auto v6 = parts("alice@pbs", "[fd00::5]:8007", "nightly", "store1");
    EXPECT_EQ(credential_target_change(v6, parts("alice@pbs", "[FD00::5]", "nightly", "store1")), std::nullopt);
    // A change holds the part, the stored value and then the new one, but the sentence names the
    // new one first. Swapping the two values would still give a fluent sentence with the wrong
    // meaning.
    EXPECT_EQ(target_change_sentence({TargetPart::Port, "8007", "8008"}),
              "The port 8008 is not the port 8007 the stored API token secret was saved for.");
    // With no stored token name the sentence shows a pair of quotes, so the gap is visible to the
    // reader.
    EXPECT_EQ(target_change_sentence({TargetPart::TokenId, "", "evil"}),
              "The API token evil is not the token \"\" the stored secret was saved for.");
}

// A pinned certificate is part of where a secret may go: pinning one, or another, is a change; a
// pin taken away, or written in another case or with other separators, is none.
TEST(PbsRepositoryTest, FingerprintTargetChangeTable) {
    const std::string pin = "AB:CD:EF:01";
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        std::optional<std::string> other;
        std::optional<TargetChange> want;
    };
    // Both sides are brought to lower-case pairs of hex digits before they are compared: " abcd
    // ef01 " becomes "ab:cd:ef:01" and equals the pin. A text without a hex digit, such as "::",
    // counts as no pin, so pinning after it is reported with an empty stored value. Taking a pin
    // away gives no change.
    const std::vector<Case> cases = {
        {"none before or after", std::nullopt, std::nullopt, std::nullopt},
        {"the same", pin, pin, std::nullopt},
        {"another case and separators", pin, std::string(" abcd ef01 "), std::nullopt},
        {"removed", pin, std::nullopt, std::nullopt},
        {"removed by a blank text", pin, std::string("  "), std::nullopt},
        {"set", std::nullopt, std::string("ab:cd"), TargetChange{TargetPart::Fingerprint, "", "ab:cd"}},
        {"set where a text without digits pinned nothing", std::string("::"), std::string("ab:cd"),
         TargetChange{TargetPart::Fingerprint, "", "ab:cd"}},
        {"changed", pin, std::string("ab:cd:ef:02"),
         TargetChange{TargetPart::Fingerprint, "ab:cd:ef:01", "ab:cd:ef:02"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fingerprint_target_change(c.stored, c.other), c.want);
    }
    // Digits are regrouped in pairs from the left, and an odd one at the end is kept alone: A B c
    // d E becomes "ab:cd:e". Incomplete input is thus passed on and not silently shortened.
    EXPECT_EQ(pinned_fingerprint("AB:cd:E"), "ab:cd:e");
    EXPECT_EQ(pinned_fingerprint(": -"), std::nullopt);
    // An empty stored value gets a sentence of its own, as there is no old fingerprint to set
    // against the new one.
    EXPECT_EQ(target_change_sentence({TargetPart::Fingerprint, "", "ab:cd"}),
              "The server's certificate fingerprint ab:cd was not pinned when the stored API token secret was saved.");
    EXPECT_EQ(target_change_sentence({TargetPart::Fingerprint, "ab:cd:ef:01", "ab:cd:ef:02"}),
              "The certificate fingerprint ab:cd:ef:02 is not the fingerprint ab:cd:ef:01 the stored API token secret "
              "was saved with.");
}

// The server's rules for the names the client puts into its repository string and "--ns": a name
// with "@" or ":" would let the client read another server out of the string.
TEST(PbsRepositoryTest, DatastoreAndNamespaceNames) {
    // The lengths at the edges are 3 and 32: "abc" passes and "ab" does not. A name may begin with
    // a letter, a digit or "_", while "." and "-" are good only further in.
    for (const std::string& ok :
         std::vector<std::string>{"store1", "abc", "_x1", "0store", "a.b-c_d", std::string(32, 'a')}) {
        EXPECT_TRUE(is_valid_datastore_name(ok)) << ok;
    }
    // Nothing is trimmed, so " store1" is refused and a caller has to clean its input first.
    // Letters outside ASCII are refused as well.
    for (const std::string& bad :
         std::vector<std::string>{"", "ab", std::string(33, 'a'), "store1@evil.example:8007", "store:1", "-store",
                                  ".store", "st ore", "störe", "store/1", " store1"}) {
        EXPECT_FALSE(is_valid_datastore_name(bad)) << bad;
    }
    // At most seven levels below the root and 255 bytes, as the server takes them.
    std::string seven_levels = "a";
    // One "a" and six times "/a" make the seven levels allowed; the bad list adds one more to
    // reach the eighth.
    for (int i = 0; i < 6; ++i) seven_levels += "/a";
    for (const std::string& ok :
         std::vector<std::string>{"", "a", "team", "team/alice", "t_1/a.b-c", seven_levels, std::string(255, 'n')}) {
        EXPECT_TRUE(is_valid_namespace(ok)) << ok;
    }
    // An empty namespace is the root and valid, but an empty level is not, so a "/" at the start,
    // at the end or doubled fails. The names of the levels may not begin with "-" or hold blanks,
    // "@" or ":".
    for (const std::string& bad :
         std::vector<std::string>{"/", "team/", "/team", "team//alice", "team@evil:8007", "-team", "te am",
                                  seven_levels + "/a", std::string(256, 'n')}) {
        EXPECT_FALSE(is_valid_namespace(bad)) << bad;
    }
}

// ------------------------------------------------------------------------------------------------
// Auth ids, candidates and addresses

TEST(PbsRepositoryTest, WorkedExampleBareUserAndToken) {
    // One repository followed through the whole path: the realm is added to the user, the token
    // field is split, user and token name form the auth id, and that goes in front of server, port
    // and datastore. The secret is handed out on its own and does not appear in either candidate
    // list.
    const auto p = parts("alice", "backup-nas", "nightly=" + S, "store1");
    EXPECT_EQ(p.pbs_user(), "alice@pbs");
    EXPECT_EQ(parse_token_storage(p.token), (TokenSplit{"nightly", S}));
    EXPECT_EQ(p.pbs_auth_id(), "alice@pbs!nightly");
    EXPECT_EQ(p.pbs_repository_bash_style(*p.pbs_auth_id()), "alice@pbs!nightly@backup-nas:8007:store1");
    EXPECT_EQ(p.api_token_secret(), S);
    EXPECT_EQ(p.auth_id_candidates(), (std::vector<Candidate>{{"auth-id", "alice@pbs!nightly"}}));
    EXPECT_EQ(p.repository_cli_candidates(),
              (std::vector<Candidate>{{"bash-repository", "alice@pbs!nightly@backup-nas:8007:store1"}}));
}

// The auth id is the login's: a bare secret is the password, never a token name, and a token
// field the login refuses gives none, so neither reaches the client's arguments.
TEST(PbsRepositoryTest, AuthIdsAreTheLoginsOnly) {
    // Forty bytes long, so with "!" and a name of 23 characters the auth id has exactly 64 bytes.
    const std::string user40 = std::string(36, 'u') + "@pbs";
    struct Case {
        PbsRepositoryParts p;
        std::optional<std::string> auth_id;
    };
    // One more character than 23 makes 65 bytes, and then there is no auth id at all, not a
    // shortened one. A client notation pasted into the token field counts if its user is the one
    // in the user field, where "alice" equals "alice@pbs"; with "bob@pbs" it is refused. A user
    // field and a token field that name two tokens are refused too.
    const std::vector<Case> cases = {
        {parts(user40, "h", std::string(23, 'n'), "d"), user40 + "!" + std::string(23, 'n')},
        {parts(user40, "h", std::string(24, 'n'), "d"), std::nullopt},  // 65 bytes
        {parts("alice", "h", "nightly@pbs!" + S, "d"), "alice@pbs!nightly"},
        {parts("alice", "h", "alice@pbs!nightly@backup-nas:8007:store1", "d"), "alice@pbs!nightly"},
        {parts("alice", "h", "bob@pbs!nightly@backup-nas:8007:store1", "d"), std::nullopt},
        {parts("alice", "h", "", "d"), std::nullopt},
        {parts("alice", "h", S, "d"), std::nullopt},
        {parts("alice", "h", "x@pbs!" + S, "d"), "alice@pbs!x"},
        {parts("alice@pbs!nightly", "h", "daily=" + S, "d"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p.user + " | " + c.p.token);
        EXPECT_EQ(c.p.pbs_auth_id(), c.auth_id);
        // The candidate lists follow the auth id: one entry when there is one, and none otherwise.
        // Callers must therefore be ready for an empty list.
        EXPECT_EQ(c.p.auth_id_candidates().size(), c.auth_id ? 1u : 0u);
        EXPECT_EQ(c.p.repository_cli_candidates().size(), c.auth_id ? 1u : 0u);
    }
    // A bare secret gives no auth id, yet it can still be fetched as the secret, so a caller
    // cannot take one as proof of the other.
    EXPECT_EQ(parts("alice", "backup-nas", S, "store1").api_token_secret(), S);
}

TEST(PbsRepositoryTest, UserFieldWithTokenName) {
    // The same token named in both fields is no conflict and appears once in the auth id. A
    // conflict such as "daily" in the token field would leave both lists empty.
    const auto same = parts("alice@pbs!nightly", "backup-nas:8443", "nightly=" + S, "store1");
    EXPECT_EQ(same.auth_id_candidates(), (std::vector<Candidate>{{"auth-id", "alice@pbs!nightly"}}));
    EXPECT_EQ(same.repository_cli_candidates(),
              (std::vector<Candidate>{{"bash-repository", "alice@pbs!nightly@backup-nas:8443:store1"}}));

    // Without a token name anywhere there is no auth id, but a user field naming one is enough.
    EXPECT_EQ(parts("alice@pbs!nightly", "h", "", "d").pbs_auth_id(), "alice@pbs!nightly");
    EXPECT_EQ(parts("alice", "h", "", "d").pbs_auth_id(), std::nullopt);
}

TEST(PbsRepositoryTest, AddressesForClientAndReachability) {
    // The auth id is put in front as given, and the user "a" of the parts does not appear. The
    // port is written even when the host has none, and an IPv6 address keeps its brackets so that
    // its colons are not taken for separators.
    EXPECT_EQ(parts("a", "[fd00::5]", "", "d").pbs_repository_bash_style("alice@pbs!nightly"),
              "alice@pbs!nightly@[fd00::5]:8007:d");
    EXPECT_EQ(parts("a", "[fd00::5]:8443", "", "d").pbs_repository_bash_style("x@pbs!y"), "x@pbs!y@[fd00::5]:8443:d");
    // A port that is no number stays part of the host here without an error; host_problem is what
    // tells the user about such a field.
    EXPECT_EQ(parts("a", "backup-nas:notaport", "", "d").server_and_port(), (HostPort{"backup-nas:notaport", 8007}));

    const std::vector<std::pair<std::string, std::string>> tcp = {
        {" https://backup-nas/ui ", "backup-nas:8007"},
        {"backup-nas:8443", "backup-nas:8443"},
        {"[fd00::5]:8443", "[fd00::5]:8443"},
        {"[fd00::5]", "[fd00::5]:8007"},
    };
    for (const auto& [host, expected] : tcp) {
        SCOPED_TRACE(host);
        EXPECT_EQ(parts("a", host, "", "d").tcp_connect_address(), expected);
    }

    // The reachability host has neither port nor brackets. A scheme in capitals is removed here,
    // unlike in normalize_pbs_host, which would leave "HTTPS:".
    const std::vector<std::pair<std::string, std::string>> reach = {
        {"backup-nas:8007", "backup-nas"},
        {"backup-nas", "backup-nas"},
        {"192.0.2.7:8007", "192.0.2.7"},
        {"https://backup-nas:8007/ui", "backup-nas"},
        {"HTTPS://backup-nas", "backup-nas"},
        {"[fd00::5]:8007", "fd00::5"},
        {"[fd00::5]", "fd00::5"},
    };
    for (const auto& [host, expected] : reach) {
        SCOPED_TRACE(host);
        EXPECT_EQ(parts("a", host, "", "d").host_for_reachability(), expected);
    }
}

// The server a host field names, as the client is handed it and as it is stored.
TEST(PbsRepositoryTest, TheServerOfAHostFieldAsTheClientReadsIt) {
    struct Case {
        std::string field;
        HostPort client;
        std::string stored;
    };
    // The client's view has a port in each row, while the stored text gets one only if the field
    // had it, so saving does not add ":8007" to what was entered. An IPv6 address without brackets
    // is given them: "fe80::1" stays whole, where parse_host_port would cut off the last group as
    // a port. Everything after the server goes, also "/#pbsDashboard".
    const std::vector<Case> cases = {
        {"backup-nas", {"backup-nas", 8007}, "backup-nas"},
        {" backup-nas:8443 ", {"backup-nas", 8443}, "backup-nas:8443"},
        {"https://backup-nas:8007/", {"backup-nas", 8007}, "backup-nas:8007"},
        {"HTTPS://backup-nas:8007/#pbsDashboard", {"backup-nas", 8007}, "backup-nas:8007"},
        {"http://192.0.2.7/", {"192.0.2.7", 8007}, "192.0.2.7"},
        {"fe80::1", {"[fe80::1]", 8007}, "[fe80::1]"},
        {"https://[fd00::5]:8443/", {"[fd00::5]", 8443}, "[fd00::5]:8443"},
        {"[fd00::5]", {"[fd00::5]", 8007}, "[fd00::5]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(client_host_port(c.field), c.client);
        EXPECT_EQ(canonical_host(c.field), c.stored);
        const PbsRepositoryParts p = parts("alice", c.field, "nightly", "store1");
        // The client, the reachability check and the name lookup use one host.
        EXPECT_EQ(p.pbs_repository_bash_style("alice@pbs!nightly"),
                  "alice@pbs!nightly@" + c.client.host + ":" + std::to_string(c.client.port) + ":store1");
        EXPECT_EQ(p.tcp_connect_address(), c.client.host + ":" + std::to_string(c.client.port));
        // host_for_reachability drops the brackets of an IPv6 address, so its result is read once
        // more to put them back; "fd00::5" then equals the client's "[fd00::5]".
        EXPECT_EQ(client_host_port(p.host_for_reachability()).host, c.client.host);
    }
}

TEST(PbsRepositoryTest, HostFieldsTheClientCannotReadAreRefusedNamingTheField) {
    // The rule begins with a blank because the quoted field goes in front of it. These sentences
    // are compared word for word, so a change of wording has to be made here as well.
    const std::string name_rule =
        " cannot be used: enter a host name (letters, digits and \"-\", parts joined by \".\", no \"_\" and no \".\" at "
        "the end), an IPv4 address or an IPv6 address, optionally followed by \":\" and the port.";
    const std::string port_rule =
        " of the server address cannot be used: a port is a number from 1 to 65535 (the backup server's is 8007).";
    const std::string blank = "The server address is empty: enter the backup server's host name or IP address.";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"backup-nas", std::nullopt},
        {"backup-nas.lan:8007", std::nullopt},
        {"https://backup-nas:8007/", std::nullopt},
        {"fe80::1", std::nullopt},
        {"[fd00::5]:8007", std::nullopt},
        {"192.0.2.7", std::nullopt},
        {"backup_nas", "The server address «backup_nas»" + name_rule},
        {"backup-nas.", "The server address «backup-nas.»" + name_rule},
        {"-nas", "The server address «-nas»" + name_rule},
        {"backup nas", "The server address «backup nas»" + name_rule},
        {"fe80::zz", "The server address «fe80::zz»" + name_rule},
        {"backup-nas:99999", "The port «99999»" + port_rule},
        {"backup-nas:0", "The port «0»" + port_rule},
        {"backup-nas:", "The port «»" + port_rule},
        {"[fd00::5]:70000", "The port «70000»" + port_rule},
        {"", blank},
        {"   ", blank},
        {"https://", blank},
    };
    for (const auto& [field, expected] : cases) {
        SCOPED_TRACE(field);
        EXPECT_EQ(host_problem(field), expected);
    }
}

TEST(PbsRepositoryTest, AFingerprintIsTakenOutOfTheLineItWasCopiedFrom) {
    // Four times the same eight pairs make 32 pairs, the 64 hex digits of a SHA-256 fingerprint.
    const std::string pairs =
        "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";
    std::string upper = pairs;
    // Going through unsigned char is needed because std::toupper has no defined result for a
    // negative char value.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string digits;
    for (char c : pairs) {
        if (c != ':') digits += c;
    }
    // The labels themselves hold hex digits, such as the "256" in "sha256", so the fingerprint has
    // to be found as one run and not gathered from the line. A run of 33 pairs is not cut down to
    // 32. The row with two fingerprints, the second starting with "01" in place of "ab", gives
    // none, since either could be the one meant.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {pairs, pairs},
        {upper, pairs},
        {digits, pairs},
        {"Fingerprint (sha256): " + pairs, pairs},
        {"SHA256 Fingerprint=" + upper + "\n", pairs},
        {"  " + pairs + "  ", pairs},
        {"ab:cd", std::nullopt},
        {pairs + ":00", std::nullopt},
        {"Fingerprint (sha256): " + pairs + " " + "01" + pairs.substr(2), std::nullopt},
        {"none", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fingerprint_in_text(text), expected);
        // A problem is reported exactly where no fingerprint is found, so a form that passes the
        // check can count on getting one.
        EXPECT_EQ(fingerprint_problem(text).has_value(), !expected.has_value());
        if (expected) {
            // For a full fingerprint pinned_fingerprint also has to find it behind its label;
            // gathering digits across the whole line would mix in those of the label. Shorter
            // texts such as "ab:cd" are left out here, because it still accepts them.
            EXPECT_EQ(pinned_fingerprint(text), expected);
        }
    }
    // A blank field means that no certificate is to be pinned and is therefore no problem,
    // although there is no fingerprint in it either.
    EXPECT_EQ(fingerprint_problem("  "), std::nullopt);
    // What an older version stored is still handed on digit by digit.
    EXPECT_EQ(pinned_fingerprint("AB:CD:ef"), "ab:cd:ef");
}

TEST(PbsRepositoryTest, RepositoryTextsAreReadAsTheClientReadsThemOrRefused) {
    const std::string form = "user@realm!token=SECRET@host:port:datastore";
    struct Case {
        std::string text;
        std::optional<std::string> problem;
    };
    // The sentence depends on what can still be recognised. Without user and token, or without the
    // token, it names just those. "alice@backup-nas!nightly@store1" is a compact text whose user
    // has no realm; read as the client reads it, "backup-nas" is the realm and "store1" the
    // server, so datastore or realm is said to be missing. Host errors reuse the sentence of the
    // host field. In JSON a blank host or datastore passes decoding and is refused only here.
    const std::vector<Case> cases = {
        {"alice@pbs!nightly@127.0.0.1:8007:store1", std::nullopt},
        {"alice@pbs!nightly=" + S + "@[fe80::1]:8007:store1", std::nullopt},
        {"alice@pbs@backup-nas!nightly@store1", std::nullopt},
        {encode_repository(parts("alice", "https://backup-nas:8007/", "nightly", "store1")), std::nullopt},
        {"alice@pbs!nightly=" + S + "@127.0.0.1",
         "The repository names no datastore after the server «127.0.0.1», or no realm with the user «alice»: write "
         "it as " +
             form + "."},
        {"alice@backup-nas!nightly@store1",
         "The repository names no datastore after the server «store1», or no realm with the user «alice»: write it "
         "as " +
             form + "."},
        {"[::1]:8007:store1", "The repository names no user and no API token: write it as " + form + "."},
        {"store1", "The repository names no user and no API token: write it as " + form + "."},
        {"alice@pbs@backup-nas:8007:store1", "The repository names no API token: write it as " + form + "."},
        {"alice@pbs!nightly@backup-nas:99999:store1",
         "The repository cannot be read as the backup client reads it: write it as " + form +
             ", the port a number from 1 to 65535."},
        {"alice@pbs!nightly@backup_nas:8007:store1",
         "The server address «backup_nas» cannot be used: enter a host name (letters, digits and \"-\", parts joined "
         "by \".\", no \"_\" and no \".\" at the end), an IPv4 address or an IPv6 address, optionally followed by \":\" "
         "and the port."},
        {encode_repository(parts("alice", " ", "nightly", "store1")),
         "The server address is empty: enter the backup server's host name or IP address."},
        {encode_repository(parts("alice", "backup-nas", "nightly", " ")),
         "The repository names no datastore: enter the datastore's name."},
        {"", "The repository is empty: write it as " + form + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(repository_input_problem(c.text), c.problem);
        if (c.problem) {
            // The repository text may hold the secret, and these sentences are made for display,
            // so none of them may quote it.
            EXPECT_EQ(c.problem->find(S), std::string::npos);
        }
    }
    // The client's server ends at the first ":": what follows the port is the datastore, whatever
    // it holds, and no part of the token.
    EXPECT_EQ(decode_repository("alice@pbs!nightly@127.0.0.1:8007:store1@evil.example:8007"),
              parts("alice@pbs", "127.0.0.1:8007", "nightly", "store1@evil.example:8007"));
    // Decoding takes this datastore as it stands, so the name rule is what refuses it; a caller
    // that decodes without checking the name would let it through.
    EXPECT_FALSE(is_valid_datastore_name("store1@evil.example:8007"));
    // The host alone is put into its stored form here: the scheme and the slash go, while the user
    // "alice" stays without a realm.
    EXPECT_EQ(canonical_repository(encode_repository(parts("alice", "https://backup-nas:8007/", "nightly", "store1"))),
              encode_repository(parts("alice", "backup-nas:8007", "nightly", "store1")));
    // A text in the client's own notation with a clean host comes back unchanged and is not turned
    // into JSON.
    EXPECT_EQ(canonical_repository("alice@pbs!nightly@backup-nas:8007:store1"),
              "alice@pbs!nightly@backup-nas:8007:store1");
}

TEST(PbsRepositoryTest, NamespacesWithinTheServersLimits) {
    EXPECT_TRUE(is_valid_namespace("a/b/c/d/e/f/g"));
    EXPECT_FALSE(is_valid_namespace("a/b/c/d/e/f/g/h"));
    EXPECT_TRUE(is_valid_namespace(std::string(255, 'n')));
    EXPECT_FALSE(is_valid_namespace(std::string(256, 'n')));
    // The limit counts the whole path with its separators: 2 + 254 is 256 bytes, one too many,
    // although neither level alone exceeds 255.
    EXPECT_FALSE(is_valid_namespace("a/" + std::string(254, 'n')));
}

TEST(PbsRepositoryTest, WorkedExamplesOfPastedInput) {
    // Repairing stored parts keeps the token name with the secret, so the parts that pass the
    // connection test can also be saved.
    auto stored = parts("alice@pbs!nightly", "backup-nas", S, "store1");
    // The result matters as much as the parts: true tells the caller that the token field was
    // filled in and differs from what was read.
    EXPECT_TRUE(repair_repository_parts(stored));
    EXPECT_EQ(stored.user, "alice@pbs");
    EXPECT_EQ(stored.token, "nightly=" + S);

    // The client's own notation pasted into the token field.
    const std::string pasted = "alice@pbs!nightly@backup-nas:8007:store1";
    // The notation names the token but holds no secret, so that side stays empty and neither the
    // server nor the datastore is taken for one.
    EXPECT_EQ(parse_token_storage(pasted), (TokenSplit{"nightly", ""}));

    // IPv6 with its brackets, and a port that is not one.
    EXPECT_EQ(parse_host_port("[fd00::5]:8007"), (HostPort{"[fd00::5]", 8007}));
    EXPECT_EQ(parse_host_port("backup-nas:notaport"), (HostPort{"backup-nas:notaport", 8007}));
}

TEST(PbsRepositoryTest, TokenAndUserNames) {
    // The variable hides the helper function of the same name, which is why the other values in
    // this test are built with braces.
    PbsRepositoryParts parts{"alice", "h", "nightly", "ds"};
    EXPECT_EQ(display_pbs_username(parts), "alice@pbs!nightly");
    EXPECT_EQ(display_pbs_username(PbsRepositoryParts{"alice", "h", "", "ds"}), "alice@pbs");
    // Showing a user adds the realm, but storing does not: the text holds "alice" exactly as it
    // was entered.
    EXPECT_EQ(parts.to_storage(), R"({"user":"alice","host":"h","token":"nightly","datastore":"ds"})");
}

// A user name may hold "!" (and "@"): the token name begins at the last "!" after the last "@", as
// the server reads an auth id, in every form a repository is written in.
TEST(PbsRepositoryTest, AUserNameHoldingABangKeepsItAndTheTokenAfterItsRealm) {
    // The last "@" is the one before "pbs", and the "!" after it starts the token "tok". Splitting
    // at the first "!" would give the user "a" and a token named "b@pbs!tok".
    const PbsRepositoryParts fields{"a!b@pbs!tok", "backup-nas", S, "store1"};
    EXPECT_EQ(fields.pbs_user(), "a!b@pbs");
    EXPECT_EQ(fields.pbs_auth_id(), "a!b@pbs!tok");
    PbsRepositoryParts repaired = fields;
    EXPECT_TRUE(repair_repository_parts(repaired));
    // Repairing must not change the login: the auth id checked next is the same as before the name
    // moved over to the secret.
    EXPECT_EQ(repaired, (PbsRepositoryParts{"a!b@pbs", "backup-nas", "tok=" + S, "store1"}));
    EXPECT_EQ(repaired.pbs_auth_id(), "a!b@pbs!tok");
    EXPECT_EQ(repaired.api_token_secret(), S);
    // Without a token the "!" is the name's.
    const PbsRepositoryParts no_token{"a!b@pbs", "backup-nas", "", "store1"};
    EXPECT_EQ(no_token.pbs_user(), "a!b@pbs");
    EXPECT_EQ(no_token.pbs_auth_id(), std::nullopt);

    // The same repository in two notations. The token stands before the server in one and after it
    // in the other, yet both have to lead to the same parts and the same client string.
    const std::vector<std::string> texts = {
        "a!b@pbs!tok=" + S + "@backup-nas:8007:store1",  // the client's form
        "a!b@pbs@backup-nas:8007!tok=" + S + "@store1",  // this program's, as an export writes it
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto read = decode_repository(text);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->pbs_user(), "a!b@pbs");
        EXPECT_EQ(read->server_and_port(), (HostPort{"backup-nas", 8007}));
        EXPECT_EQ(read->datastore, "store1");
        EXPECT_EQ(token_id_for_storage(*read), "tok");
        EXPECT_EQ(read->api_token_secret(), S);
        // Reading the auth id without a check is possible because both texts name a token. The
        // port is there in the result in either case.
        EXPECT_EQ(read->pbs_repository_bash_style(*read->pbs_auth_id()), "a!b@pbs!tok@backup-nas:8007:store1");
    }
    // Without a port and a secret the compact form still keeps the first "!" with the user, since
    // the "@pbs" comes after it.
    auto exported = decode_repository("a!b@pbs@backup-nas!tok@store1");
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, (PbsRepositoryParts{"a!b@pbs", "backup-nas", "tok", "store1"}));
    // The client's form inside a token field.
    EXPECT_EQ(parts("a!b@pbs", "h", "a!b@pbs!tok@backup-nas:8007:store1", "d").pbs_auth_id(), "a!b@pbs!tok");
    // A server alone before the "!" still reads as before.
    auto bare = decode_repository("backup-nas!nightly@pbs!" + S + "@store1");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->host, "pbs");  // read as a user "backup-nas!nightly" without realm, which a save refuses
    EXPECT_NE(repository_input_problem("backup-nas!nightly@pbs!" + S + "@store1"), std::nullopt);
    // With a single "!" and no realm the part before it is the server and the user is empty,
    // unlike in the text above, where a second "!" changes the reading.
    auto plain = decode_repository("backup-nas!nightly@store1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (PbsRepositoryParts{"", "backup-nas", "nightly", "store1"}));
}

// Token names the server takes but a stored token field cannot tell from a secret, and names the
// server refuses, are refused with a sentence about the name, never about the secret.
TEST(PbsRepositoryTest, TokenNamesPastTheLengthOrBeginningWithADotOrDashAreRefused) {
    // One character past the limit of 32.
    const std::string n33(33, 'n');
    // "alice@pbs!" has 10 characters, so with this name the auth id has 64, a length that still
    // passes above. The rule broken is thus the one for the name and not the one for the auth id.
    const std::string n54(54, 'n');
    struct Case {
        PbsRepositoryParts parts;
        bool too_long;
        bool bad_start;
    };
    // A long name is recognised by what stands beside it: "=" with a secret, a user field, or a
    // realm. Alone, 40 letters are a secret and give no problem.
    // "my.token.name.of.more.than.32.chars" has 35 characters, which would fit a secret, but its
    // dots rule that out, so it is refused as a name that is too long. The two flags are not both
    // set in any row.
    const std::vector<Case> cases = {
        {{"alice", "h", "nightly=" + S, "ds"}, false, false},
        {{"alice", "h", std::string(32, 'n') + "=" + S, "ds"}, false, false},
        {{"alice@pbs!nightly", "h", S, "ds"}, false, false},
        {{"alice", "h", n33 + "=" + S, "ds"}, true, false},
        {{"alice", "h", n54 + "=" + S, "ds"}, true, false},
        {{"alice@pbs!" + n33, "h", S, "ds"}, true, false},
        {{"alice", "h", "alice@pbs!" + n54 + "=" + S, "ds"}, true, false},
        {{"alice", "h", n33 + "@pbs!" + S, "ds"}, true, false},
        {{"alice", "h", "my.token.name.of.more.than.32.chars", "ds"}, true, false},
        {{"alice", "h", ".nightly=" + S, "ds"}, false, true},
        {{"alice", "h", "-nightly", "ds"}, false, true},
        {{"alice@pbs!-nightly", "h", S, "ds"}, false, true},
        {{"alice@pbs!.x", "h", "", "ds"}, false, true},
        // A secret of 33 to 64 characters alone is a secret, and so is any text beside a user field
        // that names its token (refused for its shape by the secret's own rule).
        {{"alice", "h", std::string(40, 'n'), "ds"}, false, false},
        {{"alice@pbs!nightly", "h", "0f3b9c1e.5a7d-4c2b-9e8f-1a2b3c4d5e6f", "ds"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parts.to_storage());
        const auto problem = token_name_problem(c.parts);
        // A problem is expected exactly when one of the flags is set, so rows with neither also
        // guard against refusing good names.
        EXPECT_EQ(problem.has_value(), c.too_long || c.bad_start);
        // Rows without a problem end here, since the checks below read the sentence.
        if (!problem) continue;
        // Both phrases are looked for in each sentence and compared with the flags, so a name that
        // is too long must not be blamed for its first character, nor the other way round.
        EXPECT_EQ(problem->find("longer than 32 characters") != std::string::npos, c.too_long) << *problem;
        EXPECT_EQ(problem->find("begins with a letter") != std::string::npos, c.bad_start) << *problem;
        // The sentence has to be about the name. The rule for secrets has its own wording, which
        // must not appear here, and the next line makes sure that the secret itself is not quoted.
        EXPECT_EQ(problem->find("secret is not"), std::string::npos) << *problem;
        EXPECT_EQ(problem->find(S), std::string::npos);
    }
}

}  // namespace
}  // namespace corvanta::pbs_repository
