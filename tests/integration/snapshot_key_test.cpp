// The key a catalog, restore or mount request opens a snapshot with, when the request names the
// snapshot's key fingerprint: through the real service on a private bus, with the fake backup
// client, which refuses any key but the one a snapshot was encrypted with.
#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json_value.hpp"
#include "core/base/paths.hpp"
#include "core/client/encryption.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/support/fake_pbs.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

const std::string kKeyChoiceSecret = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr std::int64_t kFirstSnapshotTime = 1714557600;  // 2024-05-01T10:00:00Z
const std::string kOtherKeySnapshot = "host/pc1/2024-05-01T10:00:00Z";
const std::string kUnreadKeySnapshot = "host/pc1/2024-05-02T10:00:00Z";
// The stored keys: the profile's own, another one, and one whose fingerprint was never read.
constexpr std::int64_t kProfileKey = 4;
constexpr std::int64_t kOtherKey = 6;
constexpr std::int64_t kUnreadKey = 7;

// A fingerprint as the client writes it: 32 pairs of `pair`, joined by colons.
std::string fingerprint_of(const std::string& pair) {
    std::string out;
    for (int i = 0; i < 32; ++i) out += (i == 0 ? "" : ":") + pair;
    return out;
}

class SnapshotKeyTest : public DaemonTest {
protected:
    SnapshotKeyTest() : DaemonTest({.fake_client = true}) {}
    void SetUp() override {
        DaemonTest::SetUp();
        fake().add_datastore("store1");
        fake().set_server_member("host", R"("backup-nas")");
        fake().add_credential("alice@pbs!nightly", kKeyChoiceSecret);
        tools_.install(sandbox());
        fuse_device_ = Sandbox::write_file(sandbox().root() / "fuse-device", "");
        seed_key(kProfileKey, "Laptop key", fingerprint_of("aa"), true);
        seed_key(kOtherKey, "Desk key", fingerprint_of("bb"), true);
        seed_key(kUnreadKey, "Old key", fingerprint_of("cd"), false);
        // The server writes fingerprints its own way: upper case here.
        add_encrypted_snapshot(kFirstSnapshotTime, fingerprint_of("BB"));
        add_encrypted_snapshot(kFirstSnapshotTime + 86400, fingerprint_of("cd"));
        profile_id_ = seed_profile();
    }
    std::vector<process::EnvChange> extra_env() override { return {{"CORVANTA_FUSE_DEVICE", fuse_device_.string()}}; }

    // A key file the fake opens with any password, its password in the vault and its record; the
    // record's fingerprint only when `recorded`.
    static void seed_key(std::int64_t id, const std::string& name, const std::string& fingerprint, bool recorded) {
        ASSERT_TRUE(vault::vault_store(vault::SecretKind::EncryptionPassword, id, "pw").has_value());
        const fs::path file =
            Sandbox::write_file(paths::data_dir() / "encryption-keys" / (std::to_string(id) + ".json"),
                                R"({"kdf":null,"fingerprint":")" + fingerprint + R"("})");
        const std::string column = recorded ? "'" + encryption::normalize_fingerprint(fingerprint) + "'" : "NULL";
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->connection().execute_batch(
            fmt::format("INSERT INTO encryption_keys (id, name, key_file, created_at, fingerprint) VALUES ({}, '{}', "
                        "'{}', '2024-05-01T10:00:00+00:00', {})",
                        id, name, file.string(), column)));
    }
    void add_encrypted_snapshot(std::int64_t time, const std::string& fingerprint) {
        fake().add_snapshot("store1", fmt::format(R"({{"backup-id":"pc1","backup-time":{},"archives":["root.pxar"],)"
                                                  R"("crypt-mode":"encrypt","fingerprint":"{}",)"
                                                  R"("entries":{{"root.pxar":[{{"path":"notes.txt","type":"f"}}]}}}})",
                                                  time, fingerprint));
    }
    // A profile of backup id "pc1" whose own key is kProfileKey.
    static std::int64_t seed_profile() {
        auto db = db::Database::open();
        EXPECT_TRUE(db);
        profile::NewProfile n;
        n.name = "Laptop";
        n.enabled = true;
        n.repository =
            pbs_repository::encode_repository({"alice", "backup-nas", "nightly=" + kKeyChoiceSecret, "store1"});
        n.backup_id = "pc1";
        n.paths = {"/home/alice"};
        n.encryption_key_id = kProfileKey;
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << stored.error().display();
        return stored ? stored->id : 0;
    }

    // The start of a request for root.pxar of `snapshot`, without its closing brace.
    std::string request(const std::string& snapshot) const {
        return fmt::format(R"({{"profile_id":{},"snapshot":"{}","archive_name":"root.pxar")", profile_id_, snapshot);
    }
    CallReply call(const char* member, const std::string& json) {
        return client().call(member, g_variant_new("(s)", json.c_str()));
    }
    // The string a call answered; empty for a failed call.
    static std::string text_of(const CallReply& reply) {
        if (!reply.ok()) return {};
        const gchar* s = nullptr;
        g_variant_get(reply.body.get(), "(&s)", &s);
        return s;
    }
    static std::string keyfile(std::int64_t key) {
        return "--keyfile=" + (paths::data_dir() / "encryption-keys" / (std::to_string(key) + ".json")).string();
    }
    // The key file the last call of `command` was given: its key id, or -1 when none of the three.
    std::int64_t last_key(const char* command) const {
        const auto calls = fake().calls_of(command);
        if (calls.empty()) return -1;
        for (const std::int64_t key : {kProfileKey, kOtherKey, kUnreadKey}) {
            if (calls.back().has_arg(keyfile(key))) return key;
        }
        return -1;
    }

    MountToolShims tools_;
    fs::path fuse_device_;
    std::int64_t profile_id_ = 0;
};

// Browsing goes by the fingerprint alone, as the Restore page asks before (or without) the key
// list: the stored key it matches, however the server writes it; a key id given beside it wins;
// without a matching key, the profile's own key is tried, as without a fingerprint.
TEST_F(SnapshotKeyTest, TheFingerprintChoosesTheStoredKeyOfTheSnapshot) {
    start_daemon();
    struct Case {
        const char* what;
        std::string snapshot;
        std::string extra;
        std::int64_t key;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"fingerprint of another stored key", kOtherKeySnapshot,
         R"(,"snapshot_fingerprint":")" + fingerprint_of("BB") + "\"", kOtherKey, true},
        {"the same, written without separators", kOtherKeySnapshot,
         R"(,"snapshot_fingerprint":")" + encryption::normalize_fingerprint(fingerprint_of("bb")) + "\"", kOtherKey,
         true},
        {"a key whose fingerprint was not read yet", kUnreadKeySnapshot,
         R"(,"snapshot_fingerprint":")" + fingerprint_of("CD") + "\"", kUnreadKey, true},
        {"an explicit key id wins", kOtherKeySnapshot,
         R"(,"encryption_key_id":4,"snapshot_fingerprint":")" + fingerprint_of("bb") + "\"", kProfileKey, false},
        {"no stored key matches", kOtherKeySnapshot, R"(,"snapshot_fingerprint":")" + fingerprint_of("ee") + "\"",
         kProfileKey, false},
        {"no fingerprint", kOtherKeySnapshot, "", kProfileKey, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh dump each time: the cache would answer a repeated snapshot and key.
        const CallReply reply = call("ListCatalog", request(c.snapshot) + c.extra + R"(,"force_refresh":true})");
        EXPECT_EQ(reply.ok(), c.opens) << reply.error_message;
        if (reply.ok()) {
            EXPECT_NE(text_of(reply).find(R"("name":"notes.txt")"), std::string::npos) << text_of(reply);
        } else {
            EXPECT_NE(reply.error_message.find("wrong key"), std::string::npos) << reply.error_message;
        }
        EXPECT_EQ(last_key("catalog dump"), c.key);
    }
    // The fingerprint read on the way is kept with its key.
    auto db = db::Database::open();
    ASSERT_TRUE(db);
    auto unread = db->encryption_key_record(kUnreadKey);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->fingerprint, encryption::normalize_fingerprint(fingerprint_of("cd")));
}

// A restore and a mount asked by fingerprint alone use the snapshot's key from the conflict check
// through the client run.
TEST_F(SnapshotKeyTest, RestoreAndMountByFingerprintUseTheSnapshotsKey) {
    start_daemon({{"CORVANTA_MOUNT_READY_ATTEMPTS", "150"}});
    const std::string by_fingerprint = R"(,"snapshot_fingerprint":")" + fingerprint_of("BB") + "\"";
    const fs::path target = sandbox().root() / "restored";
    const CallReply restore =
        call("RestoreArchive", request(kOtherKeySnapshot) + R"(,"target_dir":")" + target.string() +
                                   R"(","overwrite":false)" + by_fingerprint + "}");
    ASSERT_TRUE(restore.ok()) << restore.error_message;
    EXPECT_EQ(text_of(restore), R"({"started":true,"ok":true,"message":"Restore started in the background."})");
    EXPECT_EQ(last_key("catalog dump"), kOtherKey);
    ASSERT_TRUE(eventually([&] { return fs::exists(target / "notes.txt"); }));
    EXPECT_EQ(last_key("restore"), kOtherKey);

    const CallReply mount = call("MountSnapshot", request(kOtherKeySnapshot) + by_fingerprint + "}");
    ASSERT_TRUE(mount.ok()) << mount.error_message;
    EXPECT_NE(text_of(mount).find(R"("ok":true)"), std::string::npos) << text_of(mount);
    EXPECT_EQ(last_key("mount"), kOtherKey);
    const std::string mount_id = std::to_string(profile_id_) + "|" + kOtherKeySnapshot + "|root.pxar";
    EXPECT_TRUE(call("UnmountSnapshot", mount_id).ok());
}

// A fingerprint is the caller's text: one of another form is refused with a sentence before any
// client runs, whichever request carries it.
TEST_F(SnapshotKeyTest, AFingerprintOfAnotherFormIsRefusedBeforeAnyClientRuns) {
    start_daemon();
    const std::string refusal =
        "The snapshot's key fingerprint is not valid: it may hold only hexadecimal digits and colons, at most 128 "
        "characters.";
    const std::string target = (sandbox().root() / "restored").string();
    const std::size_t calls_before = fake().calls().size();
    const std::vector<std::string> texts = {
        "", ":::", "bb bb", "--keyfile=/tmp/x", "bb;touch /tmp/x", "bb\\nbb", std::string(129, 'b'),
    };
    const std::vector<std::pair<const char*, std::string>> methods = {
        {"ListCatalog", ""},
        {"RestoreArchive", R"(,"target_dir":")" + target + R"(","overwrite":true)"},
        {"MountSnapshot", ""},
    };
    for (const auto& text : texts) {
        for (const auto& [method, rest] : methods) {
            SCOPED_TRACE(std::string(method) + " " + text);
            json::Value value(text);
            const CallReply reply =
                call(method, request(kOtherKeySnapshot) + rest + R"(,"encryption_key_id":6,"snapshot_fingerprint":)" +
                                 json::to_json(value) + "}");
            EXPECT_FALSE(reply.ok());
            EXPECT_EQ(reply.error_message, refusal);
        }
    }
    EXPECT_EQ(fake().calls().size(), calls_before);
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace corvanta::testing
