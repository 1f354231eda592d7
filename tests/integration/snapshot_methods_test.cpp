// Snapshot, catalog, verification, prune and mount methods through the real service on a private
// bus: the fake backup client models the server, the mount-tool stand-ins model FUSE, and the
// activity events are read back from the database file.
#include <gio/gio.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json_value.hpp"
#include "core/base/paths.hpp"
#include "core/client/pbs_mount.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "daemon/bus/names.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/integration/slow_calls.hpp"
#include "tests/support/fake_pbs.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSnapshotsSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";
const std::string kReadOnlySecret = "0c4d3e2f-1a2b-4c5d-8e9f-a0b1c2d3e4f5";
// 2024-05-01T10:00:00Z and the days after it, at noon UTC.
constexpr std::int64_t kMay1Snapshots = 1714557600;
constexpr std::int64_t kOneDay = 86400;
const std::string kSnapshotPath = "host/pc1/2024-05-01T10:00:00Z";

// One row of the activity log's system events.
struct SnapshotEvent {
    std::string kind;
    std::string display_name;
    std::string status;
    std::optional<std::string> message;
};

class SnapshotMethodsTest : public DaemonTest {
protected:
    SnapshotMethodsTest() : DaemonTest({.fake_client = true}) {}
    void SetUp() override {
        DaemonTest::SetUp();
        fake().add_datastore("store1");
        fake().set_server_member("host", R"("backup-nas")");
        fake().add_credential("alice@pbs!nightly", kSnapshotsSecret);
        fake().add_credential("bob@pbs!readonly", kReadOnlySecret, R"({"deny":["prune"]})");
        tools_.install(sandbox());
        fuse_device_ = Sandbox::write_file(sandbox().root() / "fuse-device", "");
    }
    // The file whose presence tells the service that FUSE can be used, in place of /dev/fuse.
    std::vector<process::EnvChange> extra_env() override { return {{"CORVANTA_FUSE_DEVICE", fuse_device_.string()}}; }

    // Stores a profile for backup id "pc1" on store1 before the service starts; `edit` changes it.
    std::int64_t seed_profile(const std::string& name, const std::function<void(profile::NewProfile&)>& edit = {}) {
        auto db = db::Database::open();
        EXPECT_TRUE(db) << db.error().display();
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository =
            pbs_repository::encode_repository({"alice", "backup-nas", "nightly=" + kSnapshotsSecret, "store1"});
        n.backup_id = "pc1";
        n.paths = {"/home/alice"};
        if (edit) edit(n);
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << stored.error().display();
        return stored ? stored->id : 0;
    }
    void add_snapshot(std::int64_t time, const std::string& archives_json, const std::string& extra = "{}") {
        auto snap = json::parse_value(extra);
        auto archives = json::parse_value(archives_json);
        ASSERT_TRUE(snap && archives);
        snap->set("backup-id", json::Value("pc1"));
        snap->set("backup-time", json::Value::from_int(time));
        snap->set("archives", std::move(*archives));
        fake().add_snapshot("store1", json::to_json(*snap));
    }

    // The JSON text a method answered; a failed call fails the test.
    std::string ok(const char* member, GVariant* args = nullptr) {
        CallReply r = client().call(member, args);
        EXPECT_TRUE(r.ok()) << member << ": " << r.error_name << ": " << r.error_message;
        if (!r.ok()) return {};
        const gchar* s = nullptr;
        g_variant_get(r.body.get(), "(&s)", &s);
        return s;
    }
    // The error message of a call that must fail with Failed.
    std::string failed(const char* member, GVariant* args = nullptr) {
        CallReply r = client().call(member, args);
        EXPECT_FALSE(r.ok()) << member << " answered";
        EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.Failed");
        return r.error_message;
    }
    std::string list_catalog(const std::string& request_json) {
        return ok("ListCatalog", g_variant_new("(s)", request_json.c_str()));
    }

    static std::vector<SnapshotEvent> events() {
        std::vector<SnapshotEvent> out;
        auto db = db::Database::open();
        EXPECT_TRUE(db);
        if (!db) return out;
        auto stmt = db->connection().prepare("SELECT kind, display_name, status, message FROM system_events ORDER BY id");
        EXPECT_TRUE(stmt);
        if (!stmt) return out;
        while (true) {
            auto row = stmt->step();
            if (!row || !*row) break;
            out.push_back(
                SnapshotEvent{*stmt->get_text(0), *stmt->get_text(1), *stmt->get_text(2), *stmt->get_optional_text(3)});
        }
        return out;
    }
    // The member `key` of a JSON object text, written as JSON; "<none>" when absent.
    static std::string member(const std::string& object, const std::string& key) {
        auto v = json::parse_value(object);
        if (!v) return "<bad JSON>";
        const json::Value* m = v->get(key);
        return m == nullptr ? "<none>" : json::to_json(*m);
    }

    MountToolShims tools_;
    fs::path fuse_device_;
};

// ---- snapshots and catalogs ---------------------------------------------------------------------

TEST_F(SnapshotMethodsTest, ListSnapshotsPassesTheListThrough) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])");
    add_snapshot(kMay1Snapshots + kOneDay, R"(["root.pxar","etc.pxar"])");
    start_daemon();

    const std::string listed = ok("ListSnapshots", g_variant_new("(x)", id));
    auto parsed = json::parse_value(listed);
    ASSERT_TRUE(parsed && parsed->is_array()) << listed;
    const auto& items = *parsed->as_array();
    ASSERT_EQ(items.size(), 2u) << listed;
    // In the order the client layer gives them: newest first.
    EXPECT_EQ(json::to_json(*items[0].get("path")), "\"host/pc1/2024-05-02T10:00:00Z\"");
    EXPECT_EQ(json::to_json(*items[0].get("archives")), R"(["root.pxar","etc.pxar"])");
    EXPECT_EQ(json::to_json(*items[1].get("path")), "\"host/pc1/2024-05-01T10:00:00Z\"");
    EXPECT_EQ(json::to_json(*items[1].get("encrypted")), "false");
    const auto calls = fake().calls_of("snapshot list");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].has_arg("host/pc1"));
    EXPECT_TRUE(calls[0].has_arg("--repository=alice@pbs!nightly@backup-nas:8007:store1"));
    EXPECT_EQ(calls[0].env.at("PBS_PASSWORD"), kSnapshotsSecret);  // the client gets the token...
    EXPECT_EQ(listed.find(kSnapshotsSecret), std::string::npos);   // ...the caller never does

    EXPECT_EQ(failed("ListSnapshots", g_variant_new("(x)", std::int64_t{999})), "profile not found: 999");
    fake().add_rule(R"({"command":"snapshot list","stderr":["Error: connection refused"],"exit":255})");
    EXPECT_EQ(failed("ListSnapshots", g_variant_new("(x)", id)), "pbs command failed: Error: connection refused");
    EXPECT_TRUE(events().empty());
}

TEST_F(SnapshotMethodsTest, BrowsingNormalisesTheFolderAndUsesTheCache) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar","etc.pxar"])",
                 R"({"entries":{"root.pxar":[{"path":"docs","type":"d"},{"path":"docs/reports","type":"d"},
                      {"path":"docs/reports/q1.pdf","type":"f"},{"path":"docs/Notes.txt","type":"f"},
                      {"path":"music","type":"d"},{"path":"readme.md","type":"f"}],
                    "etc.pxar":[{"path":"hosts","type":"f"}]}})");
    start_daemon();
    const std::string base = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath + R"(",)";

    const std::string top = list_catalog(base + R"("archive_name":"root.pxar","parent_path":""})");
    EXPECT_EQ(top,
              R"({"parent_path":"","entries":[{"name":"docs","path":"docs","is_dir":true,"archive":"root.pxar"},)"
              R"({"name":"music","path":"music","is_dir":true,"archive":"root.pxar"},)"
              R"({"name":"readme.md","path":"readme.md","is_dir":false,"archive":"root.pxar"}],)"
              R"("archives":["etc.pxar","root.pxar"],"suggested_archive":"root.pxar"})");

    struct Case {
        std::string parent;
        std::string expected_parent;
        std::string expected_entries;
    };
    const std::vector<Case> cases = {
        {"/docs/reports/", "docs/reports",
         R"([{"name":"q1.pdf","path":"docs/reports/q1.pdf","is_dir":false,"archive":"root.pxar"}])"},
        {"//docs//", "docs",
         R"([{"name":"reports","path":"docs/reports","is_dir":true,"archive":"root.pxar"},)"
         R"({"name":"Notes.txt","path":"docs/Notes.txt","is_dir":false,"archive":"root.pxar"}])"},
        // Blanks belong to a catalog's names: " docs " is a folder of its own, which this one lacks.
        {" docs ", " docs ", "[]"},
        {"//", "", member(top, "entries")},
        {"/", "", member(top, "entries")},
        {"music", "music", "[]"},  // a folder without children: empty, no error
        {"no/such/folder", "no/such/folder", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("parent_path \"" + c.parent + "\"");
        const std::string r = list_catalog(base + R"("archive_name":"root.pxar","parent_path":")" + c.parent + R"("})");
        EXPECT_EQ(member(r, "parent_path"), "\"" + c.expected_parent + "\"");
        EXPECT_EQ(member(r, "entries"), c.expected_entries);
        EXPECT_EQ(member(r, "suggested_archive"), "\"root.pxar\"");
    }
    EXPECT_EQ(fake().calls_of("catalog dump").size(), 1u);  // every folder after the first came from the cache

    // Blanks around the archive name: a cache entry of its own, children filtered by the trimmed name.
    const std::string padded = list_catalog(base + R"("archive_name":" root.pxar ","parent_path":"docs/reports"})");
    EXPECT_EQ(member(padded, "entries"), R"([{"name":"q1.pdf","path":"docs/reports/q1.pdf","is_dir":false,"archive":"root.pxar"}])");
    EXPECT_EQ(fake().calls_of("catalog dump").size(), 2u);

    // A forced refresh runs the dump again even for a cached catalog.
    (void)list_catalog(base + R"("archive_name":"root.pxar","force_refresh":true})");
    EXPECT_EQ(fake().calls_of("catalog dump").size(), 3u);
    EXPECT_TRUE(events().empty());
}

TEST_F(SnapshotMethodsTest, AnEmptyCatalogIsAnErrorOnlyAtTheTop) {
    const auto id = seed_profile("Laptop");
    // An archive without files: its dump names only the archive's own index entry.
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])", R"({"catalog":["d \"./root.pxar.didx\""]})");
    start_daemon();
    const std::string base = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                             R"(","archive_name":"root.pxar",)";

    for (const std::string parent : {"", "/", "//"}) {
        SCOPED_TRACE("parent_path \"" + parent + "\"");
        EXPECT_EQ(failed("ListCatalog", g_variant_new("(s)", (base + R"("parent_path":")" + parent + R"("})").c_str())),
                  "pbs command failed: backup catalog is empty or could not be read — try “Reload file list” or "
                  "restore via CLI");
    }
    // Below the top the same catalog answers an empty folder.
    EXPECT_EQ(list_catalog(base + R"("parent_path":"docs"})"),
              R"({"parent_path":"docs","entries":[],"archives":["root.pxar"],"suggested_archive":"root.pxar"})");

    // A dump with no output at all is the client layer's own failure.
    fake().add_rule(R"({"command":"catalog dump","exit":0})");
    EXPECT_EQ(failed("ListCatalog", g_variant_new("(s)", (base + R"("parent_path":"","force_refresh":true})").c_str())),
              "pbs command failed: catalog dump returned no data (snapshot may have no file catalog)");
}

TEST_F(SnapshotMethodsTest, CatalogRequestsThatCannotBeServed) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])");
    start_daemon();
    struct Case {
        std::string request;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"profile_id":1,"archive_name":"root.pxar"})", "missing field `snapshot`"},
        {R"({"profile_id":999,"snapshot":")" + kSnapshotPath + R"(","archive_name":"root.pxar"})",
         "profile not found: 999"},
        {R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":"--repository=evil","archive_name":"root.pxar"})",
         "pbs command failed: snapshot must not start with '-'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string message = failed("ListCatalog", g_variant_new("(s)", c.request.c_str()));
        EXPECT_EQ(message.substr(0, c.error_start.size()), c.error_start) << message;
    }
    EXPECT_TRUE(fake().calls_of("catalog dump").empty());
}

// A folder of 600,000 files is more than one answer should carry (with longer names, more than the
// bus carries at all): it is refused with a sentence, and the service keeps its name and answers on.
TEST_F(SnapshotMethodsTest, AFolderTooLargeToListIsRefusedAndTheServiceStays) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])", R"({"many_files":{"folder":"big","count":600000}})");
    start_daemon();
    const std::string base = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                             R"(","archive_name":"root.pxar","parent_path":")";
    EXPECT_EQ(failed("ListCatalog", g_variant_new("(s)", (base + R"(big"})").c_str())),
              "pbs command failed: this folder has too many entries to list at once (600000)");
    EXPECT_TRUE(client().name_has_owner(daemon::kBusName));
    const std::string top = list_catalog(base + R"("})");
    EXPECT_NE(top.find(R"({"name":"big","path":"big","is_dir":true,"archive":"root.pxar"})"), std::string::npos)
        << top.substr(0, 400);
}

TEST_F(SnapshotMethodsTest, BrowsingUsesTheRequestKeyElseTheProfileKey) {
    // Two keys the fake reads without a password of their own; the vault holds a password for each.
    for (const std::int64_t key : {4, 6}) {
        ASSERT_TRUE(vault::vault_store(vault::SecretKind::EncryptionPassword, key, "pw").has_value());
        const fs::path file = Sandbox::write_file(paths::data_dir() / "encryption-keys" / (std::to_string(key) + ".json"),
                                                  R"({"kdf":null,"fingerprint":"aa:bb"})");
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->connection().execute_batch(
            "INSERT INTO encryption_keys (id, name, key_file, created_at) VALUES (" + std::to_string(key) + ", 'key " +
            std::to_string(key) + "', '" + file.string() + "', '2024-05-01T10:00:00+00:00')"));
    }
    const auto id = seed_profile("Laptop", [](profile::NewProfile& n) { n.encryption_key_id = 4; });
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])", R"({"entries":{"root.pxar":[{"path":"a","type":"f"}]}})");
    start_daemon();
    const std::string base = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                             R"(","archive_name":"root.pxar")";
    (void)list_catalog(base + "}");
    (void)list_catalog(base + R"(,"encryption_key_id":6})");
    const auto dumps = fake().calls_of("catalog dump");
    ASSERT_EQ(dumps.size(), 2u);
    const auto keyfile = [](std::int64_t key) {
        return "--keyfile=" + (paths::data_dir() / "encryption-keys" / (std::to_string(key) + ".json")).string();
    };
    EXPECT_TRUE(dumps[0].has_arg(keyfile(4)));
    EXPECT_TRUE(dumps[1].has_arg(keyfile(6)));
    EXPECT_FALSE(dumps[1].has_arg(keyfile(4)));
}

// ---- verification -------------------------------------------------------------------------------

TEST_F(SnapshotMethodsTest, VerifyQuickAndFull) {
    const auto quick = seed_profile("Quick");
    const auto full = seed_profile("Full", [](profile::NewProfile& n) { n.verification.depth = profile::VerificationDepth::Full; });
    add_snapshot(kMay1Snapshots, R"(["root.pxar","etc.pxar"])",
                 R"({"entries":{"root.pxar":[{"path":"a","type":"f"}],"etc.pxar":[{"path":"hosts","type":"f"}]}})");
    add_snapshot(kMay1Snapshots + kOneDay, R"(["drive.img"])");  // no file archive to read back
    start_daemon();

    EXPECT_EQ(
        ok("VerifySnapshot", g_variant_new("(xs)", quick, kSnapshotPath.c_str())),
        R"j({"ok":true,"snapshot":"host/pc1/2024-05-01T10:00:00Z","archives_checked":2,"message":"manifest readable (2 archive(s))"})j");
    EXPECT_TRUE(fake().calls_of("catalog dump").empty());  // quick reads no catalog

    // Full: each archive's catalog is fetched, also when a browse had cached it before.
    (void)list_catalog(R"({"profile_id":)" + std::to_string(full) + R"(,"snapshot":")" + kSnapshotPath +
                       R"(","archive_name":"root.pxar"})");
    ASSERT_EQ(fake().calls_of("catalog dump").size(), 1u);
    // Only the time of the snapshot: resolved through the listing.
    EXPECT_EQ(ok("VerifySnapshot", g_variant_new("(xs)", full, "2024-05-01T10:00:00Z")),
              R"j({"ok":true,"snapshot":"host/pc1/2024-05-01T10:00:00Z","archives_checked":2,"message":"catalog verified for 2 archive(s)"})j");
    EXPECT_EQ(fake().calls_of("catalog dump").size(), 3u);

    EXPECT_EQ(ok("VerifySnapshot", g_variant_new("(xs)", quick, "host/pc1/2024-05-02T10:00:00Z")),
              R"({"ok":false,"snapshot":"host/pc1/2024-05-02T10:00:00Z","archives_checked":0,"message":"snapshot has no readable archives"})");

    // A catalog that cannot be read at the full depth is an error of the call.
    fake().add_rule(R"({"command":"catalog dump","stderr":["Error: unable to read catalog"],"exit":255})");
    EXPECT_EQ(failed("VerifySnapshot", g_variant_new("(xs)", full, kSnapshotPath.c_str())),
              "pbs command failed: Error: unable to read catalog");
    EXPECT_EQ(failed("VerifySnapshot", g_variant_new("(xs)", std::int64_t{999}, kSnapshotPath.c_str())),
              "profile not found: 999");
    EXPECT_TRUE(events().empty());
}

// ---- prune --------------------------------------------------------------------------------------

TEST_F(SnapshotMethodsTest, PrunePermissionProbe) {
    const auto allowed = seed_profile("Allowed");  // retention stays disabled: the probe runs anyway
    const auto refused = seed_profile("Refused", [](profile::NewProfile& n) {
        n.repository = pbs_repository::encode_repository({"bob", "backup-nas", "readonly=" + kReadOnlySecret, "store1"});
    });
    const auto unreachable = seed_profile("Unreachable", [](profile::NewProfile& n) {
        n.repository =
            pbs_repository::encode_repository({"alice", "other-host", "nightly=" + kSnapshotsSecret, "store1"});
    });
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])");
    add_snapshot(kMay1Snapshots + kOneDay, R"(["root.pxar"])");
    start_daemon();

    EXPECT_EQ(ok("CheckPrunePermission", g_variant_new("(x)", allowed)), R"({"allowed":true})");
    const auto probes = fake().calls_of("prune");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_TRUE(probes[0].has_arg("--dry-run=true"));
    EXPECT_TRUE(probes[0].has_arg("--keep-last=1"));
    EXPECT_EQ(fake().snapshots("store1").size(), 2u);  // nothing removed

    EXPECT_EQ(ok("CheckPrunePermission", g_variant_new("(x)", refused)),
              R"({"allowed":false,"message":"The PBS API user does not have permission to prune this datastore."})");
    const std::string other = ok("CheckPrunePermission", g_variant_new("(x)", unreachable));
    EXPECT_EQ(member(other, "allowed"), "false");
    EXPECT_NE(member(other, "message"), "<none>");
    EXPECT_EQ(member(other, "message").find("permission"), std::string::npos) << other;
    EXPECT_EQ(failed("CheckPrunePermission", g_variant_new("(x)", std::int64_t{999})), "profile not found: 999");
}

TEST_F(SnapshotMethodsTest, PrunePermissionOfAProfileWithoutSnapshotsYet) {
    // A new profile: the server has no group pc1 to read, which is no refusal.
    const auto fresh = seed_profile("Fresh");
    const auto refused = seed_profile("Refused", [](profile::NewProfile& n) {
        n.repository =
            pbs_repository::encode_repository({"bob", "backup-nas", "readonly=" + kReadOnlySecret, "store1"});
    });
    start_daemon();
    EXPECT_EQ(ok("CheckPrunePermission", g_variant_new("(x)", fresh)), R"({"allowed":true})");
    EXPECT_EQ(ok("CheckPrunePermission", g_variant_new("(x)", refused)),
              R"({"allowed":false,"message":"The PBS API user does not have permission to prune this datastore."})");
    EXPECT_EQ(fake().calls_of("prune").size(), 2u);
}

TEST_F(SnapshotMethodsTest, PruneCountsWhatTheKeepRulesDrop) {
    const auto id = seed_profile("Laptop", [](profile::NewProfile& n) {
        n.retention.enabled = true;
        n.retention.keep_last = 1;
        n.retention.keep_daily = 2;
    });
    // Four days, the first with two snapshots half an hour apart.
    add_snapshot(kMay1Snapshots + 2 * 3600, R"(["root.pxar"])");
    add_snapshot(kMay1Snapshots + 2 * 3600 + 1800, R"(["root.pxar"])");
    for (int d = 1; d <= 3; ++d) add_snapshot(kMay1Snapshots + 2 * 3600 + d * kOneDay, R"(["root.pxar"])");
    start_daemon();

    EXPECT_EQ(ok("RunPrune", g_variant_new("(xb)", id, TRUE)),
              R"({"ok":true,"dry_run":true,"removed_count":2,"message":"dry-run: 2 snapshot(s) would be removed"})");
    auto prunes = fake().calls_of("prune");
    ASSERT_EQ(prunes.size(), 1u);
    for (const char* arg : {"host/pc1", "--output-format=json", "--dry-run=true", "--keep-last=1", "--keep-daily=2"}) {
        EXPECT_TRUE(prunes[0].has_arg(arg)) << arg;
    }
    EXPECT_EQ(fake().snapshots("store1").size(), 5u);

    EXPECT_EQ(ok("RunPrune", g_variant_new("(xb)", id, FALSE)),
              R"j({"ok":true,"dry_run":false,"removed_count":2,"message":"removed 2 snapshot(s)"})j");
    prunes = fake().calls_of("prune");
    ASSERT_EQ(prunes.size(), 2u);
    EXPECT_FALSE(prunes[1].has_arg("--dry-run=true"));
    EXPECT_EQ(fake().snapshots("store1").size(), 3u);
    EXPECT_EQ(ok("RunPrune", g_variant_new("(xb)", id, FALSE)),
              R"({"ok":true,"dry_run":false,"removed_count":0,"message":"no snapshots removed"})");

    // The client's refusal is an answer, not an error.
    fake().add_rule(R"({"command":"prune","stderr":["Error: datastore is locked"],"exit":255})");
    EXPECT_EQ(ok("RunPrune", g_variant_new("(xb)", id, TRUE)),
              R"({"ok":false,"dry_run":true,"removed_count":0,"message":"Error: datastore is locked"})");
    EXPECT_TRUE(events().empty());
}

TEST_F(SnapshotMethodsTest, PruneOfPoliciesThatRunNothing) {
    const auto disabled = seed_profile("Disabled");
    const auto no_rule = seed_profile("No rule", [](profile::NewProfile& n) { n.retention.enabled = true; });
    const auto zero = seed_profile("Zero", [](profile::NewProfile& n) {
        n.retention.enabled = true;
        n.retention.keep_last = 3;
        n.retention.keep_weekly = 0;
    });
    start_daemon();
    for (const bool dry_run : {true, false}) {
        const gboolean dry = dry_run ? TRUE : FALSE;
        SCOPED_TRACE(dry ? "dry run" : "real run");
        EXPECT_EQ(ok("RunPrune", g_variant_new("(xb)", disabled, dry)),
                  std::string(R"({"ok":true,"dry_run":)") + (dry ? "true" : "false") +
                      R"(,"removed_count":0,"message":"retention is disabled"})");
        EXPECT_EQ(failed("RunPrune", g_variant_new("(xb)", no_rule, dry)),
                  "pbs command failed: retention is enabled but no keep rule is set (e.g. keep-last or keep-daily)");
        EXPECT_EQ(failed("RunPrune", g_variant_new("(xb)", zero, dry)), "pbs command failed: keep-weekly must be at least 1");
    }
    EXPECT_EQ(failed("RunPrune", g_variant_new("(xb)", std::int64_t{999}, TRUE)), "profile not found: 999");
    EXPECT_TRUE(fake().calls_of("prune").empty());
}

// ---- mounts -------------------------------------------------------------------------------------

TEST_F(SnapshotMethodsTest, MountListUnmountWithEvents) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar","etc.pxar"])");
    start_daemon();
    EXPECT_EQ(ok("ListActiveMounts"), "[]");

    const std::string request = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                                R"(","archive_name":"root.pxar"})";
    const std::string first = ok("MountSnapshot", g_variant_new("(s)", request.c_str()));
    ASSERT_EQ(member(first, "ok"), "true") << first;
    EXPECT_EQ(member(first, "message"), "<none>");
    auto mount = json::parse_value(member(first, "mount"));
    ASSERT_TRUE(mount);
    const std::string mount_id = std::to_string(id) + "|" + kSnapshotPath + "|root.pxar";
    const fs::path point = pbs_mount::mounts_dir() / std::to_string(id) / "host_pc1_2024-05-01T10:00:00Z" / "root";
    EXPECT_EQ(json::to_json(*mount->get("id")), json::to_json(json::Value(mount_id)));
    EXPECT_EQ(json::to_json(*mount->get("profile_name")), "\"Laptop\"");
    EXPECT_EQ(json::to_json(*mount->get("source_label")), "\"root.pxar\"");  // no label: the archive
    EXPECT_EQ(json::to_json(*mount->get("mount_point")), json::to_json(json::Value(point.string())));
    EXPECT_TRUE(fs::exists(mount_mark(point)));
    const auto mounts = fake().calls_of("mount");
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].env.at("PBS_PASSWORD"), kSnapshotsSecret);
    EXPECT_EQ(first.find(kSnapshotsSecret), std::string::npos);

    // The same archive again: the live session, no second client.
    const std::string again = ok("MountSnapshot", g_variant_new("(s)", request.c_str()));
    EXPECT_EQ(again, first);
    EXPECT_EQ(fake().calls_of("mount").size(), 1u);

    EXPECT_EQ(ok("ListActiveMounts"), "[" + member(first, "mount") + "]");

    EXPECT_EQ(ok("UnmountSnapshot", g_variant_new("(s)", mount_id.c_str())), R"({"ok":true})");
    EXPECT_FALSE(fs::exists(mount_mark(point)));
    EXPECT_EQ(ok("ListActiveMounts"), "[]");
    // Ids that name nothing mounted are refused and leave no event: a made-up one, the mount just
    // disconnected, and a well-formed id of an archive never mounted.
    const std::string never = std::to_string(id) + "|" + kSnapshotPath + "|etc.pxar";
    for (const std::string& unknown : {std::string("no mount"), mount_id, never}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(failed("UnmountSnapshot", g_variant_new("(s)", unknown.c_str())),
                  "pbs command failed: mount not found: " + unknown);
    }

    const std::string mounted = "Read-only mount at " + point.string() + " (root.pxar, snapshot " + kSnapshotPath + ")";
    const auto logged = events();
    ASSERT_EQ(logged.size(), 3u);
    const std::vector<std::tuple<std::string, std::string, std::string, std::optional<std::string>>> expected = {
        {"snapshot_mount", "Laptop", "success", mounted},
        {"snapshot_mount", "Laptop", "success", mounted},
        {"snapshot_unmount", "Laptop", "success", "Disconnected mount at " + point.string()},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(logged[i].kind, std::get<0>(expected[i]));
        EXPECT_EQ(logged[i].display_name, std::get<1>(expected[i]));
        EXPECT_EQ(logged[i].status, std::get<2>(expected[i]));
        EXPECT_EQ(logged[i].message, std::get<3>(expected[i]));
    }
}

// Two mounts of one archive at once: the second waits for the first and answers with its mount.
// One client serves it, and the mount stays after a listing has looked for dead sessions.
TEST_F(SnapshotMethodsTest, TwoMountsOfOneArchiveAtOnceLeaveOneMount) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])");
    // The first client is held before it mounts; the readiness wait must outlast that.
    fake().add_rule(R"({"command":"mount","ready_file":"mounting","until_file":"go"})");
    start_daemon({{"CORVANTA_MOUNT_READY_ATTEMPTS", "150"}});
    const std::string request = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                                R"(","archive_name":"root.pxar"})";
    const auto mount = [&request](BusClient& c) {
        return c.call_string("MountSnapshot", g_variant_new("(s)", request.c_str()));
    };
    std::future<std::string> first;
    std::future<std::string> second;
    const ReleaseAtEnd release{fake().state_dir() / "go"};

    first = on_own_connection(bus(), mount);
    ASSERT_TRUE(eventually([&] { return fs::exists(fake().state_dir() / "mounting"); }));
    second = on_own_connection(bus(), mount);
    ASSERT_TRUE(eventually([&] { return daemon_log().find("waiting for the mount under way") != std::string::npos; }))
        << daemon_log();
    Sandbox::write_file(fake().state_dir() / "go", "");

    const std::string one = first.get();
    const std::string two = second.get();
    ASSERT_EQ(member(one, "ok"), "true") << one;
    EXPECT_EQ(two, one);
    const auto clients = fake().calls_of("mount");
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(ok("ListActiveMounts"), "[" + member(one, "mount") + "]");
    const fs::path point = pbs_mount::mounts_dir() / std::to_string(id) / "host_pc1_2024-05-01T10:00:00Z" / "root";
    EXPECT_TRUE(fs::exists(mount_mark(point)));
    EXPECT_EQ(::kill(clients[0].pid, 0), 0) << "the client serving the mount ended";
    const auto logged = events();
    ASSERT_EQ(logged.size(), 2u);
    for (const auto& event : logged) EXPECT_EQ(event.status, "success");

    const std::string mount_id = std::to_string(id) + "|" + kSnapshotPath + "|root.pxar";
    EXPECT_EQ(ok("UnmountSnapshot", g_variant_new("(s)", mount_id.c_str())), R"({"ok":true})");
}

// A mount whose probe hangs (its server stopped answering) holds up the listing that probes it,
// but not the deletion of a profile without mounts.
TEST_F(SnapshotMethodsTest, ASlowMountProbeDoesNotDelayDeletingAnotherProfile) {
    const auto id = seed_profile("Laptop");
    const auto spare = seed_profile("Spare");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])");
    start_daemon();
    const std::string request = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                                R"(","archive_name":"root.pxar"})";
    ASSERT_EQ(member(ok("MountSnapshot", g_variant_new("(s)", request.c_str())), "ok"), "true");
    const fs::path point = pbs_mount::mounts_dir() / std::to_string(id) / "host_pc1_2024-05-01T10:00:00Z" / "root";
    const fs::path slow = point / ".fake-fuse-slow";

    std::future<std::string> listing;
    std::future<CallReply> deletion;
    // Lets the probe answer when the test ends, however it ends, before the calls are waited for.
    struct AnswerAtEnd {
        fs::path file;
        ~AnswerAtEnd() {
            std::error_code ec;
            fs::remove(file, ec);
        }
    } answer_at_end{slow};
    Sandbox::write_file(slow, "");
    tools_.clear_calls();
    listing = on_own_connection(bus(), [](BusClient& c) { return c.call_string("ListActiveMounts"); });
    ASSERT_TRUE(eventually([&] {
        for (const auto& call : tools_.calls()) {
            if (call == "mountpoint -q " + point.string()) return true;
        }
        return false;
    }));
    deletion = on_own_connection(
        bus(), [spare](BusClient& c) { return c.call("DeleteProfile", g_variant_new("(x)", spare)); });
    const bool answered = deletion.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the probe did not hang";
    fs::remove(slow);
    ASSERT_TRUE(answered) << "DeleteProfile waited for another profile's mount probe";
    EXPECT_TRUE(deletion.get().ok());
    EXPECT_NE(listing.get().find(R"("profile_name":"Laptop")"), std::string::npos);
    const std::string mount_id = std::to_string(id) + "|" + kSnapshotPath + "|root.pxar";
    EXPECT_EQ(ok("UnmountSnapshot", g_variant_new("(s)", mount_id.c_str())), R"({"ok":true})");
}

TEST_F(SnapshotMethodsTest, MountsThatFailLeaveTheRightTraces) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])");
    // Probes for 3 s: on a loaded machine the fake client may need more than a second to start and
    // log its call, and the service ends it when the last probe fails.
    start_daemon({{"CORVANTA_MOUNT_READY_ATTEMPTS", "15"}});
    const std::string base = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath + R"(",)";

    // Errors of the call: no event.
    EXPECT_EQ(failed("MountSnapshot", g_variant_new("(s)", R"({"profile_id":1,"snapshot":"x"})")).substr(0, 30),
              "missing field `archive_name` a");
    EXPECT_EQ(
        failed("MountSnapshot",
               g_variant_new(
                   "(s)",
                   (R"({"profile_id":999,"snapshot":")" + kSnapshotPath + R"(","archive_name":"root.pxar"})").c_str())),
        "profile not found: 999");
    // Names that would leave the mounts folder or read as an option never reach a folder or tool.
    for (const std::string archive : {"..", "-o.pxar", "."}) {
        SCOPED_TRACE(archive);
        const std::string message =
            failed("MountSnapshot", g_variant_new("(s)", (base + R"("archive_name":")" + archive + R"("})").c_str()));
        EXPECT_EQ(message.rfind("pbs command failed: invalid snapshot or archive name", 0), 0u) << message;
    }
    EXPECT_TRUE(fake().calls_of("mount").empty());
    EXPECT_TRUE(events().empty());

    // A client that never makes the mount ready: an answer with ok false, and a failed event.
    fake().add_rule(R"({"command":"mount","never_ready":true})");
    const std::string late =
        ok("MountSnapshot", g_variant_new("(s)", (base + R"("archive_name":"root.pxar","source_label":"Home"})").c_str()));
    EXPECT_EQ(late, R"({"ok":false,"message":"Mount did not become ready in time. Check PBS reachability and encryption key."})");
    EXPECT_EQ(ok("ListActiveMounts"), "[]");
    const auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].kind, "snapshot_mount");
    EXPECT_EQ(logged[0].display_name, "Laptop");
    EXPECT_EQ(logged[0].status, "failed");
    EXPECT_EQ(logged[0].message, "Mount did not become ready in time. Check PBS reachability and encryption key.");
    // The client of the failed mount was ended.
    const auto mounts = fake().calls_of("mount");
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_TRUE(eventually([&] { return ::kill(mounts[0].pid, 0) != 0; }));
}

TEST_F(SnapshotMethodsTest, MountWithoutFuseIsAnAnswer) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])");
    fs::remove(fuse_device_);
    start_daemon();
    const std::string request = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                                R"(","archive_name":"root.pxar"})";
    const std::string missing = "FUSE is not available (install fuse3, user must be allowed to use FUSE).";
    EXPECT_EQ(ok("MountSnapshot", g_variant_new("(s)", request.c_str())),
              R"({"ok":false,"message":")" + missing + R"("})");
    const auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].status, "failed");
    EXPECT_EQ(logged[0].message, missing);
    EXPECT_TRUE(fake().calls_of("mount").empty());
}

// A mount the client refuses says why, at once, instead of reading as a time-out.
TEST_F(SnapshotMethodsTest, AFailingMountShowsTheClientsError) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])", R"({"crypt-mode":"encrypt","fingerprint":"ab:cd"})");
    start_daemon({{"CORVANTA_MOUNT_READY_ATTEMPTS", "150"}});
    const std::string request = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                                R"(","archive_name":"root.pxar"})";
    EXPECT_EQ(ok("MountSnapshot", g_variant_new("(s)", request.c_str())),
              R"({"ok":false,"message":"Mount failed: missing key - manifest was created with key ab:cd"})");
    const auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "Mount failed: missing key - manifest was created with key ab:cd");
    EXPECT_EQ(ok("ListActiveMounts"), "[]");
}

// A profile without a key, for a user whose backup client has a default key: browsing and mounting
// run with that key out of the client's sight, so it never asks for the key's password.
TEST_F(SnapshotMethodsTest, AProfileWithoutAKeyBrowsesAndMountsBesideADefaultKey) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])", R"({"entries":{"root.pxar":[{"path":"etc","type":"d"}]}})");
    fs::create_directories(sandbox().config_home() / "proxmox-backup");
    FakePbs::make_key(sandbox().config_home() / "proxmox-backup" / "encryption-key.json", "default-secret");
    start_daemon({{"CORVANTA_MOUNT_READY_ATTEMPTS", "150"}});
    const std::string request = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                                R"(","archive_name":"root.pxar"})";
    EXPECT_NE(list_catalog(request).find(R"("name":"etc")"), std::string::npos);
    const std::string mounted = ok("MountSnapshot", g_variant_new("(s)", request.c_str()));
    EXPECT_EQ(member(mounted, "ok"), "true") << mounted;
    const std::string mount_id = std::to_string(id) + "|" + kSnapshotPath + "|root.pxar";
    EXPECT_EQ(ok("UnmountSnapshot", g_variant_new("(s)", mount_id.c_str())), R"({"ok":true})");
}

// A server with the self-signed certificate it comes with, not pinned in the profile: browsing and
// mounting go by the client's list of accepted servers as it stands before each run, as backups do.
// Accepted, the profile browses and mounts; a renewed certificate accepted again is taken at the
// next run; taken out of the list, the server is refused as the client refuses it.
TEST_F(SnapshotMethodsTest, AnAcceptedUnpinnedSelfSignedServerBrowsesAndMounts) {
    const auto id = seed_profile("Laptop");
    for (std::int64_t day = 0; day < 3; ++day) {
        add_snapshot(kMay1Snapshots + day * kOneDay, R"(["root.pxar"])",
                     R"({"entries":{"root.pxar":[{"path":"etc","type":"d"}]}})");
    }
    const std::string first = "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9";
    const std::string renewed = "f9:e8:d7:c6:b5:a4:93:82:71:60:5f:4e:3d:2c:1b:0a";
    fake().set_server_member("fingerprint", "\"" + first + "\"");
    const fs::path list = sandbox().config_home() / "proxmox-backup" / "fingerprints";
    Sandbox::write_file(list, "backup-nas " + first + "\n");
    FakePbs::make_key(list.parent_path() / "encryption-key.json", "default-secret");
    start_daemon({{"CORVANTA_MOUNT_READY_ATTEMPTS", "150"}});
    auto request = [&](std::int64_t day) {
        const std::string snapshot =
            day == 0 ? kSnapshotPath : "host/pc1/2024-05-0" + std::to_string(1 + day) + "T10:00:00Z";
        return R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + snapshot +
               R"(","archive_name":"root.pxar"})";
    };

    EXPECT_NE(list_catalog(request(0)).find(R"("name":"etc")"), std::string::npos);
    const std::string mounted = ok("MountSnapshot", g_variant_new("(s)", request(0).c_str()));
    EXPECT_EQ(member(mounted, "ok"), "true") << mounted;
    const std::string mount_id = std::to_string(id) + "|" + kSnapshotPath + "|root.pxar";
    EXPECT_EQ(ok("UnmountSnapshot", g_variant_new("(s)", mount_id.c_str())), R"({"ok":true})");

    // The server's certificate renewed and accepted again at a terminal.
    fake().set_server_member("fingerprint", "\"" + renewed + "\"");
    Sandbox::write_file(list, "backup-nas " + renewed + "\n");
    EXPECT_NE(list_catalog(request(1)).find(R"("name":"etc")"), std::string::npos);

    // Taken out of the list: the client refuses the server again.
    fs::remove(list);
    CallReply refused = client().call("ListCatalog", g_variant_new("(s)", request(2).c_str()));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error_message.find("client error (Connect)"), std::string::npos) << refused.error_message;
    const std::string not_mounted = ok("MountSnapshot", g_variant_new("(s)", request(2).c_str()));
    // The client's own last line, as for any refused mount.
    EXPECT_EQ(not_mounted, R"j({"ok":false,"message":"Mount failed: client error (Connect)"})j");
    for (const auto& call : fake().calls()) EXPECT_EQ(call.env.count("PBS_FINGERPRINT"), 0u) << call.command();
}

// The client mounts through libfuse3, which runs fusermount3 only. With FUSE 2's fusermount alone
// (the old "fuse" package) the mount is refused before the client starts, naming what to install;
// once fusermount3 is there, the same mount goes through. The service's PATH holds the stand-ins,
// "which" and the few programs the stand-ins use, and nothing of the system's own FUSE tools.
TEST_F(SnapshotMethodsTest, AMountNeedsFusermount3) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])");
    const fs::path lookup = sandbox().root() / "lookup";
    fs::create_directories(lookup);
    for (const char* program : {"which", "basename", "rm", "sleep", "tr"}) {
        const auto found = paths::find_executable(program);
        ASSERT_TRUE(found) << program;
        fs::create_symlink(*found, lookup / program);
    }
    fs::remove(sandbox().bin() / "fusermount3");
    start_daemon({{"PATH", sandbox().bin().string() + ":" + (fakes_dir() / "bin").string() + ":" + lookup.string()}});
    const std::string request = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                                R"(","archive_name":"root.pxar"})";
    EXPECT_EQ(ok("MountSnapshot", g_variant_new("(s)", request.c_str())),
              R"({"ok":false,"message":"Mounting needs the program fusermount3: install the package fuse3."})");
    EXPECT_TRUE(fake().calls_of("mount").empty());

    fs::create_symlink(fakes_dir() / "shims" / "mount-tools", sandbox().bin() / "fusermount3");
    const std::string mounted = ok("MountSnapshot", g_variant_new("(s)", request.c_str()));
    EXPECT_EQ(member(mounted, "ok"), "true") << mounted;
    const std::string mount_id = std::to_string(id) + "|" + kSnapshotPath + "|root.pxar";
    EXPECT_EQ(ok("UnmountSnapshot", g_variant_new("(s)", mount_id.c_str())), R"({"ok":true})");
}

// A mount that does not come off stops the reset before anything is deleted; the manager forgets
// it all the same, so the next reset goes through and leaves an empty database.
TEST_F(SnapshotMethodsTest, ResetStopsAtAMountThatStays) {
    const auto id = seed_profile("Laptop");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])");
    start_daemon();
    const std::string request = R"({"profile_id":)" + std::to_string(id) + R"(,"snapshot":")" + kSnapshotPath +
                                R"(","archive_name":"root.pxar"})";
    ASSERT_EQ(member(ok("MountSnapshot", g_variant_new("(s)", request.c_str())), "ok"), "true");
    const fs::path point = pbs_mount::mounts_dir() / std::to_string(id) / "host_pc1_2024-05-01T10:00:00Z" / "root";
    std::ofstream(point / ".fake-fuse-stuck").put('\n');

    const std::string refused = failed("ResetAllData");
    EXPECT_EQ(refused, "pbs command failed: Not all mounts could be disconnected: The mount at " + point.string() +
                           " could not be disconnected (is a program still using it?). umount: failed to unmount " +
                           point.string() + ": Device or resource busy");
    EXPECT_NE(ok("ListProfiles").find(R"("name":"Laptop")"), std::string::npos);
    EXPECT_TRUE(fs::exists(paths::data_dir() / "corvanta.db"));
    EXPECT_EQ(ok("ListActiveMounts"), "[]");

    CallReply again = client().call("ResetAllData");
    ASSERT_TRUE(again.ok()) << again.error_message;
    EXPECT_EQ(ok("ListProfiles"), "[]");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(fs::exists(paths::data_dir() / "corvanta.db"));
    EXPECT_TRUE(fs::is_directory(paths::config_dir()));
    EXPECT_NE(read_file(daemon().log_file()).find("all local Corvanta data was reset"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::testing
