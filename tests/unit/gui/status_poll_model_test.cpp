// The backup actions' toasts and the status poll's decisions, generations included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/state/status_poll_model.hpp"
#include "i18n/i18n.hpp"
#include "tests/support/language.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta {
namespace {

using namespace status_poll;
using profile::BackupStartResult;
using profile::ProfileStatus;
using profile::RunStatus;

// A fixed clock keeps the ages exact. The half second in the fraction lets a test add a nanosecond
// without carrying into the seconds.
constexpr time::Timestamp kNow{1'700'000'000, 500'000'000};

// Builds an enabled profile whose last run ended secs_ago seconds before kNow and started ten
// seconds earlier. The finish carries the same nanoseconds as kNow, so the age is a whole number
// of seconds, and a negative secs_ago puts it in the future. The finish time is set for every
// status, even Running and Pending; a test that needs an unfinished run has to reset it.
ProfileStatus finished(std::string name, RunStatus st, std::int64_t secs_ago, std::optional<std::string> error = {}) {
    ProfileStatus s;
    s.profile_name = std::move(name);
    s.enabled = true;
    profile::BackupRun run;
    run.status = st;
    run.started_at = {kNow.seconds - secs_ago - 10, 0};
    run.finished_at = time::Timestamp{kNow.seconds - secs_ago, kNow.nanos};
    run.error_message = std::move(error);
    s.last_run = run;
    return s;
}

// Covers each way a start request can be answered. An accepted start and an already running backup
// both end with the last flag set, while a refusal leaves it false. A result with neither flag
// gives the default reaction.
TEST(StatusPollModelTest, StartReactions) {
    struct Case {
        const char* what;
        BackupStartResult result;
        StartReaction expected;
    };
    BackupStartResult started;
    started.started = true;
    // skipped and already_running are set together here, so already_running has to be looked at
    // before the plain refusal. Its message is shown as it came, without the "Backup not started:
    // " prefix a refusal gets.
    BackupStartResult running;
    running.skipped = true;
    running.already_running = true;
    running.message = "A backup for this profile is already running. Use Stop to cancel it first.";
    BackupStartResult refused;
    refused.skipped = true;
    refused.message = "Backups are paused";
    // Without a message, "Preflight check failed" takes its place: behind the prefix for a
    // refusal, on its own for a backup that is already running.
    BackupStartResult refused_silent;
    refused_silent.skipped = true;
    BackupStartResult running_silent = refused_silent;
    running_silent.already_running = true;
    const std::vector<Case> cases{
        {"accepted",
         started,
         {ToastSpec{"Backup running — see Overview for progress. Large backups can take a while.", 6}, true, true,
          true}},
        {"already running", running, {ToastSpec{*running.message, 10}, true, true, true}},
        {"refused", refused, {ToastSpec{"Backup not started: Backups are paused", 8}, true, true, false}},
        {"refused without message",
         refused_silent,
         {ToastSpec{"Backup not started: Preflight check failed", 8}, true, true, false}},
        {"already running without message", running_silent, {ToastSpec{"Preflight check failed", 10}, true, true, true}},
        {"neither", BackupStartResult{}, StartReaction{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(after_start(c.result), c.expected);
    }
}

// The two answers that found nothing to stop leave the second member of ToastSpec unset, while the
// others give a number. A count of 0 has its own sentence, so "Stopping 0 backups…" never appears.
TEST(StatusPollModelTest, ActionToasts) {
    EXPECT_EQ(start_failed_toast("x"), (ToastSpec{"Failed to start backup: x", 6}));
    EXPECT_EQ(cancel_toast(true), (ToastSpec{"Backup cancellation requested…", 4}));
    EXPECT_EQ(cancel_toast(false), (ToastSpec{"No backup is running for this profile.", std::nullopt}));
    EXPECT_EQ(cancel_failed_toast("e"), (ToastSpec{"Could not cancel backup: e", 6}));
    EXPECT_EQ(cancel_all_toast(0), (ToastSpec{"No backup is currently running.", std::nullopt}));
    EXPECT_EQ(cancel_all_toast(3), (ToastSpec{"Stopping 3 backups…", 4}));
    EXPECT_EQ(cancel_all_failed_toast("e"), (ToastSpec{"Could not cancel backups: e", 6}));
}

// pick_finished returns an index into the list it was given, or nothing when no entry qualifies.
TEST(StatusPollModelTest, PickFinishedWindowAndOrder) {
    // 59 s is still reported, 60 s is not; a finish in the future counts as just now.
    EXPECT_EQ(pick_finished({finished("a", RunStatus::Success, 59)}, kNow), 0u);
    EXPECT_EQ(pick_finished({finished("a", RunStatus::Success, 60)}, kNow), std::nullopt);
    EXPECT_EQ(pick_finished({finished("a", RunStatus::Success, -30)}, kNow), 0u);
    // 59.9 s truncates to 59.
    auto almost = finished("a", RunStatus::Success, 59);
    // Moves the finish one second back and one nanosecond forward, which makes the age
    // 59.999999999 s. Subtracting the seconds fields alone would give 60 and drop the entry, so
    // the nanoseconds have to be part of the difference.
    almost.last_run->finished_at->nanos = kNow.nanos + 1;
    almost.last_run->finished_at->seconds -= 1;  // 60 s minus a nanosecond ago
    EXPECT_EQ(pick_finished({almost}, kNow), 0u);

    // The first in list order wins; skipped entries: no run, in progress, unfinished, too old.
    ProfileStatus no_run;
    // This run ended a second ago and would qualify by its age; only the progress flag rules it
    // out.
    auto busy = finished("busy", RunStatus::Success, 1);
    busy.backup_in_progress = true;
    auto unfinished = finished("u", RunStatus::Running, 1);
    unfinished.last_run->finished_at.reset();
    // Pending keeps its finish time, so the status itself must exclude the entry; checking for a
    // missing finish would not be enough.
    auto pending_with_finish = finished("p", RunStatus::Pending, 1);
    std::vector<ProfileStatus> list{no_run,          busy, unfinished, pending_with_finish,
                                    finished("old", RunStatus::Success, 600), finished("first", RunStatus::Failed, 5),
                                    finished("second", RunStatus::Success, 1)};
    // Index 5 is "first", which ended 5 s ago. "second" ended later, 1 s ago, but the order of the
    // list decides and not the most recent finish.
    EXPECT_EQ(pick_finished(list, kNow), 5u);
}

// The profile name holds markup characters that must come through unchanged. A failure loses its
// leading "Error: " when the text is fit to show. With no text, a lock error or 161 characters,
// the general sentence appears instead, and the long text is not cut to fit. A cancelled or still
// running run gives no toast at all.
TEST(StatusPollModelTest, FinishedToasts) {
    struct Case {
        const char* what;
        RunStatus status;
        std::optional<std::string> error;
        std::optional<ToastSpec> expected;
    };
    const std::vector<Case> cases{
        {"success", RunStatus::Success, std::nullopt, ToastSpec{"Backup completed: Docs & <b>", 5}},
        {"failed with detail", RunStatus::Failed, "Error: connection refused",
         ToastSpec{"Backup failed (Docs & <b>): connection refused", 8}},
        {"failed without text", RunStatus::Failed, std::nullopt, ToastSpec{"Backup «Docs & <b>» failed", 8}},
        {"failed, lock error", RunStatus::Failed, "unable to acquire backup group lock",
         ToastSpec{"Backup «Docs & <b>» failed", 8}},
        {"failed, detail too long", RunStatus::Failed, std::string(161, 'x'),
         ToastSpec{"Backup «Docs & <b>» failed", 8}},
        {"skipped with reason", RunStatus::Skipped, "Backups are paused",
         ToastSpec{"Backup skipped (Docs & <b>): Backups are paused", 8}},
        {"skipped without reason", RunStatus::Skipped, std::nullopt,
         ToastSpec{"Backup skipped (Docs & <b>): skipped", 8}},
        {"cancelled", RunStatus::Cancelled, std::nullopt, std::nullopt},
        {"running", RunStatus::Running, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The age of one second plays no part here, since finished_toast receives only the name
        // and the run.
        auto s = finished("Docs & <b>", c.status, 1, c.error);
        EXPECT_EQ(finished_toast(s.profile_name, *s.last_run), c.expected);
    }
}

// LanguageScope needs a sandbox, which the plain TEST cases above do not have.
class FinishedToastLanguageTest : public testing::SandboxTest {};

// The finish toast speaks the program's language.
TEST_F(FinishedToastLanguageTest, TheToastSpeaksTheChosenLanguage) {
    struct Case {
        i18n::UiLanguage language;
        std::string success;
        std::string failure;
    };
    // Only the words around the detail are translated; "connection refused" stays as the client
    // reported it. The French rows have a space before the colon, so the punctuation belongs to
    // the translated text and cannot be added by shared code.
    const std::vector<Case> cases{
        {i18n::UiLanguage::German, "Sicherung abgeschlossen: Docs",
         "Sicherung fehlgeschlagen (Docs): connection refused"},
        {i18n::UiLanguage::French, "Sauvegarde terminée : Docs", "Échec de la sauvegarde (Docs) : connection refused"},
        {i18n::UiLanguage::Italian, "Backup completato: Docs", "Backup non riuscito (Docs): connection refused"},
    };
    for (const auto& c : cases) {
        testing::LanguageScope language(sandbox(), c.language);
        auto ok = finished("Docs", RunStatus::Success, 1);
        auto failed = finished("Docs", RunStatus::Failed, 1, "Error: connection refused");
        EXPECT_EQ(finished_toast(ok.profile_name, *ok.last_run), (ToastSpec{c.success, 5}));
        EXPECT_EQ(finished_toast(failed.profile_name, *failed.last_run), (ToastSpec{c.failure, 8}));
    }
}

// An answer with no backup in progress ends the poll, and at most one profile is reported for it.
TEST(StatusPollModelTest, OnlyTheFirstFinishedProfileGetsAToastAndACancelledOneNone) {
    PollGenerations gens;
    auto g = gens.start();
    // Both runs lie within the 60 second window. Index 0 is picked, so the failure of "b" gets no
    // toast of its own.
    auto d = decide_poll_answer(gens, g, {finished("a", RunStatus::Success, 3), finished("b", RunStatus::Failed, 2)},
                                kNow);
    EXPECT_TRUE(d.stop_poll);
    EXPECT_EQ(d.picked, 0u);
    EXPECT_EQ(d.toast, (ToastSpec{"Backup completed: a", 5}));
    EXPECT_TRUE(d.final_refresh);

    // The first answer used up its generation, so a second decision needs a new one; with the old
    // g the result would be empty.
    g = gens.start();
    d = decide_poll_answer(gens, g,
                           {finished("a", RunStatus::Cancelled, 3), finished("b", RunStatus::Success, 2)}, kNow);
    EXPECT_TRUE(d.stop_poll);
    // A cancelled run is still picked, it just has nothing to say. The search does not move on to
    // "b", although that backup succeeded.
    EXPECT_EQ(d.picked, 0u);
    EXPECT_EQ(d.toast, std::nullopt);
}

// One busy profile holds back the whole decision. "b" ended a second ago and would be picked on
// its own, but the answer stays empty and the generation stays current, so the next answer can
// decide.
TEST(StatusPollModelTest, InProgressKeepsPolling) {
    PollGenerations gens;
    auto g = gens.start();
    auto busy = finished("a", RunStatus::Running, 0);
    busy.backup_in_progress = true;
    auto d = decide_poll_answer(gens, g, {busy, finished("b", RunStatus::Success, 1)}, kNow);
    EXPECT_EQ(d, PollDecision{});
    EXPECT_TRUE(gens.is_current(g));
}

TEST(StatusPollModelTest, TwoAnswersOfOnePollShowOneToast) {
    PollGenerations gens;
    auto g = gens.start();
    const std::vector<ProfileStatus> quiet{finished("a", RunStatus::Success, 1)};
    // decide_poll_answer finishes the generation in gens as part of stopping the poll. That is why
    // the second call, with the same g and the same list, counts as stale and returns an empty
    // decision.
    auto first = decide_poll_answer(gens, g, quiet, kNow);
    auto second = decide_poll_answer(gens, g, quiet, kNow);
    EXPECT_TRUE(first.stop_poll);
    EXPECT_TRUE(first.toast);
    EXPECT_EQ(second, PollDecision{});
    EXPECT_EQ(gens.current(), std::nullopt);
}

// start() replaces a poll that is still open, with no finish() needed in between. Generations must
// differ for this to work, because an answer is matched to its poll by that value alone.
TEST(StatusPollModelTest, AnOldPollsLateAnswerNeitherStopsTheNewPollNorToasts) {
    PollGenerations gens;
    auto old_gen = gens.start();
    auto new_gen = gens.start();
    EXPECT_NE(old_gen, new_gen);
    // The same list would stop the poll and show a toast if it came with new_gen.
    auto d = decide_poll_answer(gens, old_gen, {finished("a", RunStatus::Success, 1)}, kNow);
    EXPECT_EQ(d, PollDecision{});
    EXPECT_TRUE(gens.is_current(new_gen));
    // finish() returns true once, for the current generation. It returns false for one that was
    // replaced and for one that is already finished, and a stale call leaves the current poll
    // running.
    EXPECT_FALSE(gens.finish(old_gen));
    EXPECT_TRUE(gens.finish(new_gen));
    EXPECT_FALSE(gens.finish(new_gen));
}

}  // namespace
}  // namespace corvanta
