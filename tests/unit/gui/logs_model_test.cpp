/*
 * Checks how the log page turns loaded entries into visible rows and texts. Small builders make
 * entries with fixed times, a LogPageState holds them with the filter settings, and kept_ids runs
 * the filter and reports which runs remain and in what order. The status, profile and search
 * filters are tested one at a time and then together. Since the search also covers the displayed
 * time, the fixture pins the time zone and a fixed "now" is passed in.
 */
#include "gui/log/logs_model.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::logs {
namespace {

using profile::ActivityLogEntry;
using profile::RunStatus;

// Turns a UTC date and time into seconds since 1970 plus a zero fraction. An hour of 12 adds 43200
// seconds to the start of the day. Nothing is range-checked, so hour 24 would simply run into the
// next day.
time::Timestamp utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    return time::Timestamp{time::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60, 0};
}

// Falls on the same day as the times set in run_entry, so rows read "today at ...". Moving either
// date changes the expected search results.
const time::Timestamp kNow = utc(2024, 3, 1, 12, 0);

// The "when" texts take part in the search, so the zone is fixed for every test here.
class LogsModelTest : public ::testing::Test {
protected:
    // Remembers the current zone before replacing it. tzset makes the C library take up the new
    // value before a test formats a time.
    void SetUp() override {
        // The text is copied because the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (const char* old = std::getenv("TZ")) old_tz_ = old;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    // Puts the environment back so that later tests in the same process see their own zone. A
    // variable that was not set is removed again, since an empty TZ does not mean the same as a
    // missing one.
    void TearDown() override {
        if (old_tz_) {
            ::setenv("TZ", old_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set before the test.
    std::optional<std::string> old_tz_;
};

// All runs share profile id 10 whatever their name, so the tests that tell profiles apart can only
// pass by comparing names. Tests that use kept_ids pass distinct run ids, while those looking only
// at names can leave the default.
ActivityLogEntry run_entry(std::string name, RunStatus status, std::optional<std::string> error = std::nullopt,
                           std::int64_t id = 1) {
    ActivityLogEntry e;
    e.profile_id = 10;
    e.profile_name = std::move(name);
    e.run.id = id;
    e.run.status = status;
    e.run.started_at = utc(2024, 3, 1, 10, 0);
    // The finish time is what the row shows: the search test finds "today at 10:05", not the 10:00
    // start.
    e.run.finished_at = utc(2024, 3, 1, 10, 5);
    e.run.error_message = std::move(error);
    return e;
}

// Builds a run entry first and then overwrites what makes it a system event. The message therefore
// ends up in the run's error text, where the search also looks.
ActivityLogEntry system_entry(std::string name, std::string kind, RunStatus status,
                              std::optional<std::string> message = std::nullopt, std::int64_t id = 1) {
    ActivityLogEntry e = run_entry(std::move(name), status, std::move(message), id);
    e.profile_id = 0;
    e.is_system = true;
    e.system_kind = std::move(kind);
    return e;
}

// filter_entries returns positions in state.entries, which are translated to run ids here.
// Comparing the ids as a list also checks that the entries keep their order.
std::vector<std::int64_t> kept_ids(const LogPageState& state) {
    std::vector<std::int64_t> ids;
    for (std::size_t i : filter_entries(state, kNow)) ids.push_back(state.entries[i].run.id);
    return ids;
}

TEST_F(LogsModelTest, StatusFilterLabelsAndOutOfRangeSelection) {
    EXPECT_EQ(status_filter_labels(), (std::vector<std::string>{"All", "Successful", "Failed", "Skipped", "Cancelled",
                                                                 "In progress", "System events"}));
    EXPECT_EQ(status_filter_from_selected(0), 0);
    EXPECT_EQ(status_filter_from_selected(6), 6);
    // The seven labels take indexes 0 to 6, so 7 is the first value beyond them and falls back to
    // 0, "All".
    EXPECT_EQ(status_filter_from_selected(7), 0);
    EXPECT_EQ(status_filter_from_selected(0xFFFFFFFFu), 0);  // GTK_INVALID_LIST_POSITION
}

TEST_F(LogsModelTest, ProfileNamesAreRunProfilesOnceInByteOrder) {
    const std::vector<ActivityLogEntry> entries = {
        run_entry("home", RunStatus::Success), run_entry("Home", RunStatus::Failed),
        system_entry("Zzz mounts", "snapshot_mount", RunStatus::Success), run_entry("\u00c4pfel", RunStatus::Success),
        run_entry("Home", RunStatus::Success), run_entry("Docs & <b>Photos</b>", RunStatus::Running),
        run_entry("alpha", RunStatus::Skipped),
    };
    EXPECT_EQ(profile_names_from_entries(entries),
              (std::vector<std::string>{"Docs & <b>Photos</b>", "Home", "alpha", "home", "\u00c4pfel"}));
    EXPECT_TRUE(profile_names_from_entries({}).empty());
}

TEST_F(LogsModelTest, StatusFilterTable) {
    LogPageState state;
    state.entries = {
        run_entry("P", RunStatus::Pending, {}, 1),
        run_entry("P", RunStatus::Running, {}, 2),
        run_entry("P", RunStatus::Success, {}, 3),
        run_entry("P", RunStatus::Failed, {}, 4),
        run_entry("P", RunStatus::Skipped, {}, 5),
        run_entry("P", RunStatus::Cancelled, {}, 6),
        system_entry("Mount", "snapshot_mount", RunStatus::Success, {}, 7),
        system_entry("Install", "pbs_client_install", RunStatus::Failed, {}, 8),
        system_entry("Restore", "restore_started", RunStatus::Running, {}, 9),
    };
    struct Case {
        std::uint8_t filter;
        std::vector<std::int64_t> ids;
    };
    // Filters 1 to 5 look at runs only and 6 at system events only, so the failed install with id
    // 8 is missing under "Failed". Values past 6 filter nothing.
    const Case cases[] = {
        {0, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {1, {3}},        // a system event with status success is not "Successful"
        {2, {4}},
        {3, {5}},
        {4, {6}},
        {5, {1, 2}},     // pending and running
        {6, {7, 8, 9}},  // every system event, whatever its status
        {7, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {200, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case& c : cases) {
        // Without the cast, the 8-bit filter would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.filter));
        state.status_filter = c.filter;
        EXPECT_EQ(kept_ids(state), c.ids);
    }
}

TEST_F(LogsModelTest, ProfileFilterMatchesNamesByteForByte) {
    LogPageState state;
    state.entries = {
        run_entry("Home", RunStatus::Success, {}, 1),
        run_entry("home", RunStatus::Success, {}, 2),
        system_entry("Home", "snapshot_mount", RunStatus::Success, {}, 3),  // display name equals a profile's
        run_entry("Work", RunStatus::Failed, {}, 4),
    };
    // Must be filled before an index is used, since profile_index refers to this list. Index 0
    // means all profiles and n picks the name at n - 1, so 3 selects "home".
    state.profile_names = profile_names_from_entries(state.entries);
    ASSERT_EQ(state.profile_names, (std::vector<std::string>{"Home", "Work", "home"}));
    struct Case {
        std::uint32_t index;
        std::vector<std::int64_t> ids;
    };
    // Index 1 keeps ids 1 and 3: the system event counts because its display name equals the
    // profile's, while "home" differs in one byte and stays out.
    const Case cases[] = {
        {0, {1, 2, 3, 4}}, {1, {1, 3}}, {2, {4}}, {3, {2}},
        {4, {1, 2, 3, 4}},  // beyond the loaded names: no filtering
        {1000, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        state.profile_index = c.index;
        EXPECT_EQ(kept_ids(state), c.ids);
    }
}

TEST_F(LogsModelTest, SearchTrimsLowerCasesAndLooksAtTitleSubtitleAndError) {
    LogPageState state;
    state.entries = {
        run_entry("Home", RunStatus::Failed, std::nullopt, 1),                     // title "... failed"
        run_entry("Work", RunStatus::Success, "post hook FaIlEd quietly", 2),      // error text
        run_entry("Media", RunStatus::Success, std::nullopt, 3),
        system_entry("Client install", "pbs_client_install", RunStatus::Failed, "\u00c4RGER mit apt", 4),
        system_entry("Mount events", "snapshot_mount", RunStatus::Success, std::nullopt, 5),
        run_entry("\u0130stanbul", RunStatus::Skipped, std::nullopt, 6),
    };
    // Position 2 is the entry with id 3, the only one given a snapshot id, so "host/media" can
    // match nothing else.
    state.entries[2].run.snapshot_id = "host/media/2024-03-01T10:05:00Z";
    struct Case {
        const char* search;
        std::vector<std::int64_t> ids;
    };
    // "  FAILED  " finds id 1 through its title and id 2 through its error text, but not id 4,
    // whose status is failed too: a system event's title is just its display name. Lower-casing
    // U+0130 yields two code points, an "i" and a combining dot, so the query for id 6 has to
    // contain both.
    const Case cases[] = {
        {"", {1, 2, 3, 4, 5, 6}},
        {"   ", {1, 2, 3, 4, 5, 6}},
        {"  FAILED  ", {1, 2}},                  // a failed run's title; an error text in any case
        {"backup \u00abhome\u00bb", {1}},        // the run title as shown, lower-cased
        {"h\u00f6me", {}},
        {"\u00e4rger", {4}},                     // Unicode lower-casing of the error text
        {"client install", {4}},                 // a system event's title is its display name
        {"installation", {}},                    // ... not the system title
        {"mount events", {5}},
        {"host/media", {3}},                     // the subtitle's snapshot id
        {"today at 10:05", {1, 2, 3, 4, 5, 6}},  // every subtitle starts with the when text
        {"not started", {6}},                    // skipped without a message
        {"i\u0307stanbul", {6}},                 // full lower-casing of U+0130
        {"nothing like this", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search);
        state.search_text = c.search;
        EXPECT_EQ(kept_ids(state), c.ids);
    }
}

// Entry 3 drops out only through the profile and entry 4 only through the search text. Entry 2
// fails both the status and the search, which leaves entry 1.
TEST_F(LogsModelTest, AllThreeFiltersTogetherAndTheEmptyRowText) {
    LogPageState state;
    // With no entries loaded the text says the log is empty. Further down, where entries exist but
    // none pass, it blames the filters instead.
    EXPECT_EQ(empty_list_text(state), "No log entries yet.");
    EXPECT_TRUE(kept_ids(state).empty());

    state.entries = {
        run_entry("Home", RunStatus::Failed, "Error: timeout", 1),
        run_entry("Home", RunStatus::Success, std::nullopt, 2),
        run_entry("Work", RunStatus::Failed, "Error: timeout", 3),
        run_entry("Home", RunStatus::Failed, "Error: disk full", 4),
    };
    state.profile_names = profile_names_from_entries(state.entries);
    state.status_filter = 2;
    state.profile_index = 1;  // Home
    state.search_text = "TIMEOUT";
    EXPECT_EQ(kept_ids(state), (std::vector<std::int64_t>{1}));
    state.search_text = "nothing";
    EXPECT_TRUE(kept_ids(state).empty());
    EXPECT_EQ(empty_list_text(state), "No log entries match the current filters.");
}

TEST_F(LogsModelTest, PlaceholderTexts) {
    EXPECT_EQ(loading_text(), "Loading log\u2026");
    // The error is appended as it came, angle brackets included. No markup escaping takes place at
    // this level.
    EXPECT_EQ(load_error_text("org.freedesktop.DBus.Error.ServiceUnknown: gone <now>"),
              "Could not load log: org.freedesktop.DBus.Error.ServiceUnknown: gone <now>");
}

// Strips white space at both ends and lower-cases by Unicode rules, while inner spaces stay. The
// tab and the no-break spaces show that trimming goes beyond the plain space.
TEST_F(LogsModelTest, SearchQueryForm) {
    EXPECT_EQ(search_query("  Mixed CASE\t"), "mixed case");
    EXPECT_EQ(search_query("\u00a0\u00c4\u00d6\u00a0"), "\u00e4\u00f6");  // no-break spaces are white space too
    EXPECT_EQ(search_query(""), "");
}

}  // namespace
}  // namespace corvanta::logs
