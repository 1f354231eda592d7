// A stored API-token secret goes only to the server, port, user and token it was saved for: edits
// over the bus that name another one without a secret of their own are refused and change nothing,
// and the next backup's client (the fake, which logs its environment) still gets the secret for
// the stored server only; an edit that brings its own secret is taken, and that secret goes.
#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/secrets/vault.hpp"
#include "tests/integration/backup_fixture.hpp"

namespace corvanta::testing {
namespace {

// Another made-up secret, for the server, user or token an edit names.
constexpr const char* kOtherSecret = "5e6f7a8b-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

class TokenTargetTest : public BackupMethodsTest {
protected:
    std::string server() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    profile::BackupProfile get(std::int64_t id) {
        auto p = json::from_json<profile::BackupProfile>(client().call_string("GetProfile", g_variant_new("(x)", id)));
        EXPECT_TRUE(p);
        return p ? *p : profile::BackupProfile{};
    }
    CallReply update(std::int64_t id, const profile::NewProfile& edit) {
        return client().call("UpdateProfile", g_variant_new("(xs)", gint64{id}, json::to_json(edit).c_str()));
    }
    // Runs a backup of the profile to its end; the environment the client got for it.
    std::map<std::string, std::string> backup_env(std::int64_t id) {
        const std::size_t before = fake().calls_of("backup").size();
        run_backup(id);
        final_run(id);
        const auto calls = fake().calls_of("backup");
        EXPECT_EQ(calls.size(), before + 1);
        return calls.size() > before ? calls.back().env : std::map<std::string, std::string>{};
    }
};

// The table: each edit of a stored profile, sent over the bus as a client would, and what the
// following backup hands the client.
TEST_F(TokenTargetTest, UpdatesKeepTheStoredSecretOnlyForItsOwnServerUserAndToken) {
    fake().add_datastore("store2");
    fake().add_credential("alice@pbs!daily", kOtherSecret);
    fake().add_credential("bob@pbs!nightly", kOtherSecret);
    const std::string port = std::to_string(server_->port());
    const std::string same = server();
    start_daemon();
    struct Case {
        const char* what;
        std::string user, host, token, datastore;
        bool other_folder = false;
        std::string refusal;  // empty: accepted
    };
    const std::string resend =
        " Send the API token's secret with the new repository: a stored secret is only ever sent to the server, user "
        "and token it was saved for.";
    const std::vector<Case> cases = {
        {"another folder", "alice", same, "nightly", "store1", true, ""},
        {"another datastore", "alice@pbs", same, "", "store2", false, ""},
        {"the user with its token name", "alice@pbs!nightly", same, "", "store1", false, ""},
        {"another host", "alice", "localhost:" + port, "nightly", "store1", false,
         "The server localhost is not the server 127.0.0.1 the stored API token secret was saved for." + resend},
        {"another port", "alice", "127.0.0.1:1", "nightly", "store1", false,
         "The port 1 is not the port " + port + " the stored API token secret was saved for." + resend},
        {"the default port", "alice", "127.0.0.1", "nightly", "store1", false,
         "The port 8007 is not the port " + port + " the stored API token secret was saved for." + resend},
        {"another user", "bob", same, "nightly", "store1", false,
         "The user bob@pbs is not the user alice@pbs the stored API token secret was saved for." + resend},
        {"another token", "alice", same, "daily", "store1", false,
         "The API token daily is not the token nightly the stored secret was saved for." + resend},
        {"another token in the user field", "alice@pbs!daily", same, "", "store1", false,
         "The API token daily is not the token nightly the stored secret was saved for." + resend},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t id = seed_profile(fmt::format("P{}", &c - cases.data()));
        const profile::BackupProfile before = get(id);
        profile::NewProfile edit = before.to_new_profile();
        edit.repository = pbs_repository::encode_repository(parts(c.user, c.host, c.token, c.datastore));
        if (c.other_folder) {
            const auto docs = sandbox().home() / "Other";
            std::filesystem::create_directories(docs);
            edit.paths = {docs.string()};
        }
        const CallReply reply = update(id, edit);
        if (c.refusal.empty()) {
            ASSERT_TRUE(reply.ok()) << reply.error_message;
            EXPECT_EQ(backup_env(id).at("PBS_PASSWORD"), kSecret);
            EXPECT_EQ(get(id).paths, edit.paths);
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error_message, "pbs command failed: " + c.refusal);
            // Nothing of the profile changed, and the next backup goes where the secret belongs.
            const profile::BackupProfile after = get(id);
            EXPECT_EQ(json::to_json(after), json::to_json(before));
            const auto env = backup_env(id);
            EXPECT_EQ(env.at("PBS_PASSWORD"), kSecret);
            EXPECT_EQ(env.at("PBS_REPOSITORY"), "alice@pbs!nightly@" + same + ":store1");

            // The same edit with a secret of its own is taken, and that secret goes to its server.
            edit.repository = pbs_repository::encode_repository(
                parts(c.user, c.host, c.token.empty() ? std::string(kOtherSecret) : c.token + "=" + kOtherSecret,
                      c.datastore));
            const CallReply own = update(id, edit);
            ASSERT_TRUE(own.ok()) << own.error_message;
            EXPECT_EQ(vault::vault_load(vault::SecretKind::ProfileToken, id)->value_or(""), kOtherSecret);
            const auto moved = backup_env(id);
            EXPECT_EQ(moved.at("PBS_PASSWORD"), kOtherSecret);
            EXPECT_EQ(moved.at("PBS_HOST"), pbs_repository::parse_host_port(c.host).host);
        }
        EXPECT_EQ(reply.error_message.find(kSecret), std::string::npos);
    }
    // No client run for another server, user or token ever got the stored secret.
    for (const auto& call : fake().calls_of("backup")) {
        if (call.env.at("PBS_PASSWORD") != kSecret) continue;
        EXPECT_EQ(call.env.at("PBS_REPOSITORY").rfind("alice@pbs!nightly@" + same + ":", 0), 0u)
            << call.env.at("PBS_REPOSITORY");
    }
    EXPECT_EQ(daemon_log().find(kSecret), std::string::npos);
    EXPECT_EQ(daemon_log().find(kOtherSecret), std::string::npos);
}

}  // namespace
}  // namespace corvanta::testing
