/*
 * Checks the rules behind the settings page: which threshold and retention values are accepted,
 * how each field maps to and from a plain integer, how one field is saved, and how overlapping
 * requests are merged. The validation, field and SingleFlight tests work on values in memory,
 * while the save tests go through the settings file and therefore run in a sandbox. A save
 * validates the changed settings before writing, so the messages of the validation table come back
 * as the error of save_field.
 */
#include "gui/settings/settings_model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/store/app_settings.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::settings {
namespace {

using app_settings::AppSettings;

// An accepted row has no error, which value_or turns into the empty string. Equal thresholds pass
// (5 and 5), and retention passes at 0 and at both ends of its range, 7 and 3650, but not at 6 or
// 3651.
TEST(SettingsValidation, Table) {
    const std::string critical = "Critical threshold must be greater than or equal to the warning threshold.";
    const std::string retention = "Log retention must be 0 (keep all) or between 7 and 3650 days.";
    struct Case {
        std::uint32_t warn, critical, retain;
        std::string expected;  // empty: accepted
    } cases[] = {
        {10, 5, 90, critical}, {5, 5, 90, ""},       {2, 5, 0, ""},           {2, 5, 7, ""},       {2, 5, 3650, ""},
        {2, 5, 3, retention},  {2, 5, 6, retention}, {2, 5, 3651, retention}, {9, 1, 3, critical},  // the thresholds
                                                                                                    // are checked first
    };
    for (const auto& c : cases) {
        AppSettings s;
        s.health_check.warn_after_days = c.warn;
        s.health_check.critical_after_days = c.critical;
        s.log_retention.retain_days = c.retain;
        EXPECT_EQ(validation_error(s).value_or(""), c.expected) << c.warn << " " << c.critical << " " << c.retain;
    }
}

TEST(SettingsFields, EveryFieldRoundTripsAndCombosMapByOrdinal) {
    // The cast relies on the Field values running from 0 to kFieldCount - 1 without gaps.
    for (int i = 0; i < kFieldCount; ++i) {
        const auto field = static_cast<Field>(i);
        AppSettings s;
        // 1 is a value that switches and combo ordinals can both hold, so one number serves every
        // field that does not count days.
        const std::int64_t value = is_days_field(field) ? 42 : 1;
        set_field(s, field, value);
        EXPECT_EQ(field_value(s, field), value) << i;
    }
    AppSettings s;
    // Ordinal 4 is the last language; 5 lies past the end and falls back to System rather than
    // being cast to a value the enum does not have. Color scheme and channel follow the same rule
    // with their own defaults.
    set_field(s, Field::Language, 4);
    EXPECT_EQ(s.appearance.language, app_settings::UiLanguage::Italian);
    set_field(s, Field::Language, 5);
    EXPECT_EQ(s.appearance.language, app_settings::UiLanguage::System);
    set_field(s, Field::ColorScheme, 2);
    EXPECT_EQ(s.appearance.color_scheme, app_settings::ColorScheme::Dark);
    set_field(s, Field::ColorScheme, 7);
    EXPECT_EQ(s.appearance.color_scheme, app_settings::ColorScheme::System);
    set_field(s, Field::Channel, 1);
    EXPECT_EQ(s.updates.channel, app_settings::UpdateChannel::Beta);
    set_field(s, Field::Channel, 3);
    EXPECT_EQ(s.updates.channel, app_settings::UpdateChannel::Stable);
    // A negative count becomes 0, which means keep all, instead of wrapping round to a huge
    // unsigned number.
    set_field(s, Field::RetainDays, -4);
    EXPECT_EQ(s.log_retention.retain_days, 0u);
}

class SettingsSaveTest : public testing::SandboxTest {};

TEST_F(SettingsSaveTest, ARowChangeSavesItsFieldOnlySoAPauseSetElsewhereSurvives) {
    // This write goes past save_field, as another writer of the file would. save_field has to
    // start from what is stored now; starting from an older copy would switch the pause off again.
    ASSERT_TRUE(app_settings::update_app_settings([](AppSettings& s) { s.tray.pause_all_backups = true; }).has_value());
    auto change = save_field(Field::CloseToTray, 0);
    ASSERT_TRUE(change.has_value()) << change.error();
    // previous holds the settings from before the change, where close_to_tray still has its
    // default of true.
    EXPECT_TRUE(change->previous.tray.close_to_tray);
    const AppSettings stored = app_settings::load_app_settings_for_query();
    EXPECT_TRUE(stored.tray.pause_all_backups);
    EXPECT_FALSE(stored.tray.close_to_tray);
    EXPECT_EQ(stored, change->saved);
}

TEST_F(SettingsSaveTest, ARejectedValueLeavesTheFileAsItWas) {
    // A first valid save puts a file in place, so there is content to compare with after the
    // refusals.
    ASSERT_TRUE(save_field(Field::RetainDays, 30).has_value());
    const std::string before = testing::read_file(app_settings::settings_path());
    auto rejected = save_field(Field::RetainDays, 3);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error(), "Log retention must be 0 (keep all) or between 7 and 3650 days.");
    rejected = save_field(Field::CriticalDays, 1);  // below the warning's 2 days
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error(), "Critical threshold must be greater than or equal to the warning threshold.");
    // Comparing the raw text also catches a rewrite that keeps the values but changes the file.
    EXPECT_EQ(testing::read_file(app_settings::settings_path()), before);
    EXPECT_TRUE(save_field(Field::RetainDays, 0).has_value());
    EXPECT_TRUE(save_field(Field::RetainDays, 7).has_value());
}

// request() returns true when the caller has to start a run, and finished() returns true when the
// caller has to run once more. Requests made during a run leave a single mark, however many there
// are.
TEST(SettingsSingleFlight, ManyRequestsWhileOneRunsGiveOneMore) {
    SingleFlight flight;
    EXPECT_TRUE(flight.request());
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(flight.request());
    EXPECT_TRUE(flight.finished());  // one more for all twenty
    // The flight stays taken for the extra run, so the caller starts it without calling request()
    // again. The next finished() finds no mark and frees it.
    EXPECT_TRUE(flight.in_flight());
    EXPECT_FALSE(flight.finished());
    EXPECT_FALSE(flight.in_flight());
    EXPECT_TRUE(flight.request());
    EXPECT_FALSE(flight.finished());
}

}  // namespace
}  // namespace corvanta::settings
