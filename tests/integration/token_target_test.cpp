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
#include "core/base/text.hpp"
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
            EXPECT_EQ(reply.error_message, c.refusal);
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
            EXPECT_EQ(db::load_stored_api_token(id).value_or(""), kOtherSecret);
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

// The certificate fingerprint pinned for the server belongs to the secret's target too: the client
// trusts whatever certificate has the pinned fingerprint, so pinning one, or another, hands the
// secret to a server of that certificate. Taking the pin away leaves the client to check the
// certificate itself, and is taken like an edit of the datastore.
TEST_F(TokenTargetTest, APinnedFingerprintSetOrChangedNeedsTheSecretAgain) {
    const std::string pin =
        "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
    const std::string other_pin = "01" + pin.substr(2);
    const std::string lower = text::lower_ascii(pin);
    fake().add_credential("alice@pbs!nightly", kOtherSecret);
    start_daemon();
    struct Case {
        const char* what;
        std::optional<std::string> stored_pin;
        std::optional<std::string> pin;
        std::string refusal;  // empty: accepted
    };
    const std::string resend =
        " Send the API token's secret with the new repository: a stored secret is only ever sent to the server, user "
        "and token it was saved for.";
    const std::vector<Case> cases = {
        {"the same pin", pin, pin, ""},
        {"the same pin written otherwise", pin, "aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899", ""},
        {"the pin removed", pin, std::nullopt, ""},
        {"a pin set", std::nullopt, pin,
         "The server's certificate fingerprint " + lower +
             " was not pinned when the stored API token secret was saved." + resend},
        {"the pin changed", pin, other_pin,
         "The certificate fingerprint " + text::lower_ascii(other_pin) + " is not the fingerprint " + lower +
             " the stored API token secret was saved with." + resend},
    };
    const auto pinned_env = [](const std::map<std::string, std::string>& env) {
        const auto found = env.find("PBS_FINGERPRINT");
        return found == env.end() ? std::optional<std::string>() : std::optional<std::string>(found->second);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t id = seed_profile(fmt::format("F{}", &c - cases.data()), {}, {}, "pc1",
                                             [&](profile::NewProfile& n) { n.server_fingerprint = c.stored_pin; });
        const profile::BackupProfile before = get(id);
        profile::NewProfile edit = before.to_new_profile();
        edit.server_fingerprint = c.pin;
        const CallReply reply = update(id, edit);
        if (c.refusal.empty()) {
            ASSERT_TRUE(reply.ok()) << reply.error_message;
            const auto env = backup_env(id);
            EXPECT_EQ(env.at("PBS_PASSWORD"), kSecret);
            EXPECT_EQ(pinned_env(env), c.pin ? pbs_repository::pinned_fingerprint(*c.pin) : std::nullopt);
            continue;
        }
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error_message, c.refusal);
        // Nothing changed: the next backup has the stored secret with the stored pin, or none.
        EXPECT_EQ(json::to_json(get(id)), json::to_json(before));
        const auto env = backup_env(id);
        EXPECT_EQ(env.at("PBS_PASSWORD"), kSecret);
        EXPECT_EQ(pinned_env(env), c.stored_pin ? pbs_repository::pinned_fingerprint(*c.stored_pin) : std::nullopt);

        // With the secret sent again the pin is taken, and the two go together.
        auto parts = pbs_repository::PbsRepositoryParts::parse(edit.repository);
        ASSERT_TRUE(parts);
        parts->token = std::string("nightly=") + kOtherSecret;
        edit.repository = pbs_repository::encode_repository(*parts);
        const CallReply own = update(id, edit);
        ASSERT_TRUE(own.ok()) << own.error_message;
        const auto moved = backup_env(id);
        EXPECT_EQ(moved.at("PBS_PASSWORD"), kOtherSecret);
        EXPECT_EQ(pinned_env(moved), pbs_repository::pinned_fingerprint(*c.pin));
    }
    // The stored secret never went out with a pin it was not saved with.
    for (const auto& call : fake().calls_of("backup")) {
        if (call.env.at("PBS_PASSWORD") != kSecret) continue;
        const auto found = call.env.find("PBS_FINGERPRINT");
        if (found != call.env.end()) {
            EXPECT_EQ(found->second, lower);
        }
    }
}

// A repository in the client's own notation is read as the client reads it, and the datastore and
// namespace must be names the server takes: a datastore "store1@evil.example:8007" would make the
// client read its server out of the datastore and send the secret there.
TEST_F(TokenTargetTest, RepositoryNamesAreReadAndCheckedAsTheClientReadsThem) {
    fake().add_datastore("store2");
    start_daemon();
    const std::int64_t id = seed_profile("Names");
    const profile::BackupProfile before = get(id);

    // The client's notation of the same server, user and token: no secret needed.
    profile::NewProfile edit = before.to_new_profile();
    edit.repository = "alice@pbs!nightly@" + server() + ":store2";
    const CallReply same = update(id, edit);
    ASSERT_TRUE(same.ok()) << same.error_message;
    auto env = backup_env(id);
    EXPECT_EQ(env.at("PBS_PASSWORD"), kSecret);
    EXPECT_EQ(env.at("PBS_REPOSITORY"), "alice@pbs!nightly@" + server() + ":store2");

    // Names the server would not take, each refused with the sentence naming its field; nothing changes.
    const profile::BackupProfile stored = get(id);
    const std::string datastore_rule =
        " cannot be used: a datastore name has 3 to 32 characters, only the letters A to Z and a to z, the digits 0 "
        "to 9, \"_\", \".\" and \"-\", and begins with a letter, a digit or \"_\".";
    const std::string namespace_rule =
        " cannot be used: a namespace has at most 7 levels joined by \"/\" and 255 characters in all, each level only "
        "the letters A to Z and a to z, the digits 0 to 9, \"_\", \".\" and \"-\", beginning with a letter, a digit "
        "or \"_\".";
    struct Case {
        const char* what;
        std::string datastore;
        std::optional<std::string> ns;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"a server in the datastore", "store1@evil.example:8007", std::nullopt,
         "The datastore «store1@evil.example:8007»" + datastore_rule},
        {"a port in the datastore", "store1:8007", std::nullopt, "The datastore «store1:8007»" + datastore_rule},
        {"a short datastore", "ab", std::nullopt, "The datastore «ab»" + datastore_rule},
        {"a server in the namespace", "store1", std::string("team@evil.example:8007"),
         "The namespace «team@evil.example:8007»" + namespace_rule},
        {"an empty level", "store1", std::string("team//alice"), "The namespace «team//alice»" + namespace_rule},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        profile::NewProfile bad = stored.to_new_profile();
        bad.repository = pbs_repository::encode_repository(parts("alice", server(), "nightly", c.datastore));
        bad.namespace_ = c.ns;
        const CallReply refused = update(id, bad);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error_message, c.refusal);
        EXPECT_EQ(json::to_json(get(id)), json::to_json(stored));
        // A new profile with the same names is refused the same way, and none is made.
        bad.name = std::string("New ") + c.what;
        bad.repository =
            pbs_repository::encode_repository(parts("alice", server(), std::string("nightly=") + kSecret, c.datastore));
        const CallReply created = client().call("CreateProfile", g_variant_new("(s)", json::to_json(bad).c_str()));
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(created.error_message, c.refusal);
    }
    // No client was ever handed one of these names.
    for (const auto& call : fake().calls()) {
        for (const auto& arg : call.args) EXPECT_EQ(arg.find("evil"), std::string::npos) << arg;
        if (call.env.count("PBS_REPOSITORY") != 0) {
            EXPECT_EQ(call.env.at("PBS_REPOSITORY").find("evil"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace corvanta::testing
