// The overview's decisions: the fetch's steps, the job order, the health summary, job subtitles and
// icons, and the update hint.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "gui/overview/dashboard_model.hpp"

namespace corvanta {
namespace {

using dbus_client::DbusClientError;
using profile::HealthState;
using profile::ProfileStatus;
using profile::RunStatus;
using window::StatusIcon;

// The defaults describe an enabled, healthy job that has not run yet, so a test sets just the
// fields it is about; last_run stays unset until a test assigns it.
ProfileStatus status(std::string name, bool enabled = true, HealthState health = HealthState::Ok) {
    ProfileStatus s;
    s.profile_name = std::move(name);
    s.enabled = enabled;
    s.health = health;
    return s;
}

profile::BackupRun run(RunStatus st) {
    profile::BackupRun r;
    r.status = st;
    // A fixed start time keeps the results independent of the clock.
    r.started_at = {1'700'000'000, 0};
    return r;
}

// job_row_order returns positions in its input rather than sorted copies, so the names are looked
// up through those positions.
std::vector<std::string> names_in_order(const std::vector<ProfileStatus>& statuses) {
    std::vector<std::string> out;
    for (auto i : window::job_row_order(statuses)) out.push_back(statuses[i].profile_name);
    return out;
}

// Names are compared byte by byte with no case folding: "B" (0x42) comes before "a" (0x61), which
// comes before "b" (0x62).
TEST(DashboardModelTest, JobOrderRunningFirstThenBytewiseNames) {
    std::vector<ProfileStatus> s{status("b"), status("B"), status("a")};
    EXPECT_EQ(names_in_order(s), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_FALSE(window::any_in_progress(s));

    // Element 0 is "b", the last in name order. Once its running flag is set it moves to the
    // front, while the other two keep their name order.
    s[0].backup_in_progress = true;
    EXPECT_EQ(names_in_order(s), (std::vector<std::string>{"b", "B", "a"}));
    EXPECT_TRUE(window::any_in_progress(s));

    // A prefix sorts first; equal names keep the service's order (stable).
    std::vector<ProfileStatus> t{status("ab"), status("a"), status("x"), status("a")};
    // The two rows named "a" cannot be told apart by name, so the check below compares positions:
    // 1 and 3 come first in input order, then "ab" at 0 and "x" at 2.
    t[1].profile_id = 1;
    t[3].profile_id = 2;
    auto order = window::job_row_order(t);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 0, 2}));
}

// Pausing is decided before health, and even when there are no profiles. Otherwise enabled jobs in
// Critical or Warning are counted, Unknown does not count as a fault, and with nothing to report
// the result is no summary at all rather than a reassuring one.
TEST(DashboardModelTest, HealthSummaryCases) {
    struct Case {
        const char* what;
        std::vector<ProfileStatus> statuses;
        bool paused;
        std::optional<window::HealthSummary> expected;
    };
    // Critical and warning summaries share this body; the icon, the style and the title are what
    // the counts change.
    const std::string body =
        "Based on the warning and critical thresholds in each profile. Check the jobs below, run a backup, or adjust "
        "thresholds in Settings.";
    // The second field, filled with a health style in the other summaries, stays empty here.
    const window::HealthSummary pause{"media-playback-pause-symbolic", std::nullopt, "Scheduled backups are paused",
                                      "Automatic backups will not start until you resume them in Settings."};
    // With both kinds present the critical icon wins and the title counts each kind: two enabled
    // critical jobs, one warning and a disabled critical one give "2 critically overdue, 1 needs
    // attention", the disabled job left out. With one kind alone the title speaks of backup jobs
    // instead. Number changes both noun and verb: "1 backup job needs", "2 backup jobs need".
    const std::vector<Case> cases{
        {"no profiles", {}, false, std::nullopt},
        {"no profiles, paused", {}, true, pause},
        {"critical but paused", {status("a", true, HealthState::Critical)}, true, pause},
        {"two critical, one warning, a disabled critical",
         {status("a", true, HealthState::Critical), status("b", true, HealthState::Critical),
          status("c", true, HealthState::Warning), status("d", false, HealthState::Critical)},
         false,
         window::HealthSummary{"dialog-error-symbolic", "health-critical", "2 critically overdue, 1 needs attention",
                               body}},
        {"critical only",
         {status("a", true, HealthState::Critical), status("b", true, HealthState::Ok)},
         false,
         window::HealthSummary{"dialog-error-symbolic", "health-critical", "1 backup job critically overdue", body}},
        {"warnings only",
         {status("a", true, HealthState::Warning), status("b", true, HealthState::Warning),
          status("c", true, HealthState::Unknown)},
         false,
         window::HealthSummary{"dialog-warning-symbolic", "health-warning", "2 backup jobs need attention", body}},
        {"one warning",
         {status("a", true, HealthState::Warning)},
         false,
         window::HealthSummary{"dialog-warning-symbolic", "health-warning", "1 backup job needs attention", body}},
        {"one critical, two warnings",
         {status("a", true, HealthState::Critical), status("b", true, HealthState::Warning),
          status("c", true, HealthState::Warning)},
         false,
         window::HealthSummary{"dialog-error-symbolic", "health-critical", "1 critically overdue, 2 need attention",
                               body}},
        {"only disabled ones unhealthy",
         {status("a", false, HealthState::Critical), status("b", false, HealthState::Warning)},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole optional is compared, so an unexpected summary fails the case just as a
        // missing one does.
        EXPECT_EQ(window::health_summary(c.statuses, c.paused), c.expected);
    }
}

// The ellipsis appears when there is neither a duration nor a message. A duration goes in
// parentheses before the colon and a message after it, and either one removes the ellipsis.
TEST(DashboardModelTest, InProgressTexts) {
    auto s = status("a");
    s.backup_in_progress = true;
    EXPECT_EQ(window::in_progress_status_text(s, std::nullopt), "Backup in progress…");
    EXPECT_EQ(window::in_progress_status_text(s, "5 min"), "Backup in progress (5 min)");
    s.progress_message = "12 MiB uploaded";
    EXPECT_EQ(window::in_progress_status_text(s, std::nullopt), "Backup in progress: 12 MiB uploaded");
    EXPECT_EQ(window::in_progress_status_text(s, "42s"), "Backup in progress (42s): 12 MiB uploaded");
}

// The subtitle is chosen in layers: a running backup replaces everything, then comes the disabled
// text, then a base text with an optional health suffix. The base is the given summary, or "No
// backup run yet" when last_run is unset. The suffix needs both Warning or Critical health and a
// day count.
TEST(DashboardModelTest, JobSubtitles) {
    struct Case {
        const char* what;
        ProfileStatus status;
        std::optional<std::string> duration;
        std::optional<std::string> summary;
        std::string expected;
    };
    // Running outranks disabled, and the summary passed for this case, the word "ignored", must
    // not show up in the result.
    auto running_disabled = status("a", false);
    running_disabled.backup_in_progress = true;
    running_disabled.last_run = run(RunStatus::Running);

    // On an enabled job, Critical health with a day count would bring the suffix; here the
    // disabled text must stand alone.
    auto disabled = status("a", false, HealthState::Critical);
    disabled.days_since_last_success = 3;

    auto warn9 = status("a", true, HealthState::Warning);
    warn9.last_run = run(RunStatus::Success);
    warn9.days_since_last_success = 9;

    // Without a day count the suffix has no number to show, so the summary stands alone despite
    // the Warning.
    auto warn_no_days = status("a", true, HealthState::Warning);
    warn_no_days.last_run = run(RunStatus::Success);

    // last_run is unset although a last success is counted. The two fields are read independently,
    // so both texts appear, joined by a dash.
    auto critical_never = status("a", true, HealthState::Critical);
    critical_never.days_since_last_success = 30;

    // A day count alone does not bring the suffix while health is Ok.
    auto ok_with_days = status("a", true, HealthState::Ok);
    ok_with_days.last_run = run(RunStatus::Success);
    ok_with_days.days_since_last_success = 1;

    // The job has run but its summary text is empty, so the subtitle begins with the suffix and no
    // dash is put in front of it.
    auto empty_summary = status("a", true, HealthState::Critical);
    empty_summary.last_run = run(RunStatus::Failed);
    empty_summary.days_since_last_success = 2;

    // One day is the singular case: "1 day ago", where the case above has "2 days ago".
    auto warn1 = status("a", true, HealthState::Warning);
    warn1.last_run = run(RunStatus::Failed);
    warn1.days_since_last_success = 1;

    const std::vector<Case> cases{
        {"disabled but running", running_disabled, "2 min", "ignored", "Backup in progress (2 min)"},
        {"disabled", disabled, std::nullopt, std::nullopt, "Disabled — scheduled backups are paused"},
        {"never run", status("a"), std::nullopt, std::nullopt, "No backup run yet"},
        {"warning, 9 days", warn9, std::nullopt, "successful, Today at 10:00",
         "successful, Today at 10:00 \u2014 Last success 9 days ago (check health thresholds)"},
        {"warning without days", warn_no_days, std::nullopt, "successful, Today at 10:00",
         "successful, Today at 10:00"},
        {"critical, never run", critical_never, std::nullopt, std::nullopt,
         "No backup run yet \u2014 Last success 30 days ago (check health thresholds)"},
        {"healthy with days", ok_with_days, std::nullopt, "successful, Yesterday at 09:00",
         "successful, Yesterday at 09:00"},
        {"empty base text", empty_summary, std::nullopt, "", "Last success 2 days ago (check health thresholds)"},
        {"warning, one day", warn1, std::nullopt, "", "Last success 1 day ago (check health thresholds)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(window::job_subtitle(c.status, c.duration, c.summary), c.expected);
    }
}

// The live flag outranks the last result, as the first case shows with a failed run and Critical
// health. Failed, Skipped and Cancelled give an error or warning icon even though health is Ok.
// After a Success health decides, so a job whose last run succeeded can still show the error icon.
TEST(DashboardModelTest, JobPrefixIcons) {
    struct Case {
        const char* what;
        std::optional<RunStatus> last;
        HealthState health;
        bool in_progress;
        StatusIcon expected;
    };
    const std::vector<Case> cases{
        {"in progress", RunStatus::Failed, HealthState::Critical, true, {"view-refresh-symbolic", "accent"}},
        {"no run", std::nullopt, HealthState::Ok, false, {"clock-symbolic", "dim-label"}},
        {"pending", RunStatus::Pending, HealthState::Ok, false, {"view-refresh-symbolic", "accent"}},
        {"running", RunStatus::Running, HealthState::Ok, false, {"view-refresh-symbolic", "accent"}},
        {"failed", RunStatus::Failed, HealthState::Ok, false, {"dialog-error-symbolic", "error"}},
        {"skipped", RunStatus::Skipped, HealthState::Ok, false, {"dialog-warning-symbolic", "warning"}},
        {"cancelled", RunStatus::Cancelled, HealthState::Ok, false, {"dialog-warning-symbolic", "warning"}},
        {"success ok", RunStatus::Success, HealthState::Ok, false, {"emblem-ok-symbolic", "success"}},
        {"success warning", RunStatus::Success, HealthState::Warning, false, {"dialog-warning-symbolic", "warning"}},
        {"success critical", RunStatus::Success, HealthState::Critical, false, {"dialog-error-symbolic", "error"}},
        {"success unknown", RunStatus::Success, HealthState::Unknown, false, {"help-about-symbolic", "dim-label"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = status("a", true, c.health);
        // An empty value in the table means the job has never run, so last_run must stay unset to
        // reach the clock icon.
        if (c.last) s.last_run = run(*c.last);
        s.backup_in_progress = c.in_progress;
        EXPECT_EQ(window::job_prefix(s), c.expected);
    }
}

TEST(DashboardModelTest, UpdateHint) {
    updates::UpdateState state;
    // A state with no stored offer gives no hint.
    EXPECT_EQ(window::update_hint_version(state), std::nullopt);
    state.available = updates::UpdateAvailability{"1.0.5", "v1.0.5", "", "", std::nullopt, "", std::nullopt};
    EXPECT_EQ(window::update_hint_version(state), "1.0.5");
    state.dismissed_tag = "v1.0.5";  // dismissing does not hide the hint
    EXPECT_EQ(window::update_hint_version(state), "1.0.5");
    // The offer stays stored and its tag is still "v1.0.5", so it is the version text that removes
    // the hint. The cut lies above 1.0.4 and no higher than 1.0.5; these literals have to move
    // along with the version they are compared against.
    state.available->version = "1.0.4";
    EXPECT_EQ(window::update_hint_version(state), std::nullopt);
    state.available->version = "0.9.0";
    EXPECT_EQ(window::update_hint_version(state), std::nullopt);
}

TEST(DashboardModelTest, Texts) {
    // The "&" and "<b>" come back unescaped: the result is plain text, and a caller that feeds it
    // to a markup parser has to escape it first.
    EXPECT_EQ(window::error_row_text("boom & <b>"), "Daemon not reachable: boom & <b>");
    window::DashboardData data;
    // Default-made entries are enough, because the detail text reports sizes and not contents.
    data.statuses.resize(2);
    data.recent_activity.resize(6);
    EXPECT_EQ(window::apply_detail(data), "jobs=2 activity=6 mounts=0");
}

// Seven scripted calls (the statuses: `profiles` of them); a call listed in `fail` fails with its name.
class FakeCalls final : public window::DashboardCalls {
public:
    // Log of the calls in the order they arrive. The activity call adds a second entry with its
    // limit, which lets a test check that argument too.
    std::vector<std::string> made;
    // Holds one call name at a time; left empty it matches none of the names, so the calls going
    // through answer() succeed.
    std::string fail;
    // Mounts and keys have their own switches because they do not go through answer(), so naming
    // them in `fail` has no effect.
    bool fail_mounts = false;
    bool fail_keys = false;
    // Number of statuses returned. Together with `completed` it decides whether the key count is
    // asked for.
    std::size_t profiles = 1;
    bool completed = true;

    template <class T>
    dbus_client::Result<T> answer(const char* name, T value) {
        // The name is logged before the failure is decided, so a failing call still ends up as the
        // last entry; the test for required failures relies on that.
        made.emplace_back(name);
        if (fail == name) return tl::unexpected(DbusClientError::failure(std::string(name) + " failed"));
        return value;
    }
    dbus_client::Result<bool> pbs_client_available() override { return answer("pbs", true); }
    dbus_client::Result<std::vector<ProfileStatus>> list_statuses() override {
        // Makes `profiles` identical copies; zero gives the empty list of a first run.
        return answer("statuses", std::vector<ProfileStatus>(profiles, status("a")));
    }
    dbus_client::Result<std::vector<profile::ActivityLogEntry>> list_recent_activity(std::uint32_t limit) override {
        // The limit goes in ahead of the call's own name, so one request for six entries leaves
        // "limit=6" and then "activity".
        made.push_back("limit=" + std::to_string(limit));
        return answer("activity", std::vector<profile::ActivityLogEntry>(2));
    }
    dbus_client::Result<bool> is_onboarding_completed() override { return answer("onboarding", completed); }
    dbus_client::Result<bool> pause_all_backups() override { return answer("paused", true); }
    dbus_client::Result<std::vector<pbs_mount::ActiveMount>> list_active_mounts() override {
        made.emplace_back("mounts");
        if (fail_mounts) return tl::unexpected(DbusClientError::failure("mounts failed"));
        // Three mounts here and four keys below differ from the empty list and zero that a skipped
        // or failed call leaves behind.
        return std::vector<pbs_mount::ActiveMount>(3);
    }
    dbus_client::Result<std::uint32_t> count_encryption_keys() override {
        made.emplace_back("keys");
        if (fail_keys) return tl::unexpected(DbusClientError::failure("keys failed"));
        return 4u;
    }
};

// The key count is wanted in just one of the four combinations: no profile exists and the
// onboarding guide is not completed.
TEST(DashboardModelTest, CollectMakesItsCallsInOrderAndAsksForKeysOnlyWhileTheCardCanShow) {
    struct Case {
        const char* name;
        std::size_t profiles;
        bool completed;
        bool keys_asked;
    };
    for (const Case& c : {Case{"profiles exist", 1, true, false}, Case{"profiles, guide open", 1, false, false},
                          Case{"no profile, guide done", 0, true, false}, Case{"first run", 0, false, true}}) {
        SCOPED_TRACE(c.name);
        FakeCalls calls;
        calls.profiles = c.profiles;
        calls.completed = c.completed;
        std::vector<std::string> made_before_early;
        std::optional<window::DashboardData> early;
        // The callback receives the partial data in the middle of the collection. Both the log and
        // the data are copied at that moment, since later calls go on extending the log.
        auto data = window::collect_dashboard_data(calls, std::nullopt, [&](const window::DashboardData& d) {
            made_before_early = calls.made;
            early = d;
        });
        ASSERT_TRUE(data) << data.error().display();
        std::vector<std::string> expected{"pbs", "statuses", "limit=6", "activity", "onboarding", "paused"};
        // The required answers are handed on before the slower calls are made.
        EXPECT_EQ(made_before_early, expected);
        // Without this check a callback that never ran would go on to an access of an empty
        // optional.
        ASSERT_TRUE(early);
        EXPECT_EQ(early->statuses.size(), c.profiles);
        // The fake has three mounts to give, so an empty list here shows that the early data was
        // handed over before they were asked for.
        EXPECT_TRUE(early->active_mounts.empty());
        expected.emplace_back("mounts");
        if (c.keys_asked) expected.emplace_back("keys");
        EXPECT_EQ(calls.made, expected);
        EXPECT_TRUE(data->pbs_client_available);
        EXPECT_EQ(data->statuses.size(), c.profiles);
        EXPECT_EQ(data->recent_activity.size(), 2u);
        EXPECT_EQ(data->onboarding_completed, c.completed);
        EXPECT_TRUE(data->pause_all_backups);
        EXPECT_EQ(data->active_mounts.size(), 3u);
        // When the keys are not asked for, the count stays at zero although the fake would answer
        // four.
        EXPECT_EQ(data->encryption_key_count, c.keys_asked ? 4u : 0u);
    }
}

// Each required call is made to fail in turn. The collection must return that call's own error and
// make no further call, which is why the failing name has to be the last one logged.
TEST(DashboardModelTest, CollectStopsAtTheFirstRequiredFailure) {
    const std::vector<std::string> order{"pbs", "statuses", "activity", "onboarding", "paused"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        FakeCalls calls;
        calls.fail = order[i];
        auto data = window::collect_dashboard_data(calls);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().display(), order[i] + " failed");
        EXPECT_EQ(calls.made.back(), order[i]);
        // The optional calls come after the required ones, so neither may have been reached.
        for (const char* later : {"mounts", "keys"}) {
            EXPECT_EQ(std::count(calls.made.begin(), calls.made.end(), later), 0) << later;
        }
    }
}

// Mounts and keys are optional: when they fail the collection still succeeds, with an empty list
// and a count of zero in their place.
TEST(DashboardModelTest, CollectDegradesMountsAndKeys) {
    FakeCalls calls;
    // No profiles and an unfinished guide are needed here, otherwise the key call would be skipped
    // and its failure would go untested.
    calls.profiles = 0;
    calls.completed = false;
    calls.fail_mounts = true;
    calls.fail_keys = true;
    auto data = window::collect_dashboard_data(calls);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->active_mounts.empty());
    EXPECT_EQ(data->encryption_key_count, 0u);
    // A zero count alone could also mean the keys were never asked for; one log entry shows that
    // the call was made and failed.
    EXPECT_EQ(std::count(calls.made.begin(), calls.made.end(), "keys"), 1);
}

// A failed connection leads to one attempt to start the service and one more connection. When that
// fails too the fetch gives up, with no further round.
TEST(DashboardModelTest, FetchStartsTheServiceOnceAndKeepsTheSecondError) {
    int connects = 0;
    int ensures = 0;
    window::FetchLink link{[&]() -> dbus_client::Result<dbus_client::CorvantaDaemonProxy> {
                               ++connects;
                               // The attempt's number goes into the message, so "connect 2" below
                               // can only come from the second attempt.
                               return tl::unexpected(DbusClientError::connection("connect " + std::to_string(connects)));
                           },
                           [&] { ++ensures; }};
    auto data = window::fetch_dashboard_data(link);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().display(), "connect 2");
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(ensures, 1);
}

}  // namespace
}  // namespace corvanta
