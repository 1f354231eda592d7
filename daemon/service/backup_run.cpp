// A backup run after its start was accepted: the run thread (pre-backup hooks, the client with its
// progress texts), the finish (status, the verification and prune after a successful upload,
// post-backup hooks, notification, release of what the start took), and cancelling. A run that a data reset overtook
// touches only what still is its own.
#include "daemon/service/service.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/client/pbs/pbs.hpp"
#include "core/client/pbs/running_backups.hpp"
#include "core/client/restore/command.hpp"
#include "core/jobs/group_lock.hpp"
#include "core/jobs/post_backup.hpp"
#include "core/jobs/pre_backup.hpp"
#include "core/model/health.hpp"
#include "core/model/post_backup.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/kept_run_ends.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kBackupRunLog = "corvanta::daemon::service";

// Whether the run's row is gone: its profile was deleted while the run lasted (deleting a profile
// does not stop its backup) and took its runs along. Such an end can never be written.
bool run_row_gone(db::Database& db, std::int64_t run_id) {
    auto found = db.find_run(run_id);
    return found && !found->has_value();
}

// A failure that does not end the run is told after what the message already says.
void add_note(std::optional<std::string>& message, std::string note) {
    message = message && !message->empty() ? fmt::format("{}; {}", *message, note) : std::move(note);
}

// What a stopped client reports; a run stopped before its client ran ends the same way.
pbs::BackupResult stopped_by_user() { return pbs::BackupResult{130, "Backup cancelled by user.", 0}; }
}  // namespace

// ---- the user's stop ----------------------------------------------------------------------------

bool RunStop::request() {
    std::lock_guard lock(mutex_);
    const bool first = !requested_;
    requested_ = true;
    const bool phase_running = phase_ && !phase_->stopped();
    if (phase_running) phase_->stop();
    return first || phase_running;
}

bool RunStop::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

std::shared_ptr<process::ChildStop> RunStop::begin_phase(bool honour_earlier) {
    std::lock_guard lock(mutex_);
    phase_ = std::make_shared<process::ChildStop>();
    if (requested_ && honour_earlier) phase_->stop();
    return phase_;
}

void RunStop::end_phase() {
    std::lock_guard lock(mutex_);
    phase_.reset();
}

void DaemonService::run_backup_task(profile::BackupProfile profile, notify::NotifierSlot slot, RunTicket run) {
    // The run's progress texts and notifications in the language of the settings as they are now.
    speak_settings_language(app_settings::load_app_settings_for_query());
    // Which pre-backup step failed: the run's message when the hooks stop it, and also when they
    // failed without fail_on_error and the backup went on.
    std::optional<PreBackupFailure> hook_failure;
    Result<pbs::BackupResult> outcome = [&]() -> Result<pbs::BackupResult> {
        const auto hook_stop = run.stop->begin_phase(true);
        const auto hooks = pre_backup::run_pre_backup_hooks(profile, run.run_id, hook_stop.get());
        run.stop->end_phase();
        if (run.stop->requested()) return stopped_by_user();
        if (auto text = pre_backup::pre_backup_failure_text(profile.pre_backup, hooks)) {
            hook_failure = PreBackupFailure{std::move(*text), !hooks.ok};
        }
        if (!hooks.ok) {
            return fail(
                CoreError::pbs_command(hook_failure ? hook_failure->text : i18n::tr_fmt("Pre-backup hooks failed")));
        }
        // A reset while the hooks ran asked this backup to stop; the client is not started for
        // data the user has just wiped.
        if (!same_epoch(run)) return fail(CoreError::pbs_command(i18n::tr_fmt("Backup cancelled")));
        // The client backs up a copy with the staging folder added; the stored profile stays.
        profile::BackupProfile copy = profile;
        copy.paths = pre_backup::effective_backup_paths(profile);
        const std::string preparing = i18n::tr_fmt("Preparing backup…");
        set_run_progress(run, preparing);
        slot->update_later(preparing);
        if (run.stop->requested()) return stopped_by_user();
        // The start's checks found the client ready a moment ago: its version is not asked again.
        pbs::BackupLimits limits;
        limits.client_checked = true;
        return pbs::PbsClient::run_backup_inner(
            copy,
            [&](const std::string& text) {
                // A stop that came while the client was being started found nothing to end yet.
                if (run.stop->requested()) (void)pbs::cancel_running_backup(run.profile_id);
                set_run_progress(run, text);
                slot->update_later(text);
            },
            limits);
    }();
    finish_backup_run(slot, run, outcome, hook_failure);
    // Last: after this the thread touches nothing shared.
    std::lock_guard lock(shared_->runs_mutex);
    --shared_->live_runs;
    shared_->runs_done.notify_all();
}

void DaemonService::finish_backup_run(const notify::NotifierSlot& slot, const RunTicket& run,
                                      const Result<pbs::BackupResult>& outcome,
                                      const std::optional<PreBackupFailure>& hook_failure) {
    using profile::RunStatus;
    const std::int64_t profile_id = run.profile_id;
    // 1, 2. Name and backup id (none when the profile was deleted meanwhile, or when the
    // database was replaced by a reset: the same id there is another profile).
    const auto stored = run_profile(run);
    std::optional<std::string> name;
    std::string backup_id;
    if (stored) {
        name = stored->name;
        backup_id = stored->backup_id;
    }

    // 3. Classify.
    const bool outlived_reset = !same_epoch(run);
    RunEnd end = classify_run_outcome(run, outcome, backup_id);
    // A failed pre-backup step is said as such: it ended the run (its own sentence, not a client
    // error), or it failed without stopping a backup that then succeeded.
    if (hook_failure && (hook_failure->ended_run || end.status == RunStatus::Success)) end.message = hook_failure->text;
    if (outlived_reset && end.status != RunStatus::Success) {
        // The reset asked the run to stop; whatever it ended with is that stop.
        end.status = RunStatus::Cancelled;
        end.message = i18n::tr_fmt("Backup cancelled");
    }

    // The checks the profile asks for after an upload; the run ends only once they are done.
    run_after_backup_checks(slot, run, end);

    // 4. Store, into the run's own database only.
    store_run_end(run, end);

    // 5. Post-backup hooks.
    run_post_backup_steps(slot, run, end);

    // 6. Notification: the live one ends with the run, as the final one or off the screen; a run
    // whose profile is gone (deleted, or wiped by a reset) tells nothing more. Queued behind the
    // run's earlier notifications; the run does not wait for it.
    slot->end_later(
        [name, status = end.status, detail = notification_error_detail(end.status, end.message, end.error_output)](
            std::optional<notify::BackupProgressNotifier> live) mutable {
            if (name) {
                notify_backup_finished(*name, status, detail, std::move(live));
            } else if (live) {
                live->withdraw();
            }
        });

    // 7. The staging folder is emptied while the profile is still marked: a start accepted after
    // the release below stages its own hook data there, which must not be wiped by this run.
    // After a reset the folder is gone or belongs to a newer start of a profile with this id.
    if (!outlived_reset) pre_backup::cleanup_profile_staging(profile_id);

    // 8-10. Release the run's hold: the group claim, then the mark with the progress text. The mark
    // is what makes the profile read as idle, so it goes last: a start made the moment the profile
    // reads idle finds the group free. While the mark is held no other start of this profile can
    // claim the group key, so the entry released here is this run's.
    release_group(run.group_key);
    release_mark(run);
}

DaemonService::RunEnd DaemonService::classify_run_outcome(const RunTicket& run,
                                                          const Result<pbs::BackupResult>& outcome,
                                                          const std::string& backup_id) {
    using profile::RunStatus;
    const std::int64_t profile_id = run.profile_id;
    const std::int64_t run_id = run.run_id;
    RunEnd end;
    if (!outcome) {
        end.message = health::stored_error_reason(outcome.error());
        log::error(kBackupRunLog, "backup failed",
                   {{"profile_id", profile_id}, {"run_id", run_id}, {"error", *end.message}});
        return end;
    }
    const auto& r = *outcome;
    if (!r.stderr_text.empty()) end.error_output = r.stderr_text;
    end.bytes = r.bytes_uploaded;
    if (r.exit_code == 0 && !health::is_backup_cancelled(r.stderr_text, 0)) {
        end.status = RunStatus::Success;
        end.snapshot_id = pbs::parse_snapshot_id_from_stderr(r.stderr_text, backup_id);
        std::vector<log::Field> fields{{"profile_id", profile_id},
                                       {"run_id", run_id},
                                       {"bytes", end.bytes},
                                       {"snapshot_id", end.snapshot_id.value_or("")}};
        // A limit the client could not take was left out; the run's line says so.
        if (r.rate_not_applied) fields.emplace_back("bandwidth_limit", *r.rate_not_applied);
        log::event(log::Level::Info, kBackupRunLog, "backup completed successfully", fields);
    } else if (health::is_backup_cancelled(r.stderr_text, r.exit_code)) {
        end.status = RunStatus::Cancelled;
        end.message = i18n::tr_fmt("Backup cancelled");
        log::info(kBackupRunLog, "backup cancelled", {{"profile_id", profile_id}, {"run_id", run_id}});
    } else {
        // Always a reason the user can act on, also for output without an "Error:" line.
        end.message = pbs::backup_failure_reason(r);
        if (health::is_pbs_backup_lock_error(r.stderr_text)) {
            log::error(kBackupRunLog, "backup failed: backup group lock held",
                       {{"profile_id", profile_id}, {"run_id", run_id}});
        } else {
            log::error(kBackupRunLog, "backup failed",
                       {{"profile_id", profile_id}, {"run_id", run_id}, {"message", end.message.value_or("")}});
        }
    }
    return end;
}

void DaemonService::run_post_backup_steps(const notify::NotifierSlot& slot, const RunTicket& run, RunEnd& end) {
    auto p = run_profile(run);
    if (!p) return;
    if (post_backup::post_backup_should_run(p->post_backup, end.status)) {
        const std::string running = i18n::tr_fmt("Running post-backup hooks…");
        set_run_progress(run, running);
        slot->update_later(running);
    }
    // Post-backup hooks run after an earlier stop too (they often undo what pre-backup hooks did);
    // a stop while they run ends them and the run.
    const auto hook_stop = run.stop->begin_phase(false);
    auto after = post_backup::apply_post_backup_after_run(
        *p, run.run_id, post_backup::FinishedRun{end.status, end.bytes, end.snapshot_id, end.message}, hook_stop.get());
    run.stop->end_phase();
    if (hook_stop->stopped()) {
        after.status = profile::RunStatus::Cancelled;
        after.message = i18n::tr_fmt("Backup cancelled");
        log::info(kBackupRunLog, "backup cancelled in its post-backup hooks",
                  {{"profile_id", run.profile_id}, {"run_id", run.run_id}});
    }
    // Folded into the run when they fail with fail_on_error, or when the user stopped them.
    if (after.status != end.status) {
        end.status = after.status;
        end.message = after.message;
        store_run_end(run, end);
    }
}

// ---- a run's end into the history ---------------------------------------------------------------

void DaemonService::store_run_end(const RunTicket& run, const RunEnd& end) {
    const time::Timestamp finished_at = time::now();
    std::string reason;
    {
        auto db = run_db(run);
        if (!db) {
            log::warn(kBackupRunLog, "backup run outlived a data reset; its result is not recorded",
                      {{"profile_id", run.profile_id}, {"run_id", run.run_id}});
            return;
        }
        auto stored =
            (*db)->finish_run_at(run.run_id, finished_at, end.status, end.message, end.bytes, end.snapshot_id);
        const bool gone = !stored && run_row_gone(**db, run.run_id);
        if (stored || gone) {
            if (stored && end.status == profile::RunStatus::Success) {
                (void)(*db)->clear_pending_retry(run.profile_id);
            }
            if (gone) {
                log::info(kBackupRunLog, "the run's end is not saved: its profile was deleted while it ran",
                          {{"profile_id", run.profile_id},
                           {"run_id", run.run_id},
                           {"status", db::run_status_text(end.status)}});
            }
            // A later end of the same run (post-backup hooks) supersedes a kept one.
            bool dropped = false;
            {
                std::lock_guard lock(shared_->unsaved_mutex);
                dropped = shared_->unsaved_runs.erase(run.run_id) != 0;
                if (dropped) shared_->unsaved_count.store(shared_->unsaved_runs.size());
            }
            db.reset();
            if (dropped) persist_unsaved_run_ends(false);
            return;
        }
        reason = stored.error().display();
    }
    // The backup happened whatever the disk says: the end is kept and written once the database
    // takes writes again, and the history shows it meanwhile.
    log::error(kBackupRunLog, "the run's end could not be saved in the history; it is kept until the database takes it",
               {{"profile_id", run.profile_id},
                {"run_id", run.run_id},
                {"status", db::run_status_text(end.status)},
                {"err", reason}});
    UnsavedRunEnd kept;
    kept.profile_id = run.profile_id;
    kept.db_generation = run.db_generation;
    kept.started_at = run.started_at;
    kept.end = end;
    kept.end.error_output.reset();
    kept.finished_at = finished_at;
    kept.reason = std::move(reason);
    keep_unsaved_end(run.run_id, std::move(kept));
    persist_unsaved_run_ends(false);
}

void DaemonService::keep_unsaved_end(std::int64_t run_id, UnsavedRunEnd kept) {
    std::lock_guard lock(shared_->unsaved_mutex);
    auto& slot = shared_->unsaved_runs[run_id];
    kept.version = slot.version + 1;
    slot = std::move(kept);
    shared_->unsaved_count.store(shared_->unsaved_runs.size());
}

void DaemonService::persist_unsaved_run_ends(bool at_stop) {
    std::lock_guard persisting(shared_->persist_mutex);
    std::vector<kept_run_ends::KeptRunEnd> ends;
    {
        std::lock_guard lock(shared_->unsaved_mutex);
        const std::uint64_t generation = shared_->db_generation.load();
        for (const auto& [run_id, kept] : shared_->unsaved_runs) {
            // Ends of a database that a reset replaced are never written; nothing to keep.
            if (kept.db_generation != generation) continue;
            kept_run_ends::KeptRunEnd e;
            e.run_id = run_id;
            e.profile_id = kept.profile_id;
            e.started_at = kept.started_at;
            e.finished_at = kept.finished_at;
            e.status = kept.end.status;
            e.message = kept.end.message;
            e.bytes_uploaded = kept.end.bytes;
            e.snapshot_id = kept.end.snapshot_id;
            e.reason = kept.reason;
            ends.push_back(std::move(e));
        }
    }
    // At the stop with nothing kept, a file another instance may have written since is left alone.
    if (at_stop && ends.empty()) return;
    const std::string file = kept_run_ends::file_path().string();
    auto saved = kept_run_ends::save(ends);
    if (saved) {
        if (at_stop) {
            log::warn(kBackupRunLog, "run ends the history could not take are kept for the next start",
                      {{"count", ends.size()}, {"file", file}});
        }
        return;
    }
    if (!at_stop) {
        log::warn(kBackupRunLog, "the unsaved run ends could not be written to their file; they stay in memory",
                  {{"file", file}, {"err", saved.error().display()}});
        return;
    }
    for (const auto& e : ends) {
        log::error(kBackupRunLog, "a run's end is lost: neither the history nor a file could keep it",
                   {{"profile_id", e.profile_id},
                    {"run_id", e.run_id},
                    {"status", db::run_status_text(e.status)},
                    {"snapshot_id", e.snapshot_id.value_or("")},
                    {"file", file},
                    {"err", saved.error().display()}});
    }
}

bool DaemonService::has_unsaved_run_ends() { return shared_->unsaved_count.load() != 0; }

void DaemonService::save_unsaved_run_ends() {
    if (!has_unsaved_run_ends()) return;
    std::map<std::int64_t, UnsavedRunEnd> todo;
    {
        std::lock_guard lock(shared_->unsaved_mutex);
        todo = shared_->unsaved_runs;
    }
    // Written, gone with its profile, or of a database that a reset replaced: no longer kept.
    std::map<std::int64_t, std::uint64_t> done;
    {
        auto db = lock_db();
        const std::uint64_t generation = shared_->db_generation.load();
        for (const auto& [run_id, kept] : todo) {
            if (kept.db_generation != generation) {
                done.emplace(run_id, kept.version);
                continue;
            }
            const auto& e = kept.end;
            auto stored = db->finish_run_at(run_id, kept.finished_at, e.status, e.message, e.bytes, e.snapshot_id);
            if (!stored && run_row_gone(*db, run_id)) {
                done.emplace(run_id, kept.version);
                log::info(
                    kBackupRunLog, "a kept run end is dropped: its profile was deleted",
                    {{"profile_id", kept.profile_id}, {"run_id", run_id}, {"status", db::run_status_text(e.status)}});
                continue;
            }
            // The others are still tried: one end the database refuses holds back no other.
            if (!stored) {
                log::debug(kBackupRunLog, "a kept run end is still not taken",
                           {{"run_id", run_id}, {"err", stored.error().display()}});
                continue;
            }
            if (e.status == profile::RunStatus::Success) (void)db->clear_pending_retry(kept.profile_id);
            done.emplace(run_id, kept.version);
            log::info(kBackupRunLog, "a kept run end was saved in the history",
                      {{"profile_id", kept.profile_id}, {"run_id", run_id}, {"status", db::run_status_text(e.status)}});
        }
    }
    std::unique_lock lock(shared_->unsaved_mutex);
    for (const auto& [run_id, version] : done) {
        // An end changed meanwhile (post-backup hooks) is written by the next save.
        auto it = shared_->unsaved_runs.find(run_id);
        if (it != shared_->unsaved_runs.end() && it->second.version == version) shared_->unsaved_runs.erase(it);
    }
    shared_->unsaved_count.store(shared_->unsaved_runs.size());
    lock.unlock();
    if (!done.empty()) persist_unsaved_run_ends(false);
}

void DaemonService::show_unsaved_end(profile::BackupRun& run, const UnsavedRunEnd& kept) {
    run.status = kept.end.status;
    run.finished_at = kept.finished_at;
    run.bytes_uploaded = kept.end.bytes;
    run.snapshot_id = kept.end.snapshot_id;
    run.error_message = kept.end.message;
    add_note(run.error_message,
             i18n::tr_fmt("The history could not be saved ({reason}); it is saved once the disk takes writes again.",
                          {{"reason", kept.reason}}));
}

void DaemonService::overlay_unsaved_end(profile::BackupRun& run) {
    if (!has_unsaved_run_ends()) return;
    std::lock_guard lock(shared_->unsaved_mutex);
    if (auto it = shared_->unsaved_runs.find(run.id); it != shared_->unsaved_runs.end())
        show_unsaved_end(run, it->second);
}

// ---- the checks after the upload -------------------------------------------------------------

namespace {

bool has_keep_rule(const profile::RetentionPolicy& p) {
    return p.keep_last || p.keep_daily || p.keep_weekly || p.keep_monthly || p.keep_yearly;
}

// Why the snapshot a run made could not be read back; none when it could.
std::optional<std::string> verification_failure(DaemonService& service, std::int64_t profile_id,
                                                const std::optional<std::string>& snapshot) {
    // Without the client naming the new snapshot there is nothing to verify it by.
    if (!snapshot) return std::string("the backup client did not name the new snapshot");
    const auto result = service.verify_snapshot(profile_id, *snapshot);
    if (!result) return health::stored_error_reason(result.error());
    if (!result->ok) return result->message.value_or("the snapshot could not be read back");
    return std::nullopt;
}

// Why the prune by the profile's keep rules failed; none when it went through.
std::optional<std::string> prune_failure(DaemonService& service, std::int64_t profile_id, std::uint32_t& removed) {
    const auto result = service.run_prune(profile_id, false);
    if (!result) return health::stored_error_reason(result.error());
    if (!result->ok) return result->message.value_or("the backup client refused the prune");
    removed = result->removed_count;
    return std::nullopt;
}

}  // namespace

void DaemonService::run_after_backup_checks(const notify::NotifierSlot& slot, const RunTicket& run, RunEnd& end) {
    using profile::RunStatus;
    if (end.status != RunStatus::Success || !same_epoch(run)) return;
    const auto p = run_profile(run);
    if (!p) return;
    const bool prune = p->retention.enabled && p->retention.run_after_backup && has_keep_rule(p->retention);
    const std::int64_t profile_id = run.profile_id;
    const std::int64_t run_id = run.run_id;
    std::optional<std::string> failure;
    if (p->verification.enabled && p->verification.run_after_backup) {
        const bool done = run_stoppable_check(slot, run, i18n::tr_fmt("Verifying the new snapshot…"), [&] {
            failure = verification_failure(*this, profile_id, end.snapshot_id);
        });
        if (!done) return end_cancelled_in_checks(run, end);
        if (failure) {
            log::warn(kBackupRunLog, "verification after backup failed",
                      {{"profile_id", profile_id}, {"run_id", run_id}, {"reason", *failure}, {"prune_skipped", prune}});
            add_note(end.message,
                     i18n::tr_fmt("Verification of the new snapshot failed: {reason}", {{"reason", *failure}}));
            // The user asked for a prune: the run says why none ran.
            if (prune) add_note(end.message, i18n::tr_fmt("Prune skipped: the new snapshot could not be verified"));
            if (p->verification.fail_on_error) end.status = RunStatus::Failed;
            return;
        }
        log::info(kBackupRunLog, "new snapshot verified", {{"profile_id", profile_id}, {"run_id", run_id}});
        // What ran after the upload is told with the run, where its entry and details show it.
        add_note(end.message, i18n::tr_fmt("Verified"));
    }
    if (!prune) return;
    std::uint32_t removed = 0;
    const bool done = run_stoppable_check(slot, run, i18n::tr_fmt("Pruning old snapshots…"),
                                          [&] { failure = prune_failure(*this, profile_id, removed); });
    if (!done) return end_cancelled_in_checks(run, end);
    if (failure) {
        log::warn(kBackupRunLog, "prune after backup failed",
                  {{"profile_id", profile_id}, {"run_id", run_id}, {"reason", *failure}});
        add_note(end.message, i18n::tr_fmt("Prune after backup failed: {reason}", {{"reason", *failure}}));
        return;
    }
    log::info(kBackupRunLog, "pruned after backup",
              {{"profile_id", profile_id}, {"run_id", run_id}, {"removed", removed}});
    add_note(end.message, removed == 0 ? i18n::tr_fmt("No old snapshots to remove")
                                       : i18n::tr_n("Removed {count} old snapshot", "Removed {count} old snapshots",
                                                    removed, {{"count", std::to_string(removed)}}));
}

void DaemonService::end_cancelled_in_checks(const RunTicket& run, RunEnd& end) {
    end.status = profile::RunStatus::Cancelled;
    end.message = i18n::tr_fmt("Backup cancelled");
    log::info(kBackupRunLog, "backup cancelled in its checks after the upload",
              {{"profile_id", run.profile_id}, {"run_id", run.run_id}});
}

bool DaemonService::run_stoppable_check(const notify::NotifierSlot& slot, const RunTicket& run,
                                        const std::string& progress, const std::function<void()>& check) {
    set_run_progress(run, progress);
    slot->update_later(progress);
    const auto stop = run.stop->begin_phase(true);
    if (!stop->stopped()) {
        const restore::ScopedCommandStop scope(*stop);
        check();
    }
    run.stop->end_phase();
    return !stop->stopped();
}

// ---- the run's hold on the shared parts ---------------------------------------------------------

void DaemonService::release_mark(const RunTicket& run) {
    auto starting = shared_->starting_profiles.lock();
    if (!same_epoch(run)) return;
    starting->erase(run.profile_id);
    // Under the mark's lock: a cancel sets its text under that lock only while the mark is there,
    // so none is left on a profile that reads idle, and a start accepted after this sets its own.
    std::lock_guard lock(shared_->progress_mutex);
    shared_->progress_messages.erase(run.profile_id);
}

void DaemonService::release_group(const std::string& group_key) {
    if (group_key.empty()) return;
    auto groups = shared_->busy_groups.lock();
    groups->erase(group_key);
    group_lock::release(group_key);
}

void DaemonService::set_run_progress(const RunTicket& run, std::string text) {
    // Tested under the progress lock: the reset empties the texts after it counts itself, so a
    // text set here either is emptied by it or sees the new count.
    std::lock_guard lock(shared_->progress_mutex);
    if (same_epoch(run)) shared_->progress_messages[run.profile_id] = std::move(text);
}

std::optional<FairGuarded<db::Database>::Locked> DaemonService::run_db(const RunTicket& run) {
    auto db = lock_db();
    if (shared_->db_generation.load() != run.db_generation) return std::nullopt;
    return std::optional<FairGuarded<db::Database>::Locked>(std::move(db));
}

std::optional<profile::BackupProfile> DaemonService::run_profile(const RunTicket& run) {
    auto db = run_db(run);
    if (!db) return std::nullopt;
    auto p = (*db)->get_profile(run.profile_id);
    if (!p) return std::nullopt;
    return std::move(*p);
}

// ---- cancelling ---------------------------------------------------------------------------------

Result<bool> DaemonService::cancel_backup(std::int64_t profile_id) {
    const std::string cancelling = i18n::tr_fmt("Cancelling backup…");
    std::shared_ptr<RunStop> stop;
    {
        // The text is set while the mark is seen: the run's release takes the mark and the text
        // away together, so a cancel that comes as the run ends leaves no text behind.
        auto starting = shared_->starting_profiles.lock();
        if (auto it = starting->find(profile_id); it != starting->end()) {
            stop = it->second;
            set_progress_message(profile_id, cancelling);
        }
    }
    if (!stop) {
        if (!pbs::backup_process_running(profile_id)) return false;
        set_progress_message(profile_id, cancelling);
    }
    const bool asked = stop && stop->request();
    const bool killed = pbs::cancel_running_backup(profile_id);
    return asked || killed;
}

Result<std::uint32_t> DaemonService::cancel_all_running_backups() {
    std::vector<std::int64_t> ids;
    {
        auto starting = shared_->starting_profiles.lock();
        for (const auto& [id, stop] : *starting) ids.push_back(id);
    }
    std::uint32_t count = 0;
    for (const auto id : ids) {
        CORVANTA_TRY(const bool killed, cancel_backup(id));
        if (killed) ++count;
    }
    return count;
}

bool DaemonService::wait_for_backup_runs(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->runs_mutex);
    return shared_->runs_done.wait_for(lock, limit, [&] { return shared_->live_runs == 0; });
}

}  // namespace corvanta::daemon
