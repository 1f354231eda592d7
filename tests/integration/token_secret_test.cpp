// What a profile write over the bus does with an API-token secret: a secret the backup client
// would never be handed as typed is refused with its sentence, and the stored profile and secret
// stay (the next backup still hands the old secret to the old server); a secret in the server's
// form reaches the client exactly. And an update that changes the secret is whole or not at all
// when the service is killed inside it: after the restart the profile is the old one with the old
// secret, or the new one with the new secret.
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/secrets/vault.hpp"
#include "tests/integration/backup_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNewSecret = "3e9a6b0c-1d2f-4a7e-9b8c-5d4f3e2a1b0c";
// A refusal before any client ran: the sentence alone.
const std::string kFormSentence =
    "The API token secret is not in the form PBS gives it: enter the secret PBS showed once when the token was "
    "created, a UUID such as 0d2f5c3a-1b4e-4c6d-8e9f-0a1b2c3d4e5f.";

// Every file of the database (the file, its write-ahead log and its journal) as bytes.
std::string database_bytes() {
    std::string all;
    for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
        const fs::path file = paths::data_dir() / (std::string("corvanta.db") + suffix);
        if (fs::exists(file)) all += read_file(file);
    }
    return all;
}

class TokenSecretTest : public BackupMethodsTest {
protected:
    std::string server() const { return "127.0.0.1:" + std::to_string(server_->port()); }
    std::string repository(const std::string& user, const std::string& token) const {
        return pbs_repository::encode_repository(parts(user, server(), token, "store1"));
    }

    profile::BackupProfile get(std::int64_t id) {
        auto p = json::from_json<profile::BackupProfile>(client().call_string("GetProfile", g_variant_new("(x)", id)));
        EXPECT_TRUE(p);
        return p ? *p : profile::BackupProfile{};
    }
    std::vector<profile::BackupProfile> list() {
        auto all = json::from_json<std::vector<profile::BackupProfile>>(client().call_string("ListProfiles"));
        EXPECT_TRUE(all);
        return all ? *all : std::vector<profile::BackupProfile>{};
    }
    CallReply update(std::int64_t id, const profile::NewProfile& edit) {
        return client().call("UpdateProfile", g_variant_new("(xs)", gint64{id}, json::to_json(edit).c_str()));
    }
    CallReply create(const profile::NewProfile& n) {
        return client().call("CreateProfile", g_variant_new("(s)", json::to_json(n).c_str()));
    }
    // The connection test of the repository: its answer, and the secrets the client was handed.
    std::pair<std::string, std::vector<std::string>> verify(const std::string& repository) {
        const std::size_t before = fake().calls_of("list").size();
        const std::string input = json::to_json(profile::CredentialVerifyInput{repository, std::nullopt, std::nullopt});
        const std::string answer =
            client().call_string("VerifyProfileCredentials", g_variant_new("(s)", input.c_str()));
        std::vector<std::string> handed;
        const auto calls = fake().calls_of("list");
        for (std::size_t i = before; i < calls.size(); ++i) handed.push_back(calls[i].env.at("PBS_PASSWORD"));
        return {answer, handed};
    }
    // One text of a table sent the three ways in, each from the same start: as a new profile's, as
    // an edit of a profile seeded as `name`, and to the connection test.
    struct ThreeWays {
        std::int64_t id;
        profile::BackupProfile before;
        std::size_t profiles;
        CallReply created;
        CallReply updated;
        std::string answer;
        std::vector<std::string> handed;
    };
    ThreeWays send_three_ways(const std::string& name, const std::string& user, const std::string& token) {
        ThreeWays w;
        w.id = seed_profile(name);
        w.before = get(w.id);
        w.profiles = list().size();
        profile::NewProfile fresh = w.before.to_new_profile();
        fresh.name = "New";
        fresh.repository = repository(user, token);
        w.created = create(fresh);
        profile::NewProfile edit = w.before.to_new_profile();
        edit.name = "Edited";
        edit.repository = repository(user, token);
        w.updated = update(w.id, edit);
        std::tie(w.answer, w.handed) = verify(repository(user, token));
        return w;
    }
    // A pasted text of a table, and the sentence it is refused with (empty: it is read to `secret`).
    struct PasteCase {
        const char* what;
        std::string user, token;
        std::string refusal;
    };
    // Sends the text the three ways in (as a profile named `name`): read to exactly `secret`, which
    // the client gets and no reply or database byte holds; or refused whole with its one sentence on
    // each way, nothing changed and the client still handed the old secret.
    void expect_read_or_refused(const PasteCase& c, const std::string& name, const std::string& secret) {
        SCOPED_TRACE(c.what);
        const auto holds_secret = [&](const std::string& text) { return text.find(secret) != std::string::npos; };
        const auto [id, before, profiles, created, updated, answer, handed] = send_three_ways(name, c.user, c.token);
        std::vector<std::string> replies = {created.error_message, updated.error_message, answer,
                                            client().call_string("ListProfiles"),
                                            client().call_string("GetProfile", g_variant_new("(x)", id))};
        if (!c.refusal.empty()) {
            ASSERT_FALSE(created.ok());
            EXPECT_EQ(created.error_message, c.refusal);
            EXPECT_EQ(list().size(), profiles);
            ASSERT_FALSE(updated.ok());
            EXPECT_EQ(updated.error_message, c.refusal);
            EXPECT_EQ(json::to_json(get(id)), json::to_json(before));
            EXPECT_EQ(answer, json::to_json(profile::CredentialVerifyResult{false, c.refusal}));
            EXPECT_TRUE(handed.empty());
            const auto env = backup_env(id);
            EXPECT_EQ(env.at("PBS_PASSWORD"), kSecret);
            EXPECT_EQ(env.at("PBS_REPOSITORY"), "alice@pbs!nightly@" + server() + ":store1");
        } else {
            ASSERT_TRUE(created.ok()) << created.error_message;
            const gchar* text = nullptr;
            g_variant_get(created.body.get(), "(&s)", &text);
            replies.emplace_back(text);
            auto made = json::from_json<profile::BackupProfile>(text);
            ASSERT_TRUE(made);
            EXPECT_TRUE(made->api_token_configured);
            replies.push_back(client().call_string("GetProfile", g_variant_new("(x)", made->id)));
            ASSERT_TRUE(updated.ok()) << updated.error_message;
            g_variant_get(updated.body.get(), "(&s)", &text);
            replies.emplace_back(text);
            EXPECT_EQ(get(id).name, "Edited");
            EXPECT_FALSE(handed.empty());
            for (const auto& each : handed) EXPECT_EQ(each, secret);
            // An update answered as saved hands the client the secret it was given, as a create does.
            for (const std::int64_t each : {made->id, id}) {
                const auto env = backup_env(each);
                EXPECT_EQ(env.at("PBS_PASSWORD"), secret);
                EXPECT_EQ(env.at("PBS_REPOSITORY"), "alice@pbs!nightly@" + server() + ":store1");
                EXPECT_EQ(get(each).repository,
                          pbs_repository::encode_repository(parts("alice@pbs", server(), "nightly", "store1")));
            }
            ASSERT_TRUE(client().call("DeleteProfile", g_variant_new("(x)", made->id)).ok());
        }
        for (const auto& reply : replies) EXPECT_FALSE(holds_secret(reply)) << reply;
        EXPECT_FALSE(holds_secret(database_bytes()));
    }
};

// The table: each token text, sent over the bus as a new profile's, as an edit of a stored one
// and to the connection test.
TEST_F(TokenSecretTest, ASecretIsTakenAsTheClientGetsItOrRefusedWithNothingChanged) {
    start_daemon();
    const std::string uuid = kNewSecret;
    struct Case {
        const char* what;
        std::string user, token;
        std::string sent;  // the secret the client is handed; empty: refused
    };
    const std::vector<Case> cases = {
        // Texts the vault would give back as a token name, or not at all.
        {"a short secret", "alice", "nightly=newsecret-1234", ""},
        {"a short secret beside the user's token name", "alice@pbs!nightly", "nightly=s", ""},
        {"a secret of 32 hex digits", "alice", "nightly=3e9a6b0c1d2f4a7e9b8c5d4f3e2a1b0c", ""},
        {"a secret with a dot", "alice", "nightly=3e9a6b0c.1d2f-4a7e-9b8c-5d4f3e2a1b0c", ""},
        {"a secret with a blank", "alice", "nightly=3e9a6b0c 1d2f-4a7e-9b8c-5d4f3e2a1b0c", ""},
        {"a secret with an equals sign", "alice", "nightly=3e9a6b0c=1d2f-4a7e-9b8c-5d4f3e2a1b0c", ""},
        {"a secret of 65 characters", "alice", "nightly=" + uuid + "-" + std::string(28, 'a'), ""},
        // The server's form, as it shows it or as typed.
        {"a UUID", "alice", "nightly=" + uuid, uuid},
        {"a UUID in capitals", "alice", "nightly=3E9A6B0C-1D2F-4A7E-9B8C-5D4F3E2A1B0C",
         "3E9A6B0C-1D2F-4A7E-9B8C-5D4F3E2A1B0C"},
        {"a UUID with blanks around it", "alice", "nightly = " + uuid + " ", uuid},
        {"a UUID in the server's display form", "alice", "nightly@pbs!" + uuid, uuid},
        {"64 letters and digits", "alice", "nightly=" + std::string(64, 'b'), std::string(64, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [id, before, profiles, created, updated, answer, handed] =
            send_three_ways(fmt::format("P{}", &c - cases.data()), c.user, c.token);

        if (c.sent.empty()) {
            ASSERT_FALSE(created.ok());
            EXPECT_EQ(created.error_message, kFormSentence);
            EXPECT_EQ(list().size(), profiles);
            ASSERT_FALSE(updated.ok());
            EXPECT_EQ(updated.error_message, kFormSentence);
            EXPECT_EQ(json::to_json(get(id)), json::to_json(before));
            EXPECT_EQ(db::load_stored_api_token(id).value_or(""), kSecret);
            const auto env = backup_env(id);
            EXPECT_EQ(env.at("PBS_PASSWORD"), kSecret);
            EXPECT_EQ(env.at("PBS_REPOSITORY"), "alice@pbs!nightly@" + server() + ":store1");
            // The connection test says the same and runs no client.
            EXPECT_EQ(answer, json::to_json(profile::CredentialVerifyResult{false, kFormSentence}));
            EXPECT_TRUE(handed.empty());
        } else {
            ASSERT_TRUE(created.ok()) << created.error_message;
            const gchar* text = nullptr;
            g_variant_get(created.body.get(), "(&s)", &text);
            auto made = json::from_json<profile::BackupProfile>(text);
            ASSERT_TRUE(made);
            EXPECT_TRUE(made->api_token_configured);
            EXPECT_EQ(backup_env(made->id).at("PBS_PASSWORD"), c.sent);
            ASSERT_TRUE(updated.ok()) << updated.error_message;
            EXPECT_EQ(get(id).name, "Edited");
            const auto env = backup_env(id);
            EXPECT_EQ(env.at("PBS_PASSWORD"), c.sent);
            EXPECT_EQ(env.at("PBS_REPOSITORY"), "alice@pbs!nightly@" + server() + ":store1");
            EXPECT_FALSE(handed.empty());
            for (const auto& secret : handed) EXPECT_EQ(secret, c.sent);
            ASSERT_TRUE(client().call("DeleteProfile", g_variant_new("(x)", made->id)).ok());
        }
        EXPECT_EQ(created.error_message.find(kSecret), std::string::npos);
    }
    EXPECT_EQ(daemon_log().find(kSecret), std::string::npos);
    EXPECT_EQ(daemon_log().find(kNewSecret), std::string::npos);
}

// The token as the server shows or sends it, pasted whole into the API-token field, sent over the
// bus as a new profile's and as an edit of a stored one: each is split, the name read as the client
// reads it and the secret handed to the client only, never kept in the database or sent back in a
// reply; or refused with its sentence and nothing stored.
TEST_F(TokenSecretTest, ATokenPastedWholeIsSplitOrRefusedAndItsSecretNeverRestsInClear) {
    start_daemon();
    const std::string uuid = kNewSecret;
    const std::vector<PasteCase> cases = {
        {"the API header's TOKENID:SECRET", "alice", "alice@pbs!nightly:" + uuid, ""},
        {"TOKENID@SECRET", "alice", "alice@pbs!nightly@" + uuid, ""},
        {"the header with a blank", "alice@pbs", "PBSAPIToken alice@pbs!nightly:" + uuid, ""},
        {"the header with its =", "alice", "PBSAPIToken=alice@pbs!nightly:" + uuid, ""},
        {"the generator's JSON", "alice", R"({"tokenid": "alice@pbs!nightly", "value": ")" + uuid + R"("})", ""},
        {"the generator's JSON over lines, the user left empty", "",
         "{\n  \"tokenid\": \"alice@pbs!nightly\",\n  \"value\": \"" + uuid + "\"\n}", ""},
        {"the generator's value line", "alice@pbs!nightly", R"("value": ")" + uuid + R"(",)", ""},
        {"the header for another user", "bob", "PBSAPIToken=alice@pbs!nightly:" + uuid,
         "The API token field holds a token of the user «alice@pbs», the user field names «bob@pbs»: enter the user "
         "the token belongs to, or the token of «bob@pbs»."},
        {"the header for another token", "alice@pbs!daily", "alice@pbs!nightly:" + uuid,
         "The user field names the API token «daily», the API token field another one, «nightly». Enter the secret "
         "alone or as daily=SECRET, or name «nightly» in the user field to use that token."},
    };
    for (const auto& c : cases) expect_read_or_refused(c, fmt::format("P{}", &c - cases.data()), uuid);
    EXPECT_EQ(daemon_log().find(uuid), std::string::npos);
}

// A token pasted as mail, chat and web pages hand it over, sent the three ways in: one that a
// conservative reading can take out of its wrapping (quotes, a code span, angle brackets, one full
// stop or comma after it, an invisible mark at either end of either field) is read to exactly the
// secret it holds, which the client gets and no reply or database byte holds; any other, whose
// secret cannot be placed, is refused whole with its one sentence and changes nothing (the client
// still gets the old secret). None is ever saved with its secret dropped.
TEST_F(TokenSecretTest, AWrappedOrOddPasteIsReadToItsSecretOrRefusedWhole) {
    start_daemon();
    const std::string uuid = kNewSecret;
    const std::string header = "alice@pbs!nightly:" + uuid;
    const std::string form = kFormSentence;
    const std::vector<PasteCase> cases = {
        {"a full stop after it", "alice@pbs", header + ".", ""},
        {"a comma after it", "alice@pbs", header + ",", ""},
        {"double quotes", "alice@pbs", "\"" + header + "\"", ""},
        {"a code span's backticks", "alice@pbs", "`" + header + "`", ""},
        {"angle brackets", "alice@pbs", "<" + header + ">", ""},
        {"a byte-order mark before the user", "\uFEFFalice@pbs", header, ""},
        {"a zero-width space after the token", "alice@pbs", header + "\u200B", ""},
        {"the secret pasted twice", "alice@pbs", header + ":" + uuid, form},
        {"a note after it", "alice@pbs", header + " (copied)", form},
        {"a secret not shaped like one", "alice@pbs", "alice@pbs!nightly:Hunter2-Hunter2", form},
        {"an environment line beside a user naming no token", "alice@pbs", "PBS_PASSWORD=" + uuid,
         "The API token field holds the backup client's PBS_PASSWORD line, which names no API token: enter the "
         "token as PBS shows it, user@realm!tokenname:SECRET, or name the token in the user field "
         "(user@realm!tokenname)."},
        {"a bare secret with a note", "alice@pbs!nightly", uuid + " (copied)",
         "The API token field cannot be read: enter the token's name, its secret, name=SECRET or the token as PBS "
         "shows it, user@realm!tokenname:SECRET, with nothing before or after it."},
    };
    for (const auto& c : cases) expect_read_or_refused(c, fmt::format("W{}", &c - cases.data()), uuid);
    EXPECT_EQ(daemon_log().find(uuid), std::string::npos);
}

// kill -9 inside an update with a new name, new folders and a new secret for the same server, user
// and token, at a point the service is held at: after the restart the profile is wholly the old
// one or wholly the new one, and so is the secret the client is handed.
TEST_F(TokenSecretTest, AnUpdateKilledInsideIsWhollyOldOrWhollyNewAfterTheRestart) {
    struct Case {
        const char* point;
        bool taken;
    };
    for (const Case c : {Case{"staged", false}, Case{"committed", true}}) {
        SCOPED_TRACE(c.point);
        const fs::path held = sandbox().root() / fmt::format("held-{}", c.point);
        start_daemon({{"CORVANTA_HOLD_TOKEN_CHANGE", fmt::format("{}:{}", c.point, held.string())}});
        const std::int64_t id = seed_profile(fmt::format("Old {}", c.point));
        const profile::BackupProfile before = get(id);

        profile::NewProfile edit = before.to_new_profile();
        edit.name = fmt::format("New {}", c.point);
        const fs::path other = sandbox().home() / fmt::format("Other-{}", c.point);
        fs::create_directories(other);
        edit.paths = {other.string()};
        edit.repository = repository("alice", std::string("nightly=") + kNewSecret);
        update_profile_killed_when_held(held, id, json::to_json(edit));
        if (HasFatalFailure()) return;
        start_daemon();

        const profile::BackupProfile after = get(id);
        if (c.taken) {
            EXPECT_EQ(after.name, edit.name);
            EXPECT_EQ(after.paths, edit.paths);
        } else {
            EXPECT_EQ(json::to_json(after), json::to_json(before));
        }
        const std::string secret = c.taken ? kNewSecret : kSecret;
        const auto env = backup_env(id);
        EXPECT_EQ(env.at("PBS_PASSWORD"), secret);
        EXPECT_EQ(env.at("PBS_REPOSITORY"), "alice@pbs!nightly@" + server() + ":store1");
        EXPECT_EQ(db::load_stored_api_token(id).value_or(""), secret);
        // And it stays so: a later read or restart does not turn a change cut short into one taken.
        stop_daemon();
        start_daemon();
        EXPECT_EQ(get(id).name, after.name);
        EXPECT_EQ(backup_env(id).at("PBS_PASSWORD"), secret);
        stop_daemon();
    }
}

}  // namespace
}  // namespace corvanta::testing
