// The data reset: running backups stopped, mounts detached, the database swapped out, the user's
// local data deleted and a new database opened (also when the deletion failed).
#include "daemon/service/service.hpp"

#include "core/base/log.hpp"
#include "core/client/pbs/running_backups.hpp"
#include "core/jobs/reset.hpp"
#include "core/store/app_settings.hpp"

namespace corvanta::daemon {

namespace {
constexpr const char* kResetLog = "corvanta::daemon::service";
}

Result<void> DaemonService::reset_all_data() {
    std::lock_guard serial(shared_->reset_mutex);
    // 0. Count the reset and hold off new starts. Every start marked before this belongs to the
    // old data from now on: it may still finish, but it neither releases what the reset clears
    // nor writes into the database that replaces the old one.
    std::vector<std::pair<std::int64_t, std::shared_ptr<RunStop>>> runs;
    {
        auto starting = shared_->starting_profiles.lock();
        shared_->resetting.store(true);
        shared_->reset_epoch.fetch_add(1);
        for (const auto& [id, stop] : *starting) runs.emplace_back(id, stop);
    }
    struct StartsAgain {
        DaemonService& service;
        ~StartsAgain() {
            auto starting = service.shared_->starting_profiles.lock();
            service.shared_->resetting.store(false);
        }
    } starts_again{*this};

    // 1. Stop every backup as the user's Stop does: a hook step under way ends with its process
    // group (it would otherwise go on working on data that is being deleted), a client is ended,
    // and a run between the two starts nothing more.
    for (const auto& [id, stop] : runs) {
        if (stop) (void)stop->request();
        (void)pbs::cancel_running_backup(id);
    }
    // 2, 3. Marks and progress texts.
    shared_->starting_profiles.lock()->clear();
    {
        std::lock_guard lock(shared_->progress_mutex);
        shared_->progress_messages.clear();
    }
    // 4. Every mount comes off, or nothing is deleted.
    CORVANTA_TRY_VOID(shared_->mount_manager.unmount_all());
    // 5. The host's start-up entries, with no lock held (this runs the host's service manager).
    reset::remove_autostart_artifacts();
    // 6, 7. An empty database in place of the file, so the file can go; the folders deleted; a new
    // database file. The database lock is held throughout, so no call writes a profile, a run or a
    // secret into folders being deleted (a file written meanwhile would make the deletion fail).
    {
        auto db = lock_db();
        CORVANTA_TRY(auto memory, db::Database::open_in_memory());
        count_database_swap();
        *db = std::move(memory);
        shared_->db_generation.fetch_add(1);
        auto wiped = reset::delete_local_folders();
        // Also after a failed deletion the service goes on with a database file: one left in
        // memory would lose everything written from now on at the service's end.
        auto fresh = db::Database::open();
        if (fresh) *db = std::move(*fresh);
        if (!wiped) {
            log::warn(kResetLog, "the data reset could not delete every file", {{"err", wiped.error()}});
            return fail(std::move(wiped.error()));
        }
        if (!fresh) return fail(std::move(fresh.error()));
    }
    // The reset settings' language at once (the system's), not the old one until a restart.
    speak_settings_language(app_settings::load_app_settings_for_query());
    log::info(kResetLog, "all local Corvanta data was reset");
    return {};
}

}  // namespace corvanta::daemon
