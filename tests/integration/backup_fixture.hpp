// The rung of the backup tests: the real service with the fake backup client as its server on a
// loopback port, profiles stored with their token secret, and the waits a run's end needs (the
// newest run closed, the profile no longer busy). The fake's backups stamp 2024-05-01T10:00:00Z
// (a second later for each further one of the same group).
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/support/fake_pbs.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {

inline constexpr const char* kSecret = "7c4e1b2a-9d3f-4a6e-8b5c-0f1e2d3c4b5a";
// 2024-05-01T10:00:00Z: the fake stamps its snapshots with this time.
inline constexpr const char* kNow = "1714557600";
inline constexpr const char* kSnapshotTime = "2024-05-01T10:00:00Z";
// The fake prints these, then waits for the file "go" in its state folder.
inline constexpr const char* kStalledBackup =
    R"({"command":"backup","times":1,"stderr":["Uploading chunk 1 of 3","Uploading chunk 2 of 3"],)"
    R"("ready_file":"ready","until_file":"go"})";

class BackupMethodsTest : public DaemonTest {
protected:
    BackupMethodsTest() : DaemonTest({.fake_client = true}) {}
    void SetUp() override {
        DaemonTest::SetUp();
        sandbox().env().set("CORVANTA_FAKE_PBS_NOW", kNow);
        fake().add_datastore("store1");
        fake().add_credential("alice@pbs!nightly", kSecret);
        server_.emplace();
        ASSERT_NE(server_->port(), 0);
        fake().set_server_member("host", R"("127.0.0.1")");
        fake().set_server_member("port", std::to_string(server_->port()));
    }
    void TearDown() override {
        // Lets a stalled fake go, so nothing outlives the test.
        std::ofstream(fake().state_dir() / "go").put('\n');
        DaemonTest::TearDown();
        server_.reset();
    }

    // Stores a profile whose repository carries the token secret, backing up a folder with one
    // file of 1000 bytes.
    std::int64_t seed_profile(const std::string& name, const profile::PreBackupConfig& pre = {},
                              const profile::PostBackupConfig& post = {}, const std::string& backup_id = "pc1",
                              const std::function<void(profile::NewProfile&)>& change = {}) {
        auto db = db::Database::open();
        EXPECT_TRUE(db) << db.error().display();
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository = pbs_repository::encode_repository(parts("alice", "127.0.0.1:" + std::to_string(server_->port()),
                                                               std::string("nightly=") + kSecret, "store1"));
        n.backup_id = backup_id;
        const std::filesystem::path docs = sandbox().home() / ("Documents-" + name);
        std::filesystem::create_directories(docs);
        std::ofstream(docs / "notes.txt") << std::string(1000, 'x');
        n.paths = {docs.string()};
        n.pre_backup = pre;
        n.post_backup = post;
        if (change) change(n);
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << stored.error().display();
        return stored ? stored->id : 0;
    }
    // A profile "No secret" that asks for its server before a backup and prunes after one, with
    // one snapshot (host/pc1/2024-04-30T10:00:00Z, archive docs.pxar) on the server, whose secret
    // is then gone from the vault: the row still names its token.
    std::int64_t seed_profile_without_secret() {
        const std::int64_t id = seed_profile("No secret", {}, {}, "pc1", [](profile::NewProfile& n) {
            n.conditions.require_server_reachable = true;
            n.retention.enabled = true;
            n.retention.keep_last = 1;
        });
        fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714471200,"archives":["docs.pxar"],
            "entries":{"docs.pxar":[{"path":"old.txt","type":"f"}]}})");
        const auto file = secret_file(id);
        EXPECT_FALSE(file.empty());
        if (!file.empty()) {
            EXPECT_TRUE(std::filesystem::remove(file));
        }
        return id;
    }
    // The vault reference the profile's row names; none when it names none.
    static std::optional<std::string> secret_ref(std::int64_t id) {
        auto db = db::Database::open();
        EXPECT_TRUE(db) << db.error().display();
        auto ref = db ? db->secret_ref_of(id) : Result<std::optional<std::string>>(std::nullopt);
        return ref ? *ref : std::nullopt;
    }
    // The vault file of the profile's secret; an empty path when its row names none.
    static std::filesystem::path secret_file(std::int64_t id) {
        const auto ref = secret_ref(id);
        return ref ? vault::secret_path(*ref) : std::filesystem::path();
    }
    // The profile's stored secret as the programs read it; "" when there is none.
    static std::string stored_secret(std::int64_t id) { return db::load_stored_api_token(id).value_or(""); }
    static void change_settings(const std::function<void(app_settings::AppSettings&)>& change) {
        auto s = app_settings::load_app_settings();
        change(s);
        ASSERT_TRUE(app_settings::save_app_settings(s));
    }
    std::string run_backup(std::int64_t id) {
        return client().call_string("RunBackup", g_variant_new("(x)", gint64{id}));
    }
    bool cancel(std::int64_t id) { return client().call_bool("CancelBackup", g_variant_new("(x)", gint64{id})); }
    std::uint32_t cancel_all() {
        CallReply r = client().call("CancelAllRunningBackups");
        EXPECT_TRUE(r.ok()) << r.error_message;
        guint32 n = 99;
        if (r.ok()) g_variant_get(r.body.get(), "(u)", &n);
        return n;
    }
    static std::vector<profile::BackupRun> runs_of(std::int64_t id) {
        auto db = db::Database::open();
        auto runs = db->list_runs_for_profile(id, 100);
        EXPECT_TRUE(runs);
        return runs ? *runs : std::vector<profile::BackupRun>{};
    }
    // The id of the profile's newest run; 0 without runs.
    static std::int64_t latest_id(std::int64_t id) {
        const auto runs = runs_of(id);
        return runs.empty() ? 0 : runs.front().id;
    }
    // Waits until the run's finish is over (the row is written twice when post-backup hooks fail)
    // and the profile's newest run has left `running`; that run.
    profile::BackupRun final_run(std::int64_t id) {
        EXPECT_TRUE(idle(id));
        profile::BackupRun last;
        EXPECT_TRUE(eventually([&] {
            auto runs = runs_of(id);
            if (runs.empty() || runs.front().status == profile::RunStatus::Running) return false;
            last = runs.front();
            return true;
        }));
        return last;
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
    // Waits until the service no longer counts the profile as busy.
    bool idle(std::int64_t id) {
        const std::string needle = fmt::format(R"("profile_id":{},)", id);
        return eventually([&] {
            const std::string s = client().call_string("ListStatuses");
            const auto at = s.find(needle);
            return at != std::string::npos && s.find(R"("backup_in_progress":false)", at) != std::string::npos &&
                   s.find("progress_message", at) == std::string::npos;
        });
    }
    bool wait_ready() const {
        return eventually([&] { return std::filesystem::exists(fake().state_dir() / "ready"); });
    }
    void let_go() const { std::ofstream(fake().state_dir() / "go").put('\n'); }

    std::optional<Listener> server_;
    std::vector<std::int64_t> ids_;
};

inline std::string started_json(std::int64_t run_id) {
    return fmt::format(R"({{"run_id":{},"started":true,"skipped":false,"retryable":false,"already_running":false}})",
                       run_id);
}

}  // namespace corvanta::testing
