/*
 * Exercises loading, querying, updating and saving the application settings file, each test in its
 * own sandbox, and ends with two groups of validator checks that need no file. A query only reads,
 * while a load may migrate and write, so the tests compare the bytes on disk around each kind of
 * call. On the first load the settings are seeded from the profiles table, and the migrated flag
 * saved in the file then stops that from happening again. A file that cannot be read or parsed is
 * first kept beside the new one under a time-stamped name, and the tests follow those copies by
 * listing the directory.
 */
#include "core/store/app_settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/store/db/db.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::app_settings {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the file, so key order, indentation and the lack of a final newline
// all count. Unset optional values do not appear: release_notes is an empty object, and conditions
// has neither require_network nor bandwidth_limit_kib_s. A new field or a changed default has to
// be entered here too.
const char* const kMigratedDefaults = R"({
  "start_at_login": false,
  "conditions": {
    "execution_context": "desktop",
    "require_ac_power": false,
    "require_vpn": false,
    "require_server_reachable": false
  },
  "health_check": {
    "warn_after_days": 2,
    "critical_after_days": 5
  },
  "notifications": {
    "enabled": true,
    "notify_on_success": false,
    "notify_on_failure": true,
    "notify_on_skipped": true,
    "notify_on_restore": true,
    "notify_on_health_warning": true,
    "notify_on_update": true,
    "notify_on_backup_progress": true
  },
  "tray": {
    "show_tray_icon": true,
    "pause_all_backups": false,
    "close_to_tray": true
  },
  "appearance": {
    "language": "system",
    "color_scheme": "system",
    "advanced_mode": false
  },
  "updates": {
    "check_automatically": true,
    "channel": "stable",
    "notify_when_available": true
  },
  "onboarding": {
    "completed": false
  },
  "release_notes": {},
  "log_retention": {
    "retain_days": 90
  },
  "migrated_from_profiles_v1": true
})";

class AppSettingsTest : public testing::SandboxTest {
protected:
    std::string file_text() { return testing::read_file(settings_path()); }
    void write_settings(const std::string& text) { testing::Sandbox::write_file(settings_path(), text); }
    // The JSON is pasted into the SQL between single quotes, so neither argument may contain one.
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    void add_profile(const std::string& conditions, const std::string& health) {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        auto r = db->connection().execute_batch(
            "INSERT INTO profiles (name, repository, backup_id, schedule_json, conditions_json, health_json, created_at, "
            "updated_at) VALUES ('p', 'r', 'b', '{}', '" + conditions + "', '" + health +
            "', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
        ASSERT_TRUE(r) << r.error().message;
    }
};

// With no file and no profile rows, a load must return and save the plain defaults with just the
// migrated flag changed.
TEST_F(AppSettingsTest, FirstLoadWritesMigratedDefaults) {
    AppSettings s = load_app_settings();
    EXPECT_TRUE(s.migrated_from_profiles_v1);
    AppSettings expected;
    expected.migrated_from_profiles_v1 = true;
    EXPECT_EQ(s, expected);
    EXPECT_EQ(file_text(), kMigratedDefaults);
    // The mask keeps the permission bits and drops whatever else the mode holds.
    EXPECT_EQ(testing::mode_of(settings_path()) & 0777, 0644u);
    // The empty braces become a default-constructed iterator, which is the end of the listing, so
    // the distance is the number of directory entries. One entry means the settings file alone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings_path().parent_path()), {}), 1)
        << "no temporary file is left behind";
}

// Both rows carry the same created_at, so the oldest profile here is the one inserted first.
TEST_F(AppSettingsTest, MigrationCopiesTheOldestProfileOnce) {
    add_profile(R"({"require_ac_power":true,"require_network":["Home"]})", R"({"warn_after_days":4})");
    add_profile(R"({"require_vpn":true})", R"({"warn_after_days":9})");
    AppSettings s = load_app_settings();
    EXPECT_TRUE(s.conditions.require_ac_power);
    EXPECT_EQ(s.conditions.require_network, std::vector<std::string>{"Home"});
    EXPECT_TRUE(s.conditions.require_server_reachable);  // missing key inside a present object
    // The 4 comes from the first row, not the 9 of the second. The first row gives no
    // critical_after_days, so the next check expects the default of 5.
    EXPECT_EQ(s.health_check.warn_after_days, 4u);
    EXPECT_EQ(s.health_check.critical_after_days, 5u);

    // Already migrated: the profile rows are not consulted again.
    s.conditions.require_ac_power = false;
    // The first row still says require_ac_power is true, so reading false back shows that the
    // saved file won over the table.
    ASSERT_TRUE(save_app_settings(s));
    EXPECT_FALSE(load_app_settings().conditions.require_ac_power);
}

// The kept copies of broken settings files, oldest first.
std::vector<fs::path> broken_copies() {
    // The directory must exist, because this form of directory_iterator throws when it cannot open
    // the path.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(settings_path().parent_path())) {
        if (e.path().filename().string().starts_with("app-settings.json.broken-")) out.push_back(e.path());
    }
    // Directory order is unspecified. The stamps run from year to second at a fixed width, so
    // sorting by name also sorts by time.
    std::sort(out.begin(), out.end());
    return out;
}

// How a broken settings file is made: its bytes, or a FIFO when `fifo` is set.
struct BrokenFile {
    const char* name;
    std::string bytes;
    bool fifo = false;
    mode_t mode = 0644;
};

// The mode is ignored for a FIFO, since that branch returns before permissions are set.
void make_broken(const BrokenFile& c) {
    if (c.fifo) {
        testing::make_fifo(settings_path());
        return;
    }
    testing::Sandbox::write_file(settings_path(), c.bytes);
    // Permissions are set after the bytes are written, because a file already at mode 000 could
    // not be opened for writing by an ordinary user.
    fs::permissions(settings_path(), static_cast<fs::perms>(c.mode));
}

TEST_F(AppSettingsTest, BrokenFilesAreKeptAsideAndQueriesLeaveThemAlone) {
    // Valid text asking for a non-default value. A case built on it fails the later
    // pause_all_backups check if any part of the broken file is still honoured.
    const std::string paused = R"({"tray":{"pause_all_backups":true},"migrated_from_profiles_v1":true})";
    // The oversized case is valid JSON followed by spaces, so only its length can make it
    // unreadable. Other cases parse as JSON but hold a value outside the accepted set or range,
    // and they must be rejected as a whole rather than field by field.
    const BrokenFile cases[] = {
        {"missing brace", paused.substr(0, paused.size() - 1)},
        {"not UTF-8", "{\"release_notes\":{\"last_seen_version\":\"\xff\"},\"tray\":{\"pause_all_backups\":true}}"},
        {"empty", ""},
        {"value of a newer version", R"({"appearance":{"language":"spanish"},"tray":{"pause_all_backups":true}})"},
        {"capitalised language", R"({"appearance":{"language":"German"},"migrated_from_profiles_v1":true})"},
        {"negative retention", R"({"log_retention":{"retain_days":-1},"migrated_from_profiles_v1":true})"},
        {"duplicate key", R"({"start_at_login":true,"start_at_login":true,"migrated_from_profiles_v1":true})"},
        {"larger than the limit", paused + std::string(kMaxSettingsFileBytes, ' ')},
        {"not readable", paused, false, 0},
        {"a FIFO", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode == 0 && ::geteuid() == 0) continue;  // root reads a file of mode 000 all the same
        // Removes the copy left by the previous case too, which is why exactly one copy is
        // expected in each round.
        fs::remove_all(settings_path().parent_path());
        make_broken(c);

        // A query gives the defaults and leaves the file exactly as it was.
        AppSettings queried;
        // Opening a FIFO for reading normally blocks until a writer appears, so the time limit
        // turns a hang into a failure.
        ASSERT_TRUE(testing::finishes_within(
            std::chrono::seconds(20), [&] { queried = load_app_settings_for_query(); }, settings_path()));
        EXPECT_EQ(queried, AppSettings{});
        EXPECT_TRUE(broken_copies().empty());
        if (!c.fifo) {
            // The mode is opened up just long enough to compare the bytes, then put back so that
            // the load below meets the same unreadable file.
            fs::permissions(settings_path(), fs::perms::owner_read | fs::perms::owner_write);
            EXPECT_EQ(file_text(), c.bytes);
            fs::permissions(settings_path(), static_cast<fs::perms>(c.mode));
        }

        // A load that saves keeps the broken file aside first, bytes unchanged, and says so.
        log::CaptureSink sink;
        AppSettings loaded;
        ASSERT_TRUE(testing::finishes_within(
            std::chrono::seconds(20), [&] { loaded = load_app_settings(); }, settings_path()));
        EXPECT_FALSE(loaded.tray.pause_all_backups);
        // No profile rows exist in this test, so migration adds nothing and the new file is the
        // plain default text.
        EXPECT_EQ(file_text(), kMigratedDefaults);
        const auto copies = broken_copies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(sink.contains("settings file cannot be read; kept it aside")) << testing::read_file(copies[0]);
        EXPECT_TRUE(sink.contains(copies[0].filename().string()));
        if (c.fifo) {
            // The copy is still a FIFO, so the object itself was kept and not its contents.
            EXPECT_TRUE(fs::is_fifo(copies[0]));
        } else {
            // The mode is checked before it is changed on the next line, which a copy of mode 000
            // needs before it can be read.
            EXPECT_EQ(testing::mode_of(copies[0]) & 0777, c.mode);
            fs::permissions(copies[0], fs::perms::owner_read);
            EXPECT_EQ(testing::read_file(copies[0]), c.bytes);
        }
    }
}

TEST_F(AppSettingsTest, CopyNameCarriesTheTimeAndOnlyTheNewestThreeStay) {
    const fs::path dir = settings_path().parent_path();
    // Each old copy holds its own stamp as content. Together with the new copy there are four, so
    // the 2020 one has to go.
    for (const char* old : {"20200101T000000Z", "20210101T000000Z", "20220101T000000Z"}) {
        testing::Sandbox::write_file(dir / (std::string("app-settings.json.broken-") + old), old);
    }
    write_settings("{");
    // The time is taken on both sides of the load, and the stamp in the new name must lie between
    // the two.
    const std::string before = time::format_rfc3339_z(time::now());
    (void)load_app_settings();
    const std::string after = time::format_rfc3339_z(time::now());
    const auto copies = broken_copies();
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].filename(), "app-settings.json.broken-20210101T000000Z");
    EXPECT_EQ(copies[1].filename(), "app-settings.json.broken-20220101T000000Z");
    // "2026-12-13T23:01:02Z" is written "20261213T230102Z".
    auto compact = [](std::string t) {
        // The first 19 characters run up to the seconds, so a fraction, if there is one, is cut
        // off before the Z is put back.
        t = t.substr(0, 19) + "Z";  // whole seconds
        std::erase(t, '-');
        std::erase(t, ':');
        return "app-settings.json.broken-" + t;
    };
    const std::string newest = copies[2].filename().string();
    // Comparing as text works because the names differ only in fixed-width digits. Equality is
    // allowed, as all three times can fall in the same second.
    EXPECT_GE(newest, compact(before));
    EXPECT_LE(newest, compact(after));
    // Catches a suffix the range check could miss: a name ending in 230102Z-1 would still sort
    // between 230102Z and 230103Z.
    EXPECT_EQ(newest.size(), compact(before).size());
    EXPECT_EQ(testing::read_file(copies[2]), "{");
}

TEST_F(AppSettingsTest, WritersKeepABrokenFileAsideQueriesNeverWrite) {
    // A query of a missing file creates nothing.
    EXPECT_EQ(load_app_settings_for_query(), AppSettings{});
    EXPECT_FALSE(fs::exists(settings_path()));

    // A string where a boolean belongs makes the whole file broken, although it is well-formed
    // JSON.
    write_settings(R"({"tray":{"pause_all_backups":"yes"}})");
    auto updated = update_app_settings([](AppSettings& s) { s.onboarding.completed = true; });
    ASSERT_TRUE(updated);
    EXPECT_TRUE(updated->onboarding.completed);
    EXPECT_TRUE(load_app_settings_for_query().onboarding.completed);
    ASSERT_EQ(broken_copies().size(), 1u);
    EXPECT_EQ(testing::read_file(broken_copies()[0]), R"({"tray":{"pause_all_backups":"yes"}})");

    // Valid JSON, but the top level must be an object.
    write_settings("[]");
    AppSettings s;
    s.start_at_login = true;
    ASSERT_TRUE(save_app_settings(s));
    // Both copies may be made within the same second, so a count of two also requires that the
    // second does not overwrite the first.
    EXPECT_EQ(broken_copies().size(), 2u);
    EXPECT_TRUE(load_app_settings_for_query().start_at_login);

    // A readable file is replaced without a copy.
    ASSERT_TRUE(save_app_settings(s));
    EXPECT_EQ(broken_copies().size(), 2u);
}

// An object without any sections counts as readable. The query therefore leaves it as it is, and
// the load migrates it without keeping a copy.
TEST_F(AppSettingsTest, AnEmptyObjectIsReadableAndMigrated) {
    write_settings("{}");
    EXPECT_EQ(load_app_settings_for_query(), AppSettings{});
    EXPECT_EQ(file_text(), "{}");
    EXPECT_TRUE(load_app_settings().migrated_from_profiles_v1);
    EXPECT_EQ(file_text(), kMigratedDefaults);
    EXPECT_TRUE(broken_copies().empty());
}

TEST_F(AppSettingsTest, ReadsSectionsWithTheirOwnDefaults) {
    // An unknown key and a null optional value are both accepted, so neither makes the file
    // broken.
    write_settings(R"({"tray":{"pause_all_backups":true},"appearance":{"language":"italian"},"updates":{"channel":"beta"},
        "release_notes":{"last_seen_version":null},"unknown":[1,2],"migrated_from_profiles_v1":true})");
    AppSettings s = load_app_settings();
    EXPECT_TRUE(s.tray.pause_all_backups);
    EXPECT_TRUE(s.tray.show_tray_icon);
    EXPECT_EQ(s.appearance.language, UiLanguage::Italian);
    EXPECT_EQ(s.updates.channel, UpdateChannel::Beta);
    EXPECT_FALSE(s.release_notes.last_seen_version);
    // Compare the migration test, where a conditions object that is present but lacks this key
    // yields true.
    EXPECT_FALSE(s.conditions.require_server_reachable);  // missing section: everything off

    s.release_notes.last_seen_version = "1.0.3";
    s.conditions.bandwidth_limit_kib_s = 100;
    ASSERT_TRUE(save_app_settings(s));
    const std::string text = file_text();
    // Optional values are written once they are set, and the exact text also fixes the indentation
    // and the place of the key.
    EXPECT_NE(text.find("\"release_notes\": {\n    \"last_seen_version\": \"1.0.3\"\n  }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"require_server_reachable\": false,\n    \"bandwidth_limit_kib_s\": 100\n  }"), std::string::npos);
    // An empty network list is left out of the file instead of being written as an empty array.
    EXPECT_EQ(text.find("require_network"), std::string::npos);
    EXPECT_EQ(load_app_settings(), s);
}

// Zero is a special value that keeps everything; otherwise the range is 7 to 3650 inclusive,
// tested at both edges and one step outside each.
TEST(LogRetentionTest, ValidationAndCutoff) {
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0, ""},
        {6, "Log retention must be at least 7 days, or 0 to keep all entries."},
        {7, ""},
        {3650, ""},
        {3651, "Log retention cannot exceed 3650 days."},
    };
    for (const auto& [days, message] : cases) {
        auto r = validate_log_retention(LogRetentionSettings{days});
        // Success is mapped to an empty string, so one comparison covers accepted and refused
        // values.
        EXPECT_EQ(r ? std::string() : r.error(), message) << days;
    }
    EXPECT_FALSE(activity_log_cutoff(LogRetentionSettings{0}));
    auto before = time::now();
    // Two days is below the accepted minimum, so the cutoff is computed without validating the
    // setting.
    auto cutoff = activity_log_cutoff(LogRetentionSettings{2});
    ASSERT_TRUE(cutoff);
    // The clock is read once here and again inside the call. If a second passes in between, the
    // difference is 172799 instead of 172800, hence the tolerance of one.
    EXPECT_LE(before.seconds - cutoff->seconds, 2 * 86400 + 1);
    EXPECT_GE(before.seconds - cutoff->seconds, 2 * 86400 - 1);
}

TEST(HealthCheckSettingsTest, Thresholds) {
    // The warning threshold comes first and the critical one second. Equal values pass, even 0 and
    // 0, while 8 and 7 fail because the warning would come after the critical level.
    EXPECT_TRUE(validate_health_check({7, 7}));
    EXPECT_TRUE(validate_health_check({0, 0}));
    auto bad = validate_health_check({8, 7});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Critical threshold must be greater than or equal to the warning threshold.");
}

}  // namespace
}  // namespace corvanta::app_settings
