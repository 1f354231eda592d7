// The profile methods through the real service on a private bus: what clients send, what they get
// back, what rests on disk, and what deleting a profile takes with it.
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/paths.hpp"
#include "core/base/time.hpp"
#include "core/client/pbs/client_env.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "daemon/bus/names.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/support/db_count.hpp"
#include "tests/support/open_watch.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/undeletable.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using profile::BackupProfile;
using profile::NewProfile;

// The vault file of the profile's secret, through the reference its row names (an empty path
// when it names none).
fs::path profiles_secret_file(std::int64_t id) {
    auto db = db::Database::open();
    EXPECT_TRUE(db);
    auto ref = db ? db->secret_ref_of(id) : Result<std::optional<std::string>>(std::nullopt);
    return ref && *ref ? vault::secret_path(**ref) : fs::path();
}

// A made-up 36-character token secret in UUID notation.
const std::string kProfilesSecret = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
const std::string kProfilesOtherSecret = "3e9a6b0c-1d2f-4a7e-9b8c-5d4f3e2a1b0c";
constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";

std::string repo(const std::string& token) {
    return pbs_repository::encode_repository({"alice@pbs", "backup-nas", token, "store1"});
}

NewProfile new_profile(const std::string& name, const std::string& repository = repo("nightly")) {
    NewProfile n;
    n.name = name;
    n.enabled = true;
    n.repository = repository;
    n.backup_id = "laptop";
    n.paths = {"/home/alice/Documents"};
    n.excludes = {"*.tmp"};
    n.schedule.type = profile::ScheduleType::Daily;
    n.schedule.time = "21:00";
    return n;
}

NewProfile host_run(NewProfile n) {
    n.conditions.execution_context = profile::ExecutionContext::HostCli;
    return n;
}

// Every regular file below `dir` whose bytes contain `needle`.
std::vector<fs::path> files_containing(const fs::path& dir, const std::string& needle) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        if (read_file(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
    }
    return found;
}

class ProfilesTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        sandbox().env().unset("CORVANTA_FAKE_SYSTEMCTL_EXIT");
        sandbox().env().unset("CORVANTA_FAKE_SYSTEMCTL_STDERR");
        sandbox().env().set("HOSTNAME", "test-host");
        start_daemon();
    }

    // The reply of a method that answers one string, or the error.
    CallReply call(const char* member, GVariant* args = nullptr) { return client().call(member, args); }
    static std::string text_of(const CallReply& r) {
        const gchar* s = nullptr;
        g_variant_get(r.body.get(), "(&s)", &s);
        return s;
    }
    BackupProfile profile_of(const CallReply& r) {
        EXPECT_TRUE(r.ok()) << r.error_message;
        if (!r.ok()) return {};
        auto parsed = json::from_json<BackupProfile>(text_of(r));
        EXPECT_TRUE(parsed) << text_of(r);
        return parsed ? *parsed : BackupProfile{};
    }
    BackupProfile create(const NewProfile& n) {
        return profile_of(call("CreateProfile", g_variant_new("(s)", json::to_json(n).c_str())));
    }
    CallReply create_raw(const std::string& json) { return call("CreateProfile", g_variant_new("(s)", json.c_str())); }
    CallReply clone(std::int64_t id, const char* name) { return call("CloneProfile", g_variant_new("(xs)", id, name)); }
    std::vector<BackupProfile> list() {
        CallReply r = call("ListProfiles");
        EXPECT_TRUE(r.ok()) << r.error_message;
        if (!r.ok()) return {};
        auto parsed = json::from_json<std::vector<BackupProfile>>(text_of(r));
        EXPECT_TRUE(parsed) << text_of(r);
        return parsed ? *parsed : std::vector<BackupProfile>{};
    }
    std::vector<std::string> systemctl_calls() const { return lines_of(read_file(fake_log_dir() / "systemctl.log")); }
    fs::path user_units() { return sandbox().config_home() / "systemd" / "user"; }
    fs::path system_units() { return sandbox().root() / "system-units"; }
    static void install_units(const fs::path& dir, const std::string& stem) {
        Sandbox::write_file(dir / (stem + ".service"), "[Service]\n");
        Sandbox::write_file(dir / (stem + ".timer"), "[Timer]\n");
    }
    static std::int64_t count_rows(db::Database& db, const std::string& table, std::int64_t profile_id) {
        return query_count(db, fmt::format("SELECT COUNT(*) FROM {} WHERE profile_id = {}", table, profile_id));
    }
};

TEST_F(ProfilesTest, TokenSecretNeverLeavesTheService) {
    const BackupProfile created = create(new_profile("Home", repo("nightly=" + kProfilesSecret)));
    ASSERT_GT(created.id, 0);
    EXPECT_TRUE(created.api_token_configured);
    EXPECT_EQ(created.repository, repo("nightly"));
    // The secret went into the profile's vault entry.
    EXPECT_EQ(db::load_stored_api_token(created.id).value_or(""), kProfilesSecret);

    const CallReply got = call("GetProfile", g_variant_new("(x)", created.id));
    ASSERT_TRUE(got.ok()) << got.error_message;
    EXPECT_EQ(text_of(got).find(kProfilesSecret), std::string::npos);
    EXPECT_NE(text_of(got).find("\"api_token_configured\":true"), std::string::npos) << text_of(got);
    EXPECT_EQ(profile_of(got).repository, repo("nightly"));

    const CallReply listed = call("ListProfiles");
    ASSERT_TRUE(listed.ok()) << listed.error_message;
    EXPECT_EQ(text_of(listed).find(kProfilesSecret), std::string::npos);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_TRUE(list()[0].api_token_configured);

    // An edit that sends the token name without the secret keeps the stored one; an empty token
    // field keeps the token name as well.
    NewProfile edit = new_profile("Home renamed", repo("nightly"));
    const BackupProfile updated =
        profile_of(call("UpdateProfile", g_variant_new("(xs)", created.id, json::to_json(edit).c_str())));
    EXPECT_TRUE(updated.api_token_configured);
    EXPECT_EQ(updated.name, "Home renamed");
    edit.repository = repo("");
    const BackupProfile blank_token =
        profile_of(call("UpdateProfile", g_variant_new("(xs)", created.id, json::to_json(edit).c_str())));
    EXPECT_TRUE(blank_token.api_token_configured);
    EXPECT_EQ(blank_token.repository, repo("nightly"));
    EXPECT_EQ(db::load_stored_api_token(created.id).value_or(""), kProfilesSecret);

    // A copy gets the secret in its own vault entry, and says so without showing it.
    const CallReply copy = clone(created.id, "");
    ASSERT_TRUE(copy.ok()) << copy.error_message;
    EXPECT_EQ(text_of(copy).find(kProfilesSecret), std::string::npos);
    const BackupProfile copied = profile_of(copy);
    EXPECT_TRUE(copied.api_token_configured);
    EXPECT_EQ(db::load_stored_api_token(copied.id).value_or(""), kProfilesSecret);

    const CallReply enabled = call("SetProfileEnabled", g_variant_new("(xb)", created.id, FALSE));
    ASSERT_TRUE(enabled.ok()) << enabled.error_message;
    EXPECT_EQ(text_of(enabled).find(kProfilesSecret), std::string::npos);

    // The client's per-profile file, made from the profile as the backup run loads it (with its
    // secret), names the repository but not the secret.
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        auto loaded = db->get_profile(created.id);
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_NE(loaded->repository.find(kProfilesSecret), std::string::npos);
        ASSERT_TRUE(pbs::write_profile_config(*loaded));
        const fs::path written = paths::runtime_profile_config_dir(created.id) / "backup-client.json";
        ASSERT_TRUE(fs::exists(written));
        EXPECT_NE(read_file(written).find("backup-nas"), std::string::npos);
    }

    // Nothing on disk holds the secret in clear: not the database, the settings, a backup-client.json
    // of any profile, nor the service's log.
    EXPECT_EQ(files_containing(sandbox().root(), kProfilesSecret), std::vector<fs::path>{});
    EXPECT_EQ(daemon_log().find(kProfilesSecret), std::string::npos);
}

// The Profiles and Restore pages list the profiles at every visit: the answer comes from the
// database and the vault's index, and no secret file is opened for it. Every entry is made
// unreadable first, so an answer that still needed one would fail or change, and every opening of
// a file in the vault is watched.
TEST_F(ProfilesTest, ListingProfilesOpensNoSecretFile) {
    const BackupProfile home = create(new_profile("Home", repo("nightly=" + kProfilesSecret)));
    const BackupProfile plain = create(new_profile("Plain", repo("")));
    const BackupProfile gone = create(new_profile("Gone", repo("weekly=" + kProfilesSecret)));
    const BackupProfile odd = create(new_profile("Odd", repo("nightly=" + kProfilesSecret)));
    ASSERT_TRUE(home.id > 0 && plain.id > 0 && gone.id > 0 && odd.id > 0);
    ASSERT_TRUE(fs::remove(profiles_secret_file(gone.id)));
    {
        // A row an older version wrote, which the answer passes on as stored.
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        auto stmt = db->connection().prepare("UPDATE profiles SET repository = 'backup-nas' WHERE id = ?1");
        ASSERT_TRUE(stmt && stmt->bind(1, odd.id) && stmt->execute());
    }
    const CallReply before = call("ListProfiles");
    ASSERT_TRUE(before.ok()) << before.error_message;
    struct Expected {
        const char* name;
        bool configured;
        std::string repository;
    };
    const std::vector<Expected> expected = {{"Gone", false, repo("weekly")},
                                            {"Home", true, repo("nightly")},
                                            {"Odd", true, "backup-nas"},
                                            {"Plain", false, repo("")}};
    const std::vector<BackupProfile> listed = list();
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(listed[i].name, expected[i].name);
        EXPECT_EQ(listed[i].api_token_configured, expected[i].configured);
        EXPECT_EQ(listed[i].repository, expected[i].repository);
    }

    const fs::path vault_dir = paths::config_dir() / "vault";
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(vault_dir)) {
        // The profiles' entries; beside them lie the key check and the writes' lock.
        if (!entry.path().filename().string().starts_with("secret-")) continue;
        Sandbox::write_file(entry.path(), std::string(fs::file_size(entry.path()), 'x'));
        ++entries;
    }
    ASSERT_EQ(entries, 2U);
    OpenWatch watch(vault_dir);
    for (int visit = 0; visit < 3; ++visit) {
        SCOPED_TRACE(visit);
        const CallReply again = call("ListProfiles");
        EXPECT_TRUE(again.ok()) << again.error_message;
        if (again.ok()) {
            EXPECT_EQ(text_of(again), text_of(before));
        }
    }
    // The key check, which holds no secret, says whether the key is the vault's.
    std::set<std::string> touched = watch.touched();
    touched.erase(std::string(vault::kKeyCheckFileName));
    EXPECT_EQ(touched, std::set<std::string>{});
    EXPECT_EQ(daemon_log().find(kProfilesSecret), std::string::npos);
}

// Waits until the modification and change times of `path` lie at least `age` behind the clock.
void wait_until_times_lie_behind(const fs::path& path, std::chrono::nanoseconds age) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        auto ns = [](const timespec& t) {
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        };
        const auto newest = std::max(ns(st.st_mtim), ns(st.st_ctim));
        const auto behind = ns(now) - newest;
        if (behind >= age) return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the times of " << path << " stay ahead of the clock";
        std::this_thread::sleep_for(age - behind);
    }
}

// The list follows the vault at every call, whatever the vault folder's times say: a file system
// may stamp them from a clock behind the service's, or in whole seconds, and a link's target can
// go without the folder changing at all. Each change below is made as another program would, in
// the same second as the listing before it, and the folder's modification time is set back to
// what it was. A link in an entry's place counts while its target is there, for the list as for
// the profile's own reading (and so for its backups).
TEST_F(ProfilesTest, TheListFollowsTheVaultWhateverItsFolderTimesSay) {
    const BackupProfile created = create(new_profile("Case", repo("nightly=" + kProfilesSecret)));
    ASSERT_GT(created.id, 0);
    const fs::path entry = profiles_secret_file(created.id);
    const fs::path folder = entry.parent_path();
    const fs::path elsewhere = sandbox().root() / "elsewhere.enc";
    const std::string stored = read_file(entry);
    ASSERT_FALSE(stored.empty());
    struct Step {
        const char* what;
        std::function<void()> change;
        bool configured;
    };
    const std::vector<Step> steps = {
        {"as created", [] {}, true},
        {"the entry removed", [&] { fs::remove(entry); }, false},
        {"the entry written again", [&] { Sandbox::write_file(entry, stored); }, true},
        {"the entry moved elsewhere with a link in its place",
         [&] {
             fs::rename(entry, elsewhere);
             fs::create_symlink(elsewhere, entry);
         },
         true},
        {"the link's target removed", [&] { fs::remove(elsewhere); }, false},
        {"the link replaced by the entry",
         [&] {
             fs::remove(entry);
             Sandbox::write_file(entry, stored);
         },
         true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // A visit once the folder's times lie well in the past, as they do on a file system whose
        // clock runs behind the service's: a list kept because of them would miss what follows.
        wait_until_times_lie_behind(folder, 200ms);
        ASSERT_EQ(list().size(), 1U);
        const auto folder_time = fs::last_write_time(folder);
        step.change();
        // Set back only where the change moved it: setting a time stamps the folder's change time.
        if (fs::last_write_time(folder) != folder_time) fs::last_write_time(folder, folder_time);
        // The first visit after the change, then one answered from what was kept.
        for (int visit = 0; visit < 2; ++visit) {
            SCOPED_TRACE(visit);
            const std::vector<BackupProfile> listed = list();
            ASSERT_EQ(listed.size(), 1U);
            EXPECT_EQ(listed[0].api_token_configured, step.configured);
        }
        EXPECT_EQ(profile_of(call("GetProfile", g_variant_new("(x)", created.id))).api_token_configured,
                  step.configured);
    }
}

// The token name and secret of step `n` of the kill loop below: each secret belongs to one name.
std::string step_token(int n) { return fmt::format("t{}={:08x}-4a5b-4c6d-8e9f-0a1b2c3d4e5f", n, n); }

// kill -9 at random points of a stream of token changes: whatever the service last wrote, the
// profile's token name and its stored secret always come from the same edit.
TEST_F(ProfilesTest, AKillDuringTokenChangesLeavesANameAndSecretThatBelongTogether) {
    const BackupProfile created = create(new_profile("Home", repo(step_token(0))));
    ASSERT_GT(created.id, 0);
    std::mt19937 random(38);
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> answered{0};
        auto writer = on_own_connection(bus(), [&, round](BusClient& c) {
            for (int n = round * 1000 + 1;; ++n) {
                const std::string edit = json::to_json(new_profile("Home", repo(step_token(n))));
                if (!c.call("UpdateProfile", g_variant_new("(xs)", created.id, edit.c_str())).ok()) return;
                ++answered;
            }
        });
        ASSERT_TRUE(eventually([&] { return answered.load() > 0; }));
        // A random point inside the edits that follow.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 20000);
        while (std::chrono::steady_clock::now() < until) {}
        ASSERT_EQ(::kill(daemon().pid(), SIGKILL), 0);
        ASSERT_TRUE(daemon().wait_for_exit(std::chrono::seconds(10)).has_value());
        writer.get();
        stop_daemon();

        // What the row names and what the vault holds, as the next start reads them.
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        auto loaded = db->get_profile(created.id);
        ASSERT_TRUE(loaded) << loaded.error().display();
        auto parts = pbs_repository::decode_repository(loaded->repository);
        ASSERT_TRUE(parts);
        const auto split = pbs_repository::parse_token_storage(parts->token);
        ASSERT_EQ(split.name.substr(0, 1), "t") << parts->token;
        EXPECT_EQ(parts->token, step_token(std::stoi(split.name.substr(1))));
        if (HasFailure()) return;
        start_daemon();
    }
    EXPECT_TRUE(profile_of(call("GetProfile", g_variant_new("(x)", created.id))).api_token_configured);
}

// Profiles written while data resets run: every reset goes through (the writes wait for it), and
// what is written after the last one survives a restart.
TEST_F(ProfilesTest, ResetsRacingProfileWritesSucceedAndLaterWritesStay) {
    std::atomic<bool> stop{false};
    auto writer = on_own_connection(bus(), [&](BusClient& c) {
        for (int n = 0; !stop.load(); ++n) {
            const std::string json = json::to_json(new_profile("Racer " + std::to_string(n)));
            (void)c.call("CreateProfile", g_variant_new("(s)", json.c_str()));
        }
        return 0;
    });
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const CallReply reset = call("ResetAllData");
        EXPECT_TRUE(reset.ok()) << reset.error_message;
    }
    stop.store(true);
    writer.get();
    ASSERT_GT(create(new_profile("Last")).id, 0);
    stop_daemon();
    start_daemon();
    bool found = false;
    for (const auto& p : list()) found = found || p.name == "Last";
    EXPECT_TRUE(found);
}

// A reset that cannot delete everything still leaves the service on a database file: a profile
// created after it survives a restart rather than living in memory only.
TEST_F(ProfilesTest, AResetThatCannotDeleteEverythingKeepsTheDatabaseFile) {
    const fs::path stuck = Sandbox::write_file(paths::data_dir() / "profiles" / "99" / "stuck.bin", "x");
    {
        corvanta::testing::UndeletableGuard guard(stuck);
        if (!guard.active()) GTEST_SKIP() << "cannot make a file undeletable here";
        const CallReply reset = call("ResetAllData");
        EXPECT_FALSE(reset.ok());
        EXPECT_EQ(reset.error_message.rfind("io error: ", 0), 0u) << reset.error_message;
    }
    ASSERT_GT(create(new_profile("After")).id, 0);
    stop_daemon();
    start_daemon();
    bool found = false;
    for (const auto& p : list()) found = found || p.name == "After";
    EXPECT_TRUE(found);
}

TEST_F(ProfilesTest, JsonAndValidationErrorsReachTheClient) {
    const std::string missing_repository =
        R"({"name":"Home","enabled":true,"backup_id":"laptop","paths":[],"excludes":[],"schedule":{"type":"daily"}})";
    NewProfile pre_empty = new_profile("Pre");
    pre_empty.pre_backup.enabled = true;
    pre_empty.pre_backup.steps = {{"blank", "   ", std::nullopt}};
    NewProfile pre_nul = new_profile("Pre");
    pre_nul.pre_backup.enabled = true;
    pre_nul.pre_backup.steps = {{"", std::string("echo a\0b", 8), std::nullopt}};
    NewProfile post_empty = new_profile("Post");
    post_empty.post_backup.enabled = true;
    NewProfile post_nul = new_profile("Post");
    post_nul.post_backup.enabled = true;
    post_nul.post_backup.steps = {{"", "", std::nullopt}, {"", std::string("x\0", 2) + "y", std::nullopt}};
    NewProfile no_keep = new_profile("Keep");
    no_keep.retention.enabled = true;
    NewProfile zero_keep = new_profile("Keep");
    zero_keep.retention.enabled = true;
    zero_keep.retention.keep_last = 3;
    zero_keep.retention.keep_weekly = 0;
    zero_keep.retention.keep_monthly = 0;
    // Hooks are checked before retention, pre-backup before post-backup.
    NewProfile all_wrong = no_keep;
    all_wrong.pre_backup = pre_empty.pre_backup;
    all_wrong.post_backup = post_empty.post_backup;
    NewProfile disabled_hooks = new_profile("Off");
    disabled_hooks.pre_backup.steps = {{"", "", std::nullopt}};
    disabled_hooks.retention.keep_last = 0;  // retention off: not checked
    NewProfile empty_repository = new_profile("Repo", "");
    NewProfile secret_without_name = new_profile("Repo", repo(kProfilesSecret));

    struct Case {
        const char* what;
        std::string json;
        std::string message;
        bool repository_check = false;
    };
    const std::vector<Case> cases = {
        {"not JSON at all", "{", json::from_json<NewProfile>("{").error().text()},
        {"missing repository", missing_repository,
         "missing field `repository` at line 1 column " + std::to_string(missing_repository.size())},
        {"pre-backup without commands", json::to_json(pre_empty),
         "pbs command failed: pre-backup is enabled but no commands are configured"},
        {"pre-backup with NUL", json::to_json(pre_nul),
         "pbs command failed: pre-backup command contains invalid characters"},
        {"post-backup without commands", json::to_json(post_empty),
         "pbs command failed: post-backup is enabled but no commands are configured"},
        {"post-backup with NUL", json::to_json(post_nul),
         "pbs command failed: post-backup command contains invalid characters"},
        {"retention without keep", json::to_json(no_keep),
         "pbs command failed: retention is enabled but no keep rule is set (e.g. keep-last or keep-daily)"},
        {"retention keep of 0", json::to_json(zero_keep), "pbs command failed: keep-weekly must be at least 1"},
        {"first failing check wins", json::to_json(all_wrong),
         "pbs command failed: pre-backup is enabled but no commands are configured"},
        // A repository text is read before anything else is looked up, for an update too: no client ran.
        {"empty repository", json::to_json(empty_repository),
         "The repository is empty: write it as user@realm!token=SECRET@host:port:datastore."},
        {"secret without token name", json::to_json(secret_without_name),
         "PBS API token name is required (e.g. 153-Test) \u2014 include it in the username (user@pbs!tokenname) or "
         "save again after entering the full token",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CallReply r = create_raw(c.json);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error_name, kFailed);
        EXPECT_EQ(r.error_message, c.message);
        // An update runs the same checks before it looks for the profile.
        const CallReply u = call("UpdateProfile", g_variant_new("(xs)", gint64{404}, c.json.c_str()));
        ASSERT_FALSE(u.ok());
        if (c.repository_check) {
            // The repository is read by the database step, which first needs the profile.
            EXPECT_EQ(u.error_message, "profile not found: 404");
        } else {
            EXPECT_EQ(u.error_message, c.message);
        }
        EXPECT_EQ(r.error_message.find(kProfilesSecret), std::string::npos);
    }
    EXPECT_EQ(text_of(call("ListProfiles")), "[]");

    // Settings that are off are not checked.
    EXPECT_GT(create(disabled_hooks).id, 0);

    // Unknown ids.
    const std::string not_found = "profile not found: 404";
    const std::vector<std::pair<const char*, GVariant*>> unknown = {
        {"GetProfile", g_variant_new("(x)", gint64{404})},
        {"UpdateProfile", g_variant_new("(xs)", gint64{404}, json::to_json(new_profile("X")).c_str())},
        {"SetProfileEnabled", g_variant_new("(xb)", gint64{404}, TRUE)},
        {"CloneProfile", g_variant_new("(xs)", gint64{404}, "")},
        {"DeleteProfile", g_variant_new("(x)", gint64{404})},
    };
    for (const auto& [member, args] : unknown) {
        SCOPED_TRACE(member);
        const CallReply r = call(member, args);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error_name, kFailed);
        EXPECT_EQ(r.error_message, not_found);
    }
    EXPECT_EQ(list().size(), 1u);
}

// Texts past their limits are refused with a sentence naming the limit, and nothing is stored;
// texts at their limits (counted in characters, not bytes) are kept.
TEST_F(ProfilesTest, OverLongTextsAreRefusedAndNothingIsStored) {
    const std::string prefix = "pbs command failed: ";
    const std::string name_limit = prefix + "The profile name is too long: at most 256 characters are allowed.";
    NewProfile long_path = new_profile("P");
    long_path.paths.push_back("/" + std::string(4096, 'p'));
    NewProfile many_excludes = new_profile("P");
    many_excludes.excludes.assign(10001, "*.tmp");
    NewProfile long_hook = new_profile("P");
    long_hook.pre_backup.enabled = true;
    long_hook.pre_backup.steps = {{"s", std::string(16385, 'x'), std::nullopt}};
    NewProfile long_namespace = new_profile("P");
    long_namespace.namespace_ = std::string(4097, 'n');
    const struct {
        const char* what;
        NewProfile input;
        std::string error;
    } cases[] = {
        {"a 100 000-character name", new_profile(std::string(100000, 'a')), name_limit},
        {"a path", long_path,
         prefix + "A backup path or exclude pattern is too long: at most 4096 characters are allowed."},
        {"10 001 exclude patterns", many_excludes,
         prefix + "Too many backup paths or exclude patterns: at most 10000 of each are allowed."},
        {"a hook command", long_hook, prefix + "A hook command is too long: at most 16384 characters are allowed."},
        {"a namespace", long_namespace, prefix + "A server setting is too long: at most 4096 characters are allowed."},
    };
    const BackupProfile kept = create(new_profile("Kept"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(create_raw(json::to_json(c.input)).error_message, c.error);
        const CallReply update = call("UpdateProfile", g_variant_new("(xs)", kept.id, json::to_json(c.input).c_str()));
        EXPECT_EQ(update.error_message, c.error);
    }
    EXPECT_EQ(clone(kept.id, std::string(257, 'c').c_str()).error_message, name_limit);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].name, "Kept");

    // At the limits: 256 characters of two bytes each, a path of 4096 characters.
    std::string umlauts;
    for (int i = 0; i < 256; ++i) umlauts += "\xc3\xa4";
    NewProfile at_limit = new_profile(umlauts);
    at_limit.paths = {"/" + std::string(4095, 'p')};
    EXPECT_EQ(create(at_limit).name, umlauts);
}

TEST_F(ProfilesTest, BackupIdsTheServerRefusesAreNeverStored) {
    const BackupProfile kept = create(new_profile("Kept"));
    for (const char* id : {" kept as sent ", "my pc", "-pc", ".pc", "Büro", "host/pc1", "pc\n"}) {
        SCOPED_TRACE(id);
        NewProfile n = new_profile("Bad");
        n.backup_id = id;
        const std::string sentence = fmt::format(
            "The backup ID «{}» cannot be used: it may contain only the letters A to Z and a to z, "
            "the digits 0 to 9, \"_\", \".\" and \"-\", and must begin with a letter, a digit or \"_\".",
            id);
        const CallReply created = create_raw(json::to_json(n));
        ASSERT_FALSE(created.ok());
        EXPECT_EQ(created.error_message, sentence);
        const CallReply updated = call("UpdateProfile", g_variant_new("(xs)", kept.id, json::to_json(n).c_str()));
        ASSERT_FALSE(updated.ok());
        EXPECT_EQ(updated.error_message, sentence);
    }
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].backup_id, "laptop");

    // A profile stored with such an id by an earlier release still loads, and can be mended.
    NewProfile old = new_profile("Old");
    old.backup_id = "my pc";
    auto db = db::Database::open();
    ASSERT_TRUE(db) << db.error().display();
    auto stored = db->insert_profile(old);
    ASSERT_TRUE(stored) << stored.error().display();
    const BackupProfile loaded = profile_of(call("GetProfile", g_variant_new("(x)", stored->id)));
    EXPECT_EQ(loaded.backup_id, "my pc");
    EXPECT_EQ(list().size(), 2u);
    old.backup_id = "my-pc";
    const BackupProfile mended =
        profile_of(call("UpdateProfile", g_variant_new("(xs)", stored->id, json::to_json(old).c_str())));
    EXPECT_EQ(mended.backup_id, "my-pc");
}

TEST_F(ProfilesTest, CreateKeepsWhatWasSentAndFillsABlankBackupId) {
    NewProfile n = new_profile("  Spaced Name  ");
    n.backup_id = "  \t ";
    const BackupProfile a = create(n);
    EXPECT_EQ(a.name, "  Spaced Name  ");
    EXPECT_EQ(a.backup_id, "test-host");
    EXPECT_EQ(a.paths, n.paths);
    EXPECT_EQ(a.excludes, n.excludes);
    EXPECT_EQ(a.schedule, n.schedule);
    EXPECT_FALSE(a.api_token_configured);

    // An id that is not blank is not trimmed; one with blanks around it is refused (see
    // BackupIdsTheServerRefusesAreNeverStored).
    n.backup_id = "kept.as_sent-1";
    const BackupProfile b = create(n);  // the same name again is fine
    EXPECT_EQ(b.backup_id, "kept.as_sent-1");
    EXPECT_NE(a.id, b.id);

    const BackupProfile off = profile_of(call("SetProfileEnabled", g_variant_new("(xb)", a.id, FALSE)));
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.name, a.name);
    EXPECT_EQ(off.created_at, a.created_at);
    EXPECT_GE(off.updated_at, a.updated_at);
    EXPECT_TRUE(profile_of(call("SetProfileEnabled", g_variant_new("(xb)", a.id, TRUE))).enabled);

    // Listed by name, byte-wise: upper case before lower case.
    create(new_profile("alpha"));
    create(new_profile("Zulu"));
    std::vector<std::string> names;
    for (const auto& p : list()) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"  Spaced Name  ", "  Spaced Name  ", "Zulu", "alpha"}));
}

TEST_F(ProfilesTest, CloneNames) {
    NewProfile home = new_profile("Home");
    home.backup_id = "shared-group";
    const BackupProfile source = create(home);

    struct Case {
        const char* what;
        std::int64_t source;
        const char* name;
        std::string expected;  // the copy's name, or the error text
        bool ok;
    };
    const std::vector<Case> cases = {
        {"first copy", source.id, "", "Home (copy)", true},
        {"second copy", source.id, "", "Home (copy 2)", true},
        {"blank name counts as none", source.id, "   ", "Home (copy 3)", true},
        {"given name, trimmed", source.id, "  Work  ", "Work", true},
        {"taken name, other case", source.id, "HOME", "pbs command failed: A profile named \"HOME\" already exists",
         false},
        {"taken name, trimmed first", source.id, " work ",
         "pbs command failed: A profile named \"work\" already exists", false},
    };
    std::int64_t first_copy = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CallReply r = clone(c.source, c.name);
        if (!c.ok) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error_name, kFailed);
            EXPECT_EQ(r.error_message, c.expected);
            continue;
        }
        const BackupProfile copy = profile_of(r);
        EXPECT_EQ(copy.name, c.expected);
        EXPECT_NE(copy.id, source.id);
        // Everything else is the source's, the backup group included.
        EXPECT_EQ(copy.backup_id, "shared-group");
        EXPECT_EQ(copy.paths, source.paths);
        EXPECT_EQ(copy.schedule, source.schedule);
        EXPECT_EQ(copy.repository, source.repository);
        if (first_copy == 0) first_copy = copy.id;
    }
    // A copy of a copy.
    EXPECT_EQ(profile_of(clone(first_copy, "")).name, "Home (copy) (copy)");
    EXPECT_EQ(list().size(), 6u);
}

// A profile's secret goes into the vault in the configuration folder, which can fail on its own
// (full, or remounted read-only) while the database takes writes. A create or a copy whose secret
// the vault refuses fails and leaves no profile behind: not one without its secret, and not one
// more at each try. Once the vault takes writes, the same create makes the profile with its secret.
TEST_F(ProfilesTest, ACreateOrCopyWhoseSecretTheVaultRefusesLeavesNoProfile) {
    struct Case {
        const char* name;
        bool read_only;
        // Why the refusal says the secret store could not be written.
        const char* why;
    };
    for (const Case c : {Case{"full", false, "the disk has no space left"},
                         Case{"read-only", true, "the folder or disk is read-only"}}) {
        SCOPED_TRACE(c.name);
        stop_daemon();
        const fs::path base = sandbox().root() / (c.read_only ? "read-only" : "full");
        SmallDisk disk(base / "disk", std::size_t{1} << 20);
        if (!disk.ready()) GTEST_SKIP() << "no failing vault without the right to mount: " << disk.why_not();
        ASSERT_TRUE(disk.bind_view(base / "config", false)) << disk.why_not();
        sandbox().env().set("XDG_CONFIG_HOME", (base / "config").string());
        sandbox().env().set("XDG_DATA_HOME", (base / "data").string());
        start_daemon();
        const BackupProfile home = create(new_profile("Home", repo("nightly=" + kProfilesSecret)));
        ASSERT_TRUE(home.api_token_configured);
        if (c.read_only) {
            ASSERT_TRUE(disk.set_view_read_only(true)) << disk.why_not();
        } else {
            ASSERT_TRUE(disk.fill());
        }

        const std::string desk = json::to_json(new_profile("Desk", repo("desk=" + kProfilesOtherSecret)));
        const std::string refusal = fmt::format("Nothing was changed: the secret store {} could not be written ({}).",
                                                vault::folder_path().string(), c.why);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const CallReply refused = create_raw(desk);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error_message, refusal);
            EXPECT_EQ(refused.error_message.find(kProfilesOtherSecret), std::string::npos);
            const CallReply copy = clone(home.id, "");
            ASSERT_FALSE(copy.ok());
            EXPECT_EQ(copy.error_message, refusal);
            EXPECT_EQ(copy.error_message.find(kProfilesSecret), std::string::npos);
        }
        const auto listed = list();
        ASSERT_EQ(listed.size(), 1u) << client().call_string("ListProfiles");
        EXPECT_EQ(listed[0].name, "Home");
        EXPECT_TRUE(listed[0].api_token_configured);

        if (c.read_only) {
            ASSERT_TRUE(disk.set_view_read_only(false)) << disk.why_not();
        } else {
            disk.free_up();
        }
        start_daemon();
        ASSERT_EQ(list().size(), 1u) << client().call_string("ListProfiles");
        const BackupProfile made = profile_of(create_raw(desk));
        EXPECT_TRUE(made.api_token_configured);
        EXPECT_EQ(db::load_stored_api_token(made.id).value_or(""), kProfilesOtherSecret);
        const BackupProfile copied = profile_of(clone(home.id, ""));
        EXPECT_EQ(copied.name, "Home (copy)");
        EXPECT_EQ(db::load_stored_api_token(copied.id).value_or(""), kProfilesSecret);
        EXPECT_EQ(list().size(), 3u);
        for (const auto& secret : {kProfilesOtherSecret, kProfilesSecret}) {
            EXPECT_EQ(daemon_log().find(secret), std::string::npos);
        }
        stop_daemon();
    }
}

TEST_F(ProfilesTest, DeleteTakesRunsSlotsRetryVaultAndHostUnits) {
    const BackupProfile doomed = create(host_run(new_profile("Nightly Backup", repo("nightly=" + kProfilesSecret))));
    const BackupProfile kept = create(new_profile("Kept"));
    const std::string stem = "corvanta-backup-nightly-backup";
    install_units(user_units(), stem);
    install_units(system_units(), stem);
    install_units(user_units(), "corvanta-backup-kept");
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        for (const auto id : {doomed.id, kept.id}) {
            ASSERT_TRUE(db->insert_run(id, profile::RunStatus::Success));
            ASSERT_TRUE(db->insert_run(id, profile::RunStatus::Failed));
            ASSERT_TRUE(db->record_scheduler_slot(id, "daily:2024-05-01T21:00"));
            ASSERT_TRUE(db->upsert_pending_retry(id, time::now(), std::string("network")));
        }
    }

    const fs::path doomed_secret = profiles_secret_file(doomed.id);
    ASSERT_TRUE(fs::exists(doomed_secret));
    const CallReply r = call("DeleteProfile", g_variant_new("(x)", doomed.id));
    ASSERT_TRUE(r.ok()) << r.error_message;
    EXPECT_EQ(g_variant_n_children(r.body.get()), 0u);

    const std::vector<std::string> expected_calls = {
        "--version",
        "--version",
        "--user disable --now corvanta-backup-nightly-backup.timer",
        "--user stop corvanta-backup-nightly-backup.timer",
        "--user daemon-reload",
        "--version",
        "disable --now corvanta-backup-nightly-backup.timer",
        "stop corvanta-backup-nightly-backup.timer",
        "daemon-reload",
    };
    EXPECT_EQ(systemctl_calls(), expected_calls);
    for (const auto& dir : {user_units(), system_units()}) {
        SCOPED_TRACE(dir.string());
        EXPECT_FALSE(fs::exists(dir / (stem + ".service")));
        EXPECT_FALSE(fs::exists(dir / (stem + ".timer")));
    }
    EXPECT_TRUE(fs::exists(user_units() / "corvanta-backup-kept.timer"));

    auto db = db::Database::open();
    ASSERT_TRUE(db);
    for (const char* table : {"runs", "scheduler_slots", "pending_retries"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(count_rows(*db, table, doomed.id), 0);
        EXPECT_GT(count_rows(*db, table, kept.id), 0);
    }
    EXPECT_FALSE(fs::exists(doomed_secret));
    const CallReply gone = call("GetProfile", g_variant_new("(x)", doomed.id));
    EXPECT_EQ(gone.error_message, "profile not found: " + std::to_string(doomed.id));

    // A profile the desktop runs has no host units: no systemctl at all.
    fs::remove(fake_log_dir() / "systemctl.log");
    ASSERT_TRUE(call("DeleteProfile", g_variant_new("(x)", kept.id)).ok());
    EXPECT_TRUE(systemctl_calls().empty());
    EXPECT_TRUE(fs::exists(user_units() / "corvanta-backup-kept.timer"));
    EXPECT_EQ(text_of(call("ListProfiles")), "[]");
}

TEST_F(ProfilesTest, DeleteKeepsUnitsAnotherHostRunProfileShares) {
    // "My Docs" and "my.docs" both map to corvanta-backup-my-docs.
    const BackupProfile first = create(host_run(new_profile("My Docs")));
    const BackupProfile second = create(host_run(new_profile("my.docs")));
    const BackupProfile desktop = create(new_profile("MY  DOCS"));
    const std::string stem = "corvanta-backup-my-docs";
    install_units(user_units(), stem);
    install_units(system_units(), stem);

    ASSERT_TRUE(call("DeleteProfile", g_variant_new("(x)", first.id)).ok());
    EXPECT_TRUE(systemctl_calls().empty());
    EXPECT_TRUE(fs::exists(user_units() / (stem + ".timer")));
    EXPECT_TRUE(fs::exists(system_units() / (stem + ".service")));

    // Once no host-run profile is left under that stem, the units go; a desktop profile of the
    // same stem has none of its own.
    ASSERT_TRUE(call("DeleteProfile", g_variant_new("(x)", second.id)).ok());
    EXPECT_FALSE(systemctl_calls().empty());
    EXPECT_FALSE(fs::exists(user_units() / (stem + ".timer")));
    EXPECT_FALSE(fs::exists(system_units() / (stem + ".service")));
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0].id, desktop.id);
}

TEST_F(ProfilesTest, DeleteOfAnUnknownIdDeletesNothing) {
    const BackupProfile p = create(host_run(new_profile("Nightly")));
    install_units(user_units(), "corvanta-backup-nightly");
    const CallReply r = call("DeleteProfile", g_variant_new("(x)", p.id + 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_message, "profile not found: " + std::to_string(p.id + 1));
    EXPECT_TRUE(systemctl_calls().empty());
    EXPECT_TRUE(fs::exists(user_units() / "corvanta-backup-nightly.timer"));
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(ProfilesTest, ApplyGlobalDefaultsCountsAndWritesEveryProfile) {
    const auto apply = [&] {
        const CallReply r = call("ApplyGlobalDefaultsToProfiles");
        EXPECT_TRUE(r.ok()) << r.error_message;
        guint32 n = 0;
        if (r.ok()) g_variant_get(r.body.get(), "(u)", &n);
        return n;
    };
    EXPECT_EQ(apply(), 0u);

    std::vector<BackupProfile> before;
    for (const char* name : {"A", "B", "C"}) before.push_back(create(new_profile(name)));
    app_settings::AppSettings settings;
    settings.migrated_from_profiles_v1 = true;
    settings.conditions.execution_context = profile::ExecutionContext::HostCli;
    settings.conditions.require_ac_power = true;
    settings.conditions.require_network = {"Home Wi-Fi"};
    settings.conditions.bandwidth_limit_kib_s = 512;
    settings.health_check.warn_after_days = 4;
    settings.health_check.critical_after_days = 11;
    ASSERT_TRUE(app_settings::save_app_settings(settings));

    EXPECT_EQ(apply(), 3u);
    const auto after = list();
    ASSERT_EQ(after.size(), 3u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(after[i].name);
        EXPECT_EQ(after[i].conditions, settings.conditions);
        EXPECT_EQ(after[i].health_check, settings.health_check);
        // Nothing else changes.
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].paths, before[i].paths);
        EXPECT_EQ(after[i].schedule, before[i].schedule);
        EXPECT_EQ(after[i].retention, before[i].retention);
        EXPECT_EQ(after[i].created_at, before[i].created_at);
    }
}

}  // namespace
}  // namespace corvanta::testing
