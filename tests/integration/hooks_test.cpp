// The hook test methods through the real service on a private bus: a profile stored beforehand in
// the sandbox's database, its steps run by the service, the exact reports and errors clients get.
#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "daemon/bus/names.hpp"
#include "tests/integration/daemon_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTokenSecret = "6f1e0c9a-40c7-4b1e-9d2a-77a8b9c0d1e2";

class HookMethodsTest : public DaemonTest {
protected:
    // Stores a profile, with an API-token secret, before the service starts.
    std::int64_t seed_profile(const profile::PreBackupConfig& pre, const profile::PostBackupConfig& post) {
        auto db = db::Database::open();
        EXPECT_TRUE(db) << db.error().display();
        profile::NewProfile n;
        n.name = "Nightly DB";
        n.repository = pbs_repository::encode_repository({"alice@pbs", "nas", std::string("hooks=") + kTokenSecret, "store"});
        n.backup_id = "pc";
        n.paths = {"/home"};
        n.pre_backup = pre;
        n.post_backup = post;
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << stored.error().display();
        return stored ? stored->id : 0;
    }
    std::string call(const char* member, std::int64_t id) {
        CallReply r = client().call(member, g_variant_new("(x)", gint64{id}));
        EXPECT_TRUE(r.ok()) << r.error_name << ": " << r.error_message;
        if (!r.ok()) return {};
        const gchar* text = nullptr;
        g_variant_get(r.body.get(), "(&s)", &text);
        return text;
    }
};

TEST_F(HookMethodsTest, PostBackupTestRunReportsTheStepExactly) {
    profile::PostBackupConfig post;
    post.enabled = true;
    post.when = profile::PostBackupWhen::Failure;  // not asked by a test run
    post.steps = {{"notify", "echo \"status=$CORVANTA_RUN_STATUS run=[$CORVANTA_RUN_ID] bytes=$CORVANTA_BYTES_UPLOADED\"; exit 3", {}},
                  {"", "env; exit 1", {}}};
    const std::int64_t id = seed_profile({}, post);
    // The service was handed the secret in its own environment as well.
    sandbox().env().set("PBS_PASSWORD", kTokenSecret);
    start_daemon();

    const std::string reply = call("RunPostBackup", id);
    const std::string first = "exit code 3; stdout: status=success run=[] bytes=0";
    EXPECT_EQ(reply.substr(0, reply.find(R"({"name":"step 2")")),
              R"({"ok":true,"steps":[{"name":"notify","command":"echo \"status=$CORVANTA_RUN_STATUS run=[$CORVANTA_RUN_ID] )"
              R"(bytes=$CORVANTA_BYTES_UPLOADED\"; exit 3","ok":false,"detail":")" + first + R"("},)");
    EXPECT_NE(reply.find(R"({"name":"step 2","command":"env; exit 1","ok":false,"detail":"exit code 1; stdout: )"),
              std::string::npos);
    EXPECT_TRUE(reply.ends_with(R"("message":")" + first + R"("})")) << reply;
    // The second step printed its whole environment: the profile's secret is not in it.
    EXPECT_EQ(reply.find(kTokenSecret), std::string::npos);
    EXPECT_NE(reply.find("CORVANTA_PROFILE_NAME=Nightly DB"), std::string::npos);
    // A test run records nothing.
    auto db = db::Database::open();
    ASSERT_TRUE(db);
    auto runs = db->list_runs_for_profile(id, 10);
    ASSERT_TRUE(runs);
    EXPECT_TRUE(runs->empty());
}

TEST_F(HookMethodsTest, PreBackupTestRunFillsTheStagingFolder) {
    profile::PreBackupConfig pre;
    pre.enabled = true;
    pre.fail_on_error = true;
    pre.steps = {{"dump", "echo \"$CORVANTA_PROFILE_ID:$CORVANTA_RUN_ID\" > \"$CORVANTA_STAGING_DIR/db.sql\"", {}}};
    const std::int64_t id = seed_profile(pre, {});
    start_daemon();

    EXPECT_EQ(call("RunPreBackup", id),
              R"({"ok":true,"steps":[{"name":"dump","command":"echo \"$CORVANTA_PROFILE_ID:$CORVANTA_RUN_ID\" > )"
              R"(\"$CORVANTA_STAGING_DIR/db.sql\"","ok":true}]})");
    const fs::path staging = paths::profile_staging_dir(id);
    EXPECT_EQ(read_file(staging / "db.sql"), std::to_string(id) + ":\n");
    EXPECT_EQ(mode_of(staging), 0700u);
    EXPECT_EQ(mode_of(staging.parent_path()), 0700u);
    // The post-backup hooks of this profile are off.
    EXPECT_EQ(call("RunPostBackup", id), R"({"ok":true,"steps":[],"message":"post-backup hooks disabled or not configured"})");
}

TEST_F(HookMethodsTest, DisabledHooksAndUnknownProfiles) {
    const std::int64_t id = seed_profile({}, {});
    start_daemon();
    EXPECT_EQ(call("RunPreBackup", id), R"({"ok":true,"steps":[],"message":"pre-backup hooks disabled or not configured"})");
    EXPECT_FALSE(fs::exists(paths::profile_staging_dir(id)));
    for (const char* member : {"RunPreBackup", "RunPostBackup"}) {
        SCOPED_TRACE(member);
        CallReply r = client().call(member, g_variant_new("(x)", gint64{id + 100}));
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.Failed");
        EXPECT_EQ(r.error_message, "profile not found: " + std::to_string(id + 100));
    }
}

}  // namespace
}  // namespace corvanta::testing
