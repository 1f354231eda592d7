// RunPreflight and VerifyProfileCredentials through the real service on a private bus, with
// profiles and secrets seeded into the sandbox before it starts and the fake backup client as the
// server.
#include <gio/gio.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/base/json/json.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "daemon/bus/names.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/support/fake_pbs.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

// Shared by the fake server's credential and the seeded profile, so a login with the stored secret
// matches.
constexpr const char* kPreflightSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";

// Tests pick enabled, port and require_server in seed_profile to steer how far the checks get,
// then compare the whole JSON reply, so a change in wording, key order or check order fails them.
class PreflightMethodsTest : public DaemonTest {
protected:
    PreflightMethodsTest() : DaemonTest({.fake_client = true}) {}
    void SetUp() override {
        DaemonTest::SetUp();
        // The one datastore and credential the tests add; the repositories built below name the
        // same store1, user and token, which leaves the secret to decide whether a login succeeds.
        fake().add_datastore("store1");
        fake().add_credential("alice@pbs!nightly", kPreflightSecret);
    }
    // Stores a profile (its token secret goes to the vault) backing up an existing folder; its id.
    std::int64_t seed_profile(bool enabled, int port, bool require_server) {
        auto db = db::Database::open();
        EXPECT_TRUE(db) << db.error().display();
        profile::NewProfile n;
        n.name = "Laptop";
        n.enabled = enabled;
        n.repository = pbs_repository::encode_repository(
            parts("alice", "127.0.0.1:" + std::to_string(port), std::string("nightly=") + kPreflightSecret, "store1"));
        n.backup_id = "pc1";
        const fs::path docs = sandbox().home() / "Documents";
        // The folder must really exist, as the expected replies report its read permission as ok.
        fs::create_directories(docs);
        n.paths = {docs.string()};
        // DisabledProfile passes false and expects no dns or tcp entry; the two tests with an
        // enabled profile pass true and expect both.
        n.conditions.require_server_reachable = require_server;
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << stored.error().display();
        // EXPECT_TRUE records a failed insert without ending the test, so 0 is returned rather
        // than reading an id that is not there.
        return stored ? stored->id : 0;
    }
    std::size_t runs_of(std::int64_t id) {
        auto db = db::Database::open();
        // A failed listing also yields 0, the very count the callers expect, so the EXPECT_TRUE
        // below is what keeps it from passing unnoticed.
        auto runs = db->list_runs_for_profile(id, 100);
        EXPECT_TRUE(runs);
        return runs ? runs->size() : 0;
    }
};

// Ends with a comma because the enabled check follows it in each expected reply; kPathAndClient
// ends without one, as it may be the end of the list.
const std::string kStart = R"({"id":"network_link","label":"Network available","ok":true},)";
const std::string kPathAndClient = R"({"id":"paths","label":"Backup paths configured","ok":true},)"
                                   R"({"id":"path_readable","label":"Read permission on backup path","ok":true},)"
                                   R"({"id":"pbs_client","label":"proxmox-backup-client installed","ok":true},)"
                                   R"({"id":"api_token","label":"API token stored","ok":true})";

// A failed enabled check makes the whole reply not ok but does not cut it short: the path, client
// and token checks are still reported.
TEST_F(PreflightMethodsTest, DisabledProfile) {
    const auto id = seed_profile(false, 1, false);
    start_daemon();
    EXPECT_EQ(client().call_string("RunPreflight", g_variant_new("(x)", gint64{id})),
              R"({"ok":false,"checks":[)" + kStart +
                  R"({"id":"enabled","label":"Profile enabled","ok":false,"detail":"profile is disabled"},)" +
                  kPathAndClient + "]}");
    EXPECT_EQ(runs_of(id), 0u);  // no run, no trace
}

// An address that resolves but refuses the connection: dns passes, tcp fails, and the list stops
// there, without the datastore and pbs_write entries.
TEST_F(PreflightMethodsTest, ClosedRepositoryPort) {
    const int port = Listener::closed_port();
    const auto id = seed_profile(true, port, true);
    start_daemon();
    EXPECT_EQ(
        client().call_string("RunPreflight", g_variant_new("(x)", gint64{id})),
        R"({"ok":false,"checks":[)" + kStart + R"({"id":"enabled","label":"Profile enabled","ok":true},)" +
            kPathAndClient + R"(,{"id":"dns","label":"PBS DNS resolution","ok":true},)" +
            R"({"id":"tcp","label":"PBS TCP port reachable","ok":false,"detail":"cannot reach PBS port at 127.0.0.1:)" +
            std::to_string(port) + R"( (network or firewall); default port is 8007"}]})");
    // With the port unreachable no login may be attempted, so the client must not have been asked
    // to list.
    EXPECT_TRUE(fake().calls_of("list").empty());
    EXPECT_EQ(runs_of(id), 0u);
}

TEST_F(PreflightMethodsTest, ReachableServerAndUnknownProfile) {
    Listener open;
    ASSERT_NE(open.port(), 0);
    // The fake server gets the same host and port as the repository; the host text carries its own
    // JSON quotes, the port is a bare number.
    fake().set_server_member("host", R"("127.0.0.1")");
    fake().set_server_member("port", std::to_string(open.port()));
    const auto id = seed_profile(true, open.port(), true);
    start_daemon();
    const std::string reply = client().call_string("RunPreflight", g_variant_new("(x)", gint64{id}));
    // The last literal uses the delimiter j because its label ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    EXPECT_EQ(reply, R"({"ok":true,"checks":[)" + kStart + R"({"id":"enabled","label":"Profile enabled","ok":true},)" +
                         kPathAndClient +
                         R"(,{"id":"dns","label":"PBS DNS resolution","ok":true},)"
                         R"({"id":"tcp","label":"PBS TCP port reachable","ok":true},)"
                         R"({"id":"datastore","label":"PBS datastore reachable","ok":true},)"
                         R"j({"id":"pbs_write","label":"PBS write access (repository login)","ok":true}]})j");
    EXPECT_FALSE(fake().calls_of("list").empty());  // the login was tried with the stored secret
    // The secret reaches the client through its environment, and must be the one seed_profile put
    // in the repository.
    EXPECT_EQ(fake().calls_of("list").front().env.at("PBS_PASSWORD"), kPreflightSecret);

    // Just one profile was seeded, so id + 100 names none. That is a D-Bus error, not a reply with
    // ok false.
    const CallReply unknown = client().call("RunPreflight", g_variant_new("(x)", gint64{id + 100}));
    EXPECT_EQ(unknown.error_name, "org.freedesktop.DBus.Error.Failed");
    EXPECT_EQ(unknown.error_message, "profile not found: " + std::to_string(id + 100));
}

// No profile is seeded: the repository and its secret arrive in the request itself.
TEST_F(PreflightMethodsTest, VerifyProfileCredentials) {
    Listener open;
    ASSERT_NE(open.port(), 0);
    fake().set_server_member("host", R"("127.0.0.1")");
    fake().set_server_member("port", std::to_string(open.port()));
    start_daemon();
    auto repo = [&](const std::string& secret) {
        return pbs_repository::encode_repository(
            parts("alice", "127.0.0.1:" + std::to_string(open.port()), "nightly=" + secret, "store1"));
    };
    // Further members go in before the closing brace, so rest has to start with its own comma, as
    // in ,"namespace":null.
    auto input = [](const std::string& repository, const char* rest = "") {
        std::string out = R"({"repository":)" + json::to_json(repository) + rest + "}";
        return out;
    };
    EXPECT_EQ(
        client().call_string("VerifyProfileCredentials", g_variant_new("(s)", input(repo(kPreflightSecret)).c_str())),
        R"({"ok":true})");

    const std::string wrong = "wrong-secret-00000000000000000000000";
    const std::string refused = client().call_string(
        "VerifyProfileCredentials", g_variant_new("(s)", input(repo(wrong), R"(,"namespace":null)").c_str()));
    // Refused credentials are an ordinary reply with ok false, and the message must not echo the
    // secret that was tried. Getting as far as the login also shows that a null namespace is
    // accepted.
    EXPECT_EQ(refused, R"({"ok":false,"message":"authentication failed - invalid credentials"})");
    EXPECT_EQ(refused.find(wrong), std::string::npos);

    // Three blanks count as an empty repository.
    const std::string unparsable =
        client().call_string("VerifyProfileCredentials", g_variant_new("(s)", input("   ").c_str()));
    // Refused with the sentence a save refuses it with, not the reader's own words.
    EXPECT_EQ(
        unparsable,
        R"({"ok":false,"message":"The repository is empty: write it as user@realm!token=SECRET@host:port:datastore."})");

    struct Bad {
        const char* json;
        const char* message;
    };
    // Malformed requests fail as D-Bus errors, unlike the refusals above. The position is where
    // reading stopped: in the duplicate case the first member and its comma fill columns 1 to 18,
    // and the second key, quotes included, runs from 19 to 30.
    for (const Bad& b : {Bad{"{}", "missing field `repository` at line 1 column 2"},
                         Bad{"{", "EOF while parsing an object at line 1 column 1"},
                         Bad{R"({"repository":"a","repository":"b"})", "duplicate field `repository` at line 1 column 30"}}) {
        SCOPED_TRACE(b.json);
        const CallReply r = client().call("VerifyProfileCredentials", g_variant_new("(s)", b.json));
        EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.Failed");
        EXPECT_EQ(r.error_message, b.message);
    }
    // Nothing about the request is stored or logged with its secret.
    EXPECT_EQ(daemon_log().find(kPreflightSecret), std::string::npos);
}

}  // namespace
}  // namespace corvanta::testing
