/*
 * Decides what follows a backup action or a poll answer and returns it as plain values, leaving
 * the widgets to the caller. For an answer, decide_poll_answer first looks for backups in
 * progress, then ends the generation, and only then picks a finished run and words its toast.
 * PollGenerations is the only state, and the caller owns it and passes it in; the current time is
 * passed in as well.
 */
#include "gui/state/status_poll_model.hpp"

#include <algorithm>

#include "core/model/health.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::status_poll {

using i18n::tr_fmt;
using profile::RunStatus;

namespace {

// How long after its finish a run still counts as "just finished".
constexpr std::int64_t kJustFinishedSecs = 59;

}  // namespace

StartReaction after_start(const profile::BackupStartResult& result) {
    StartReaction reaction;
    // Tested before `started`, so a result with both flags set is treated as skipped.
    if (result.skipped) {
        const std::string msg = result.message ? *result.message : tr_fmt("Preflight check failed");
        if (result.already_running) {
            reaction.toast = ToastSpec{msg, 10};
            // The backup already running is followed as if this start had begun it, so its end is
            // reported too.
            reaction.start_polling = true;
        } else {
            reaction.toast = ToastSpec{tr_fmt("Backup not started: {msg}", {{"msg", msg}}), 8};
        }
        reaction.refresh_profiles = true;
        reaction.switch_to_overview = true;
        return reaction;
    }
    if (result.started) {
        reaction.toast =
            ToastSpec{tr_fmt("Backup running — see Overview for progress. Large backups can take a while."), 6};
        reaction.switch_to_overview = true;
        reaction.refresh_profiles = true;
        reaction.start_polling = true;
    }
    // With neither flag set, the reaction is still the default one: no toast, no refresh, no poll.
    return reaction;
}

ToastSpec start_failed_toast(const std::string& error_display) {
    return {tr_fmt("Failed to start backup: {err}", {{"err", error_display}}), 6};
}

ToastSpec cancel_toast(bool found_running) {
    if (found_running) return {tr_fmt("Backup cancellation requested…"), 4};
    return {tr_fmt("No backup is running for this profile."), std::nullopt};
}

ToastSpec cancel_failed_toast(const std::string& error_display) {
    return {tr_fmt("Could not cancel backup: {err}", {{"err", error_display}}), 6};
}

ToastSpec cancel_all_toast(std::uint32_t count) {
    // Zero has its own sentence; the plural form would say "Stopping 0 backups…".
    if (count == 0) return {tr_fmt("No backup is currently running."), std::nullopt};
    return {
        i18n::tr_n("Stopping {count} backup…", "Stopping {count} backups…", count, {{"count", std::to_string(count)}}),
        4};
}

ToastSpec cancel_all_failed_toast(const std::string& error_display) {
    return {tr_fmt("Could not cancel backups: {err}", {{"err", error_display}}), 6};
}

std::optional<std::size_t> pick_finished(const std::vector<profile::ProfileStatus>& statuses, time::Timestamp now) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const auto& s = statuses[i];
        // decide_poll_answer calls this only when no backup is in progress, so that part of the
        // test matters to other callers.
        if (!s.last_run || s.backup_in_progress) continue;
        const auto& run = *s.last_run;
        // A run without a finish time cannot be dated. With one, a finish 59.9 s ago truncates to
        // 59 and still counts, while one 60 s ago is passed over.
        if (!run.finished_at) continue;
        // Whole seconds, truncated toward zero; a finish in the future counts as just now.
        if (time::whole_seconds_between(*run.finished_at, now) > kJustFinishedSecs) continue;
        if (profile::is_pending_or_running(run.status)) continue;
        // A cancelled run can be picked too. It then gets no toast, and the entries after it are
        // not looked at.
        return i;
    }
    return std::nullopt;
}

std::optional<ToastSpec> finished_toast(const std::string& profile_name, const profile::BackupRun& run) {
    switch (run.status) {
        case RunStatus::Success:
            return ToastSpec{tr_fmt("Backup completed: {name}", {{"name", profile_name}}), 5};
        case RunStatus::Failed: {
            auto reason = health::display_backup_error_message(run.error_message);
            // The reason is shown only when there is one and the health rules find it worth
            // showing; otherwise the toast just names the profile.
            if (reason && health::should_show_backup_failure_detail(*reason)) {
                return ToastSpec{
                    tr_fmt("Backup failed ({name}): {reason}", {{"name", profile_name}, {"reason", *reason}}), 8};
            }
            return ToastSpec{tr_fmt("Backup «{name}» failed", {{"name", profile_name}}), 8};
        }
        case RunStatus::Skipped: {
            const std::string reason = run.error_message ? *run.error_message : tr_fmt("skipped");
            return ToastSpec{tr_fmt("Backup skipped ({name}): {reason}", {{"name", profile_name}, {"reason", reason}}),
                             8};
        }
        case RunStatus::Cancelled:
        case RunStatus::Pending:
        case RunStatus::Running: return std::nullopt;
    }
    // Reached only by a value outside the statuses named above.
    return std::nullopt;
}

std::uint64_t PollGenerations::start() {
    // `last_` survives finish() and reset(), so a number is not given out again. After two starts
    // the running generation is 2, and an answer carrying 1 is no longer current.
    running_ = ++last_;
    return *running_;
}

bool PollGenerations::finish(std::uint64_t generation) {
    if (!is_current(generation)) return false;
    // With nothing running, a second call with the same number returns false; this is what makes
    // the end of a poll happen once.
    running_.reset();
    return true;
}

PollDecision decide_poll_answer(PollGenerations& generations, std::uint64_t generation,
                                const std::vector<profile::ProfileStatus>& statuses, time::Timestamp now) {
    PollDecision decision;
    // An empty list counts as quiet and ends the poll without a toast.
    const bool in_progress = std::any_of(statuses.begin(), statuses.end(),
                                         [](const profile::ProfileStatus& s) { return s.backup_in_progress; });
    // One busy profile keeps the whole poll going. If A finishes while B still runs, A's toast
    // waits for B, and A is passed over if its finish is by then more than 59 s old.
    if (in_progress) return decision;
    // Only the running generation's first quiet answer ends the poll and reports the run; a
    // superseded or already ended poll's answer only refreshes.
    if (!generations.finish(generation)) return decision;
    decision.stop_poll = true;
    decision.picked = pick_finished(statuses, now);
    if (decision.picked) {
        const auto& status = statuses[*decision.picked];
        // `last_run` needs no test here: pick_finished returns only entries that have one.
        decision.toast = finished_toast(status.profile_name, *status.last_run);
    }
    // Set even when no run was picked or the run gets no toast.
    decision.final_refresh = true;
    return decision;
}

}  // namespace corvanta::status_poll
