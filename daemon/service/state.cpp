// The shared parts, the settings the methods read and toggle, the stored profiles as the other
// operations read them, and what start-up and retirement ask of the state.
#include "daemon/service/service.hpp"

#include <libintl.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/client/pbs/pbs.hpp"
#include "core/client/pbs/running_backups.hpp"
#include "core/jobs/group_lock.hpp"
#include "core/model/health.hpp"
#include "core/secrets/profile_redact.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/kept_run_ends.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kStateLog = "corvanta::daemon::service";
}

DaemonService::DaemonService(db::Database database, host_scheduler::Options host_schedule,
                             mount_manager::MountManager::Options mount_options)
    : shared_(std::make_shared<Shared>(std::move(database), std::move(host_schedule), mount_options)) {}

FairGuarded<db::Database>::Locked DaemonService::lock_db() {
    auto db = shared_->db.lock();
    (void)db->reopen_if_writable();
    return db;
}

void DaemonService::close_database_for_exit() {
    // Held from here to the process's end: nothing writes after the file is closed, and a call
    // that wrote before is on the disk.
    static std::optional<FairGuarded<db::Database>::Locked> held_to_the_end;
    save_unsaved_run_ends();
    // What the database still does not take outlives the process in a file the next start reads.
    persist_unsaved_run_ends(true);
    auto db = shared_->db.lock();
    // Closing the file's only connection checkpoints its write-ahead log and removes it with the
    // shared index; an in-memory database takes its place for whatever still runs.
    auto memory = db::Database::open_in_memory();
    if (memory) {
        count_database_swap();
        *db = std::move(*memory);
    } else {
        log::warn(kStateLog, "the database could not be closed before exiting", {{"err", memory.error().display()}});
    }
    held_to_the_end.emplace(std::move(db));
}

std::optional<std::string> DaemonService::progress_message(std::int64_t profile_id) {
    std::lock_guard lock(shared_->progress_mutex);
    auto it = shared_->progress_messages.find(profile_id);
    if (it == shared_->progress_messages.end()) return std::nullopt;
    return it->second;
}

void DaemonService::set_progress_message(std::int64_t profile_id, std::string text) {
    std::lock_guard lock(shared_->progress_mutex);
    shared_->progress_messages[profile_id] = std::move(text);
}

void DaemonService::clear_progress_message(std::int64_t profile_id) {
    std::lock_guard lock(shared_->progress_mutex);
    shared_->progress_messages.erase(profile_id);
}

// ---- settings and the host ----------------------------------------------------------------------

bool DaemonService::is_pause_all_backups() const {
    return app_settings::load_app_settings_for_query().tray.pause_all_backups;
}

bool DaemonService::is_onboarding_completed() const {
    return app_settings::load_app_settings_for_query().onboarding.completed;
}

Result<bool> DaemonService::toggle_pause_all_backups() {
    CORVANTA_TRY(auto saved, app_settings::update_app_settings([](app_settings::AppSettings& s) {
                     s.tray.pause_all_backups = !s.tray.pause_all_backups;
                 }));
    return saved.tray.pause_all_backups;
}

Result<void> DaemonService::complete_onboarding() {
    CORVANTA_TRY_VOID(
        app_settings::update_app_settings([](app_settings::AppSettings& s) { s.onboarding.completed = true; }));
    return {};
}

bool DaemonService::is_pbs_client_available() { return pbs::PbsClient::is_available(); }

bool DaemonService::is_host_cli_available() { return paths::cli_available(); }

// ---- stored profiles ----------------------------------------------------------------------------

Result<std::vector<profile::BackupProfile>> DaemonService::list_profiles() {
    CORVANTA_TRY(auto shared, profiles_for_client());
    return *shared;
}

Result<std::shared_ptr<const std::vector<profile::BackupProfile>>> DaemonService::profiles_for_client() {
    // The Profiles and Restore pages ask at every visit: answered without reading any secret.
    auto db = lock_db();
    return db->kept_profiles_for_client();
}

Result<profile::BackupProfile> DaemonService::get_profile(std::int64_t profile_id) {
    CORVANTA_TRY(auto p, profile_with_credentials(profile_id));
    return profile::redact_profile_for_client(std::move(p));
}

Result<profile::BackupProfile> DaemonService::profile_with_credentials(std::int64_t profile_id) {
    auto db = lock_db();
    return db->get_profile(profile_id);
}

std::optional<std::string> DaemonService::profile_name(std::int64_t profile_id) {
    auto p = profile_with_credentials(profile_id);
    if (!p) return std::nullopt;
    return p->name;
}

void DaemonService::record_system_event(const std::string& kind, const std::string& display_name,
                                        profile::RunStatus status, const std::optional<std::string>& message) {
    (void)record_system_event_in(std::nullopt, kind, display_name, status, message);
}

bool DaemonService::record_system_event_in(std::optional<std::uint64_t> db_generation, const std::string& kind,
                                           const std::string& display_name, profile::RunStatus status,
                                           const std::optional<std::string>& message) {
    auto db = lock_db();
    // Tested under the hold that writes: a reset swaps the database under the same lock.
    if (db_generation && shared_->db_generation.load() != *db_generation) return false;
    auto r = db->insert_system_event(kind, display_name, status, message);
    if (!r) {
        log::error(kStateLog, "failed to record activity log system event",
                   {{"err", r.error().display()}, {"kind", kind}, {"display_name", display_name}});
    }
    return true;
}

void DaemonService::reconcile_interrupted_runs() {
    // The runs alone, in one query: the profiles themselves (and their secrets) are not needed.
    auto unfinished = [&] {
        auto db = lock_db();
        return db->unfinished_runs();
    }();
    if (!unfinished) {
        log::error(kStateLog, "could not reconcile interrupted backup runs", {{"err", unfinished.error().display()}});
        return;
    }
    // Every unfinished run, not only the newest: a refusal stored after a run that was then
    // killed would otherwise hide it, and no backup of this process can be running yet.
    bool kept_any = false;
    for (const auto& run : *unfinished) {
        // Its end came from the file the last process kept it in.
        if (has_unsaved_run_ends()) {
            std::lock_guard lock(shared_->unsaved_mutex);
            if (shared_->unsaved_runs.count(run.id) != 0) continue;
        }
        {
            auto starting = shared_->starting_profiles.lock();
            if (starting->count(run.profile_id) != 0) continue;
        }
        if (pbs::backup_process_running(run.profile_id)) continue;
        {
            // A run of a group another instance backs up is that instance's to close. Profiles are
            // read only for the (rare) unfinished runs, so a clean start reads none.
            auto db = lock_db();
            auto profile = db->get_profile(run.profile_id);
            if (profile && group_lock::held_elsewhere(health::backup_group_key(*profile))) continue;
        }
        UnsavedRunEnd closing;
        closing.profile_id = run.profile_id;
        closing.db_generation = shared_->db_generation.load();
        closing.started_at = run.started_at;
        closing.end.status = profile::RunStatus::Failed;
        closing.end.message = std::string(gettext("Interrupted (application restarted)"));
        closing.finished_at = time::now();
        auto db = lock_db();
        auto finished =
            db->finish_run_at(run.id, closing.finished_at, closing.end.status, closing.end.message, 0, std::nullopt);
        if (finished) {
            log::info(kStateLog, "reconciled interrupted backup run",
                      {{"profile_id", run.profile_id}, {"run_id", run.id}});
            continue;
        }
        // A closing the disk refuses now is kept and written like a run end: the `running` row
        // of a process that is gone must not hold the profile until the next restart.
        log::error(kStateLog, "failed to reconcile run; its closing is kept until the database takes it",
                   {{"profile_id", run.profile_id}, {"run_id", run.id}, {"err", finished.error().display()}});
        closing.reason = finished.error().display();
        keep_unsaved_end(run.id, std::move(closing));
        kept_any = true;
    }
    if (kept_any) persist_unsaved_run_ends(false);
}

void DaemonService::restore_kept_run_ends() {
    auto loaded = kept_run_ends::load();
    if (!loaded) {
        // Outside input: a file we did not write, or a broken one, is never half taken.
        const std::string file = kept_run_ends::file_path().string();
        auto aside = kept_run_ends::set_aside();
        log::error(kStateLog, "the file of unsaved run ends is not ours or not readable; it is set aside",
                   {{"file", file},
                    {"err", loaded.error()},
                    {"set_aside_as", aside ? aside->string() : aside.error().display()}});
        return;
    }
    if (loaded->empty()) return;
    std::size_t taken = 0;
    {
        auto db = lock_db();
        const std::uint64_t generation = shared_->db_generation.load();
        for (auto& e : *loaded) {
            // Only onto the run it was kept for, while that run is still open: an end saved
            // meanwhile, or one of a database made anew since, is not written over the history.
            // A history that cannot be read now keeps the end rather than lose it.
            auto run = db->find_run(e.run_id);
            if (run &&
                (!*run || (*run)->profile_id != e.profile_id || (*run)->started_at.seconds != e.started_at.seconds ||
                 !profile::is_pending_or_running((*run)->status))) {
                log::warn(kStateLog, "a kept run end does not match an open run of the history; dropped",
                          {{"profile_id", e.profile_id}, {"run_id", e.run_id}});
                continue;
            }
            UnsavedRunEnd kept;
            kept.profile_id = e.profile_id;
            kept.db_generation = generation;
            kept.started_at = e.started_at;
            kept.end.status = e.status;
            kept.end.message = std::move(e.message);
            kept.end.bytes = e.bytes_uploaded;
            kept.end.snapshot_id = std::move(e.snapshot_id);
            kept.finished_at = e.finished_at;
            kept.reason = std::move(e.reason);
            keep_unsaved_end(e.run_id, std::move(kept));
            ++taken;
        }
    }
    log::info(kStateLog, "run ends kept at the last stop are taken up",
              {{"count", taken}, {"file", kept_run_ends::file_path().string()}});
    save_unsaved_run_ends();
    // The file now holds what is still kept (nothing when all were written or dropped).
    persist_unsaved_run_ends(false);
}

// ---- life of the process ------------------------------------------------------------------------

bool DaemonService::has_active_backups() {
    auto starting = shared_->starting_profiles.lock();
    return !starting->empty();
}

}  // namespace corvanta::daemon
