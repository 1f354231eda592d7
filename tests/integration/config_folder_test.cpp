// The service and its configuration folder, where the vault keeps the profiles' token secrets: a
// profile update the full disk refuses changes nothing, and a token change that cannot be settled
// for want of room hides no profile. The faults are real: the folder is a small tmpfs of the
// test's own.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "tests/integration/backup_fixture.hpp"
#include "tests/support/small_disk.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using profile::BackupProfile;
using profile::RunStatus;
using vault::SecretKind;

// A made-up token secret in UUID notation, for the token a change brings in.
constexpr const char* kConfigFolderNewSecret = "5b8e2c1d-7f4a-4e3b-9c6d-1a2b3c4d5e6f";

class ConfigFolderTest : public BackupMethodsTest {
protected:
    // The configuration folder on a small disk of the test's own; false (and the test skipped)
    // where mounting is not allowed.
    bool config_folder_on_a_small_disk() {
        disk_.emplace(sandbox().root() / "config-disk", std::size_t{1} << 20);
        if (!disk_->ready()) return false;
        sandbox().env().set("XDG_CONFIG_HOME", disk_->backing().string());
        // Nothing else of the service writes there meanwhile (the health monitor keeps its state
        // beside the settings), so the room left is the update's.
        change_settings([](app_settings::AppSettings& s) { s.notifications.enabled = false; });
        return true;
    }
    SmallDisk& disk() { return *disk_; }
    std::string repository_with(const std::string& token) {
        return pbs_repository::encode_repository(
            parts("alice", fmt::format("127.0.0.1:{}", server_->port()), token, "store1"));
    }
    BackupProfile profile_reply(const CallReply& r) {
        EXPECT_TRUE(r.ok()) << r.error_message;
        if (!r.ok()) return {};
        const gchar* text = nullptr;
        g_variant_get(r.body.get(), "(&s)", &text);
        auto parsed = json::from_json<BackupProfile>(text);
        EXPECT_TRUE(parsed) << text;
        return parsed ? *parsed : BackupProfile{};
    }
    BackupProfile get(std::int64_t id) { return profile_reply(client().call("GetProfile", g_variant_new("(x)", id))); }
    // The names ListProfiles answers, or the error.
    std::vector<std::string> listed_names() {
        const CallReply r = client().call("ListProfiles");
        EXPECT_TRUE(r.ok()) << r.error_message;
        if (!r.ok()) return {r.error_message};
        const gchar* text = nullptr;
        g_variant_get(r.body.get(), "(&s)", &text);
        auto parsed = json::from_json<std::vector<BackupProfile>>(text);
        EXPECT_TRUE(parsed) << text;
        std::vector<std::string> names;
        if (parsed) {
            for (const auto& p : *parsed) names.push_back(p.name);
        }
        return names;
    }
    // The secret the backup client was handed at its last backup.
    std::string last_backup_secret() const {
        std::string secret;
        for (const auto& call : fake().calls()) {
            if (call.command() != "backup") continue;
            const auto it = call.env.find("PBS_PASSWORD");
            secret = it == call.env.end() ? std::string() : it->second;
        }
        return secret;
    }
    static bool pending_entry_exists(std::int64_t id) {
        return fs::exists(vault::entry_path(SecretKind::PendingProfileToken, id));
    }
    // The database claims the vault's entries named by profile id, as one an earlier release
    // tidied with does (its identity named in the vault's note).
    static void claim_entries_by_id() {
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        ASSERT_TRUE(db->connection().execute_batch("INSERT INTO database_identity (id) VALUES ('earlier-db')"));
        ASSERT_TRUE(vault::set_profile_entries_owner("earlier-db"));
    }

private:
    std::optional<SmallDisk> disk_;
};

// With no room for an entry file in the configuration folder, an update that brings a new name, a
// new folder and a new token with its secret is refused: its entry does not fit. The refusal has changed nothing,
// neither meanwhile nor once there is room: the profile keeps its name, folders and token, the list answers all along,
// and the next backup hands the client the secret it had.
TEST_F(ConfigFolderTest, AnUpdateTheFullDiskRefusesChangesNothing) {
    if (!config_folder_on_a_small_disk()) {
        GTEST_SKIP() << "no full disk without the right to mount: " << disk().why_not();
    }
    const auto id = seed_profile("Laptop");
    const auto other = seed_profile("Desk", {}, {}, "pc2");
    fake().add_credential("alice@pbs!renamed", kConfigFolderNewSecret);
    start_daemon();
    const BackupProfile before = get(id);
    ASSERT_EQ(before.name, "Laptop");

    const std::size_t entries = vault::count_secret_entries();
    ASSERT_TRUE(disk().fill());
    profile::NewProfile change = before.to_new_profile();
    change.name = "Renamed";
    change.paths.push_back((sandbox().home() / "not-there").string());
    change.repository = repository_with(std::string("renamed=") + kConfigFolderNewSecret);
    const CallReply refused =
        client().call("UpdateProfile", g_variant_new("(xs)", gint64{id}, json::to_json(change).c_str()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_message, "Nothing was changed: the secret store " + vault::folder_path().string() +
                                         " could not be written (the disk has no space left).");
    EXPECT_EQ(refused.error_message.find(kConfigFolderNewSecret), std::string::npos);
    EXPECT_EQ(vault::count_secret_entries(), entries);

    // Meanwhile, on the full disk.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Desk", "Laptop"})) << daemon_log();
    const BackupProfile meanwhile = get(id);
    EXPECT_EQ(meanwhile.name, "Laptop");
    EXPECT_EQ(meanwhile.paths, before.paths);
    EXPECT_EQ(meanwhile.repository, before.repository);

    disk().free_up();
    const BackupProfile after = get(id);
    EXPECT_EQ(after.name, "Laptop");
    EXPECT_EQ(after.paths, before.paths);
    EXPECT_EQ(after.repository, before.repository);
    EXPECT_TRUE(after.api_token_configured);
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Desk", "Laptop"}));
    EXPECT_EQ(run_backup(id), started_json(1));
    EXPECT_EQ(final_run(id).status, RunStatus::Success) << daemon_log();
    EXPECT_EQ(last_backup_secret(), kSecret);
    EXPECT_EQ(db::load_stored_api_token(id).value_or(""), kSecret);
    EXPECT_EQ(vault::count_secret_entries(), entries);
    EXPECT_EQ(get(other).name, "Desk");
    EXPECT_EQ(daemon_log().find(kConfigFolderNewSecret), std::string::npos);
}

// A token change of an earlier release that reached the row but not the vault's token entry (a
// stop between the two), on a database that claims the vault's entries named by id: while there is
// no room to take it on, the list still answers with every profile and nothing is lost; the first
// start with room takes it on, and the profile backs up with the secret that goes with the token
// its row names.
TEST_F(ConfigFolderTest, AnEarlierReleasesChangeThatCannotBeTakenOnHidesNoProfile) {
    if (!config_folder_on_a_small_disk()) {
        GTEST_SKIP() << "no full disk without the right to mount: " << disk().why_not();
    }
    const auto id = seed_profile("Laptop");
    seed_profile("Desk", {}, {}, "pc2");
    fake().add_credential("alice@pbs!renamed", kConfigFolderNewSecret);
    // What the earlier release left: the row names the new token and version, the pending entry
    // holds its secret, the token entry by id the old one; the row has no reference yet.
    const std::string row_text = pbs_repository::encode_repository(
        parts("alice@pbs", "127.0.0.1:" + std::to_string(server_->port()), "renamed", "store1"));
    claim_entries_by_id();
    ASSERT_TRUE(vault::vault_store(SecretKind::ProfileToken, id, kSecret));
    ASSERT_TRUE(
        vault::vault_store(SecretKind::PendingProfileToken, id, "#v7\n" + row_text + "\n" + kConfigFolderNewSecret));
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        ASSERT_TRUE(db->connection().execute_batch(
            fmt::format("UPDATE profiles SET repository = '{}', token_version = 'v7', secret_ref = NULL WHERE id = {}",
                        row_text, id)));
    }
    ASSERT_TRUE(disk().fill());
    start_daemon();
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Desk", "Laptop"})) << daemon_log();
    EXPECT_EQ(get(id).name, "Laptop");
    EXPECT_TRUE(pending_entry_exists(id));
    stop_daemon();

    disk().free_up();
    start_daemon();
    EXPECT_EQ(run_backup(id), started_json(1));
    EXPECT_EQ(final_run(id).status, RunStatus::Success) << daemon_log();
    EXPECT_EQ(last_backup_secret(), kConfigFolderNewSecret);
    EXPECT_EQ(db::load_stored_api_token(id).value_or(""), kConfigFolderNewSecret);
    EXPECT_TRUE(eventually([&] { return !pending_entry_exists(id); }));
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"Desk", "Laptop"}));
    EXPECT_EQ(daemon_log().find(kConfigFolderNewSecret), std::string::npos);
}

}  // namespace
}  // namespace corvanta::testing
