#include "core/model/auth_id.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::auth_id {
namespace {

// A made-up 36-character token secret in UUID notation.
const std::string S = "0f3b9c1e-5a7d-4c2b-9e8f-1a2b3c4d5e6f";

std::string clash(const std::string& token, const std::string& other) {
    return "The user field names the API token «" + token + "», the API token field another one, «" + other +
           "». Enter the secret alone or as " + token + "=SECRET, or name «" + other +
           "» in the user field to use that token.";
}

std::string other_user(const std::string& other, const std::string& user) {
    return "The API token field holds a token of the user «" + other + "», the user field names «" + user +
           "»: enter the user the token belongs to, or the token of «" + user + "».";
}

// The pair read as `login`, or refused with exactly `sentence` when there is none.
void expect_login(const std::string& user, const std::string& token, const std::optional<Login>& login,
                  const std::string& sentence) {
    const LoginRead read = read_login(user, token);
    if (login) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, *login);
    } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), sentence);
    }
}

// The pair as typed, read into one login: a token name in the user field travels with the secret,
// a paste names its user (which must be the user field's), and two different token names are
// refused naming both, whichever notation the token field holds.
TEST(AuthIdTest, TheUserAndTokenFieldsAreReadIntoOneLogin) {
    struct Case {
        std::string user, token;
        std::optional<Login> login;  // none: refused with `sentence`
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"alice@pbs!nightly", S, Login{"alice", "pbs", "nightly", S}, {}},
        {"alice!nightly", "", Login{"alice", "pbs", "nightly", ""}, {}},
        {"alice@pbs!nightly", "nightly", Login{"alice", "pbs", "nightly", ""}, {}},
        {"alice@pbs!nightly", "nightly=" + S, Login{"alice", "pbs", "nightly", S}, {}},
        {"  alice@pam!nightly ", " nightly@pam!" + S + " ", Login{"alice", "pam", "nightly", S}, {}},
        {"alice@pbs", "alice@pbs!nightly@backup-nas:8007:store1", Login{"alice", "pbs", "nightly", ""}, {}},
        {"alice@pbs", "alice@pbs!nightly", Login{"alice", "pbs", "nightly", ""}, {}},
        {"alice@pbs", "alice@pbs!nightly=" + S, Login{"alice", "pbs", "nightly", S}, {}},
        {"", "alice@pbs!nightly:" + S, Login{"alice", "pbs", "nightly", S}, {}},
        {"a!b@pbs!tok", S, Login{"a!b", "pbs", "tok", S}, {}},
        {"alice@pbs", S, Login{"alice", "pbs", "", S}, {}},
        // Two token names: which one logs in cannot be told.
        {"alice@pbs!nightly", "PBS_PASSWORD=" + S, std::nullopt, clash("nightly", "PBS_PASSWORD")},
        {"alice@pbs!nightly", " daily = " + S + " ", std::nullopt, clash("nightly", "daily")},
        {"alice@pbs!nightly", "alice@pbs!daily=" + S, std::nullopt, clash("nightly", "daily")},
        {"alice@pbs!nightly", "daily@pbs!" + S, std::nullopt, clash("nightly", "daily")},
        {"alice@pbs!nightly", "Nightly=" + S, std::nullopt, clash("nightly", "Nightly")},  // the server tells case
        {"alice@pbs!nightly", "alice@pbs!daily@backup-nas:8007:store1", std::nullopt, clash("nightly", "daily")},
        {"a!b@pbs!tok", "PBS_PASSWORD=" + S, std::nullopt, clash("tok", "PBS_PASSWORD")},
        // A token of another user, in each notation that names its user.
        {"bob@pbs", "alice@pbs!nightly", std::nullopt, other_user("alice@pbs", "bob@pbs")},
        {"bob@pbs", "alice@pbs!nightly=" + S, std::nullopt, other_user("alice@pbs", "bob@pbs")},
        {"bob@pbs", "alice@pbs!nightly@backup-nas:8007:store1", std::nullopt, other_user("alice@pbs", "bob@pbs")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " | " + c.token);
        expect_login(c.user, c.token, c.login, c.sentence);
    }
}

// A paste as users copy it from mail, chat and web pages: read whole to exactly the secret it
// holds, or refused with one sentence; never read with a part of it dropped.
TEST(AuthIdTest, ATokenFieldIsReadWholeOrRefusedWhole) {
    const std::string unreadable =
        "The API token field cannot be read: enter the token's name, its secret, name=SECRET or the token as PBS "
        "shows it, user@realm!tokenname:SECRET, with nothing before or after it.";
    const std::string form =
        "The API token secret is not in the form PBS gives it: enter the secret PBS showed once when the token "
        "was created, a UUID such as 0d2f5c3a-1b4e-4c6d-8e9f-0a1b2c3d4e5f.";
    const std::string environment =
        "The API token field holds the backup client's PBS_PASSWORD line, which names no API token: enter the "
        "token as PBS shows it, user@realm!tokenname:SECRET, or name the token in the user field "
        "(user@realm!tokenname).";
    const std::string header = "alice@pbs!nightly:" + S;
    const Login nightly{"alice", "pbs", "nightly", S};
    const Login bare{"alice", "pbs", "", S};
    struct Case {
        const char* what;
        std::string user, token;
        std::optional<Login> login;  // none: refused with `sentence`
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"a full stop after it", "alice@pbs", header + ".", nightly, {}},
        {"a comma after it", "alice@pbs", header + ",", nightly, {}},
        {"double quotes", "alice@pbs", "\"" + header + "\"", nightly, {}},
        {"typographic quotes", "alice@pbs", "\u201C" + header + "\u201D", nightly, {}},
        {"a code span", "alice@pbs", "`" + header + "`", nightly, {}},
        {"a code block's marks", "alice@pbs", "```" + header + "```", nightly, {}},
        {"angle brackets", "alice@pbs", "<" + header + ">", nightly, {}},
        {"quotes and a full stop", "alice@pbs", "\"" + header + "\".", nightly, {}},
        {"a bare secret in quotes", "alice@pbs!nightly", "\"" + S + "\"", nightly, {}},
        {"a bare secret and a full stop", "alice@pbs", S + ".", bare, {}},
        {"name=secret and a comma", "alice@pbs", "nightly=" + S + ",", nightly, {}},
        {"an older version's name:secret", "alice@pbs", "nightly:" + S, nightly, {}},
        {"a byte-order mark before the user", "\uFEFFalice@pbs", header, nightly, {}},
        {"a zero-width space after the token", "alice@pbs", header + "\u200B", nightly, {}},
        {"a direction mark around both", "\u200Ealice@pbs\u200E", "\u2060" + header + "\uFEFF", nightly, {}},
        {"a token name ending in a full stop stays", "alice@pbs", "nightly.", Login{"alice", "pbs", "nightly.", ""}, {}},
        // What a secret-shaped part cannot be placed in.
        {"the secret twice", "alice@pbs", header + ":" + S, std::nullopt, form},
        {"a note after it", "alice@pbs", header + " (copied)", std::nullopt, form},
        {"a secret not shaped like one", "alice@pbs", "alice@pbs!nightly:Hunter2-Hunter2", std::nullopt, form},
        {"two full stops", "alice@pbs", header + "..", std::nullopt, form},
        {"a bare secret with a note", "alice@pbs", S + " (copied)", std::nullopt, unreadable},
        {"a bare secret twice", "alice@pbs", S + " " + S, std::nullopt, unreadable},
        {"a secret after a user without realm", "alice@pbs", "alice!nightly=" + S, std::nullopt, unreadable},
        {"unmatched quotes", "alice@pbs", "\"" + header + "`", std::nullopt, unreadable},
        {"an environment line beside a user naming no token", "alice@pbs", "PBS_PASSWORD=" + S, std::nullopt,
         environment},
        {"an environment line with the user left empty", "", "PBS_PASSWORD=" + S, std::nullopt, environment},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_login(c.user, c.token, c.login, c.sentence);
    }
}

TEST(AuthIdTest, TheLoginWritesTheFieldsItWasReadFrom) {
    const Login login{"a!b", "pam", "tok", S};
    EXPECT_EQ(login.userid(), "a!b@pam");
    EXPECT_EQ(login.auth_id(), "a!b@pam!tok");
    EXPECT_EQ(login.token_field(), "tok=" + S);
    EXPECT_EQ((Login{"alice", "pbs", "", S}).auth_id(), "alice@pbs");
    EXPECT_EQ((Login{"alice", "pbs", "", S}).token_field(), S);
    EXPECT_EQ((Login{"", "pbs", "nightly", ""}).userid(), "");

    pbs_repository::PbsRepositoryParts parts{"a!b@pam!tok", "h", S, "d"};
    apply_login(parts, *read_parts_login(parts));
    EXPECT_EQ(parts, (pbs_repository::PbsRepositoryParts{"a!b@pam", "h", "tok=" + S, "d"}));
}

}  // namespace
}  // namespace corvanta::auth_id
