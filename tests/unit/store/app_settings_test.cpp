#include "core/store/app_settings.hpp"

#include <gtest/gtest.h>

#include "core/store/db/db.hpp"
#include "core/store/health_notify.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::app_settings {
namespace {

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

TEST_F(AppSettingsTest, FirstLoadWritesMigratedDefaults) {
    AppSettings s = load_app_settings();
    EXPECT_TRUE(s.migrated_from_profiles_v1);
    AppSettings expected;
    expected.migrated_from_profiles_v1 = true;
    EXPECT_EQ(s, expected);
    EXPECT_EQ(file_text(), kMigratedDefaults);
    EXPECT_EQ(testing::mode_of(settings_path()) & 0777, 0644u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings_path().parent_path()), {}), 1)
        << "no temporary file is left behind";
}

TEST_F(AppSettingsTest, MigrationCopiesTheOldestProfileOnce) {
    add_profile(R"({"require_ac_power":true,"require_network":["Home"]})", R"({"warn_after_days":4})");
    add_profile(R"({"require_vpn":true})", R"({"warn_after_days":9})");
    AppSettings s = load_app_settings();
    EXPECT_TRUE(s.conditions.require_ac_power);
    EXPECT_EQ(s.conditions.require_network, std::vector<std::string>{"Home"});
    EXPECT_TRUE(s.conditions.require_server_reachable);  // missing key inside a present object
    EXPECT_EQ(s.health_check.warn_after_days, 4u);
    EXPECT_EQ(s.health_check.critical_after_days, 5u);

    // Already migrated: the profile rows are not consulted again.
    s.conditions.require_ac_power = false;
    ASSERT_TRUE(save_app_settings(s));
    EXPECT_FALSE(load_app_settings().conditions.require_ac_power);
}

TEST_F(AppSettingsTest, UnreadableFilesFallBackToDefaultsAndAreReplaced) {
    const std::pair<const char*, std::string> cases[] = {
        {"capitalised language", R"({"appearance":{"language":"German"},"migrated_from_profiles_v1":true})"},
        {"negative retention", R"({"log_retention":{"retain_days":-1},"migrated_from_profiles_v1":true})"},
        {"duplicate key", R"({"start_at_login":true,"start_at_login":true,"migrated_from_profiles_v1":true})"},
        {"malformed", R"({"start_at_login":true,)"},
        {"not UTF-8", "{\"release_notes\":{\"last_seen_version\":\"\xff\"}}"},
        {"empty object", "{}"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        write_settings(text);
        AppSettings s = load_app_settings();
        EXPECT_FALSE(s.start_at_login);
        EXPECT_EQ(s.appearance.language, UiLanguage::System);
        EXPECT_EQ(file_text(), kMigratedDefaults);
    }
}

TEST_F(AppSettingsTest, ReadsSectionsWithTheirOwnDefaults) {
    write_settings(R"({"tray":{"pause_all_backups":true},"appearance":{"language":"italian"},"updates":{"channel":"beta"},
        "release_notes":{"last_seen_version":null},"unknown":[1,2],"migrated_from_profiles_v1":true})");
    AppSettings s = load_app_settings();
    EXPECT_TRUE(s.tray.pause_all_backups);
    EXPECT_TRUE(s.tray.show_tray_icon);
    EXPECT_EQ(s.appearance.language, UiLanguage::Italian);
    EXPECT_EQ(s.updates.channel, UpdateChannel::Beta);
    EXPECT_FALSE(s.release_notes.last_seen_version);
    EXPECT_FALSE(s.conditions.require_server_reachable);  // missing section: everything off

    s.release_notes.last_seen_version = "1.0.3";
    s.conditions.bandwidth_limit_kib_s = 100;
    ASSERT_TRUE(save_app_settings(s));
    const std::string text = file_text();
    EXPECT_NE(text.find("\"release_notes\": {\n    \"last_seen_version\": \"1.0.3\"\n  }"), std::string::npos) << text;
    EXPECT_NE(text.find("\"require_server_reachable\": false,\n    \"bandwidth_limit_kib_s\": 100\n  }"), std::string::npos);
    EXPECT_EQ(text.find("require_network"), std::string::npos);
    EXPECT_EQ(load_app_settings(), s);
}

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
        EXPECT_EQ(r ? std::string() : r.error(), message) << days;
    }
    EXPECT_FALSE(activity_log_cutoff(LogRetentionSettings{0}));
    auto before = time::now();
    auto cutoff = activity_log_cutoff(LogRetentionSettings{2});
    ASSERT_TRUE(cutoff);
    EXPECT_LE(before.seconds - cutoff->seconds, 2 * 86400 + 1);
    EXPECT_GE(before.seconds - cutoff->seconds, 2 * 86400 - 1);
}

class HealthNotifyTest : public testing::SandboxTest {};

TEST_F(HealthNotifyTest, RoundTripAndUnreadableState) {
    using namespace health_notify;
    EXPECT_TRUE(load_health_notify_state().by_profile.empty());
    HealthNotifyState state;
    state.by_profile = {{"3", "warning"}, {"12", "critical"}};
    ASSERT_TRUE(save_health_notify_state(state));
    EXPECT_EQ(load_health_notify_state(), state);
    EXPECT_EQ(testing::read_file(state_path()),
              "{\n  \"by_profile\": {\n    \"12\": \"critical\",\n    \"3\": \"warning\"\n  }\n}");
    // Any unreadable state loads as the empty state.
    for (const char* text : {R"({"by_profile":{"3":2}})", R"({"by_profile":{"3":"warning","3":"critical"}})",
                             R"({"by_profile":{"3":"warning"},"by_profile":{}})", "{"}) {
        testing::Sandbox::write_file(state_path(), text);
        EXPECT_TRUE(load_health_notify_state().by_profile.empty()) << text;
    }
}

}  // namespace
}  // namespace corvanta::app_settings
