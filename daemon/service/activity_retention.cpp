// The activity log's retention: runs and system events older than the settings'
// `log_retention.retain_days` are deleted (0 keeps everything).
#include "daemon/service/service.hpp"

#include <algorithm>
#include <thread>

#include "core/base/log.hpp"
#include "core/store/app_settings.hpp"

namespace corvanta::daemon {

namespace {

constexpr const char* kActivityRetentionLog = "corvanta::daemon::log_retention_monitor";

using Clock = std::chrono::steady_clock;

// The write-ahead log is folded into the file once the batches since the last fold deleted this
// many rows: about the thousand pages at which SQLite itself would fold it.
constexpr std::uint64_t kFoldRows = 4 * db::kPruneBatchRows;
// ... or once they wrote this many pages to the log: on a busy machine the batches shrink to a few
// rows each, and every small commit writes the pages its rows share (index and table interior
// pages) again, so the rows alone would let the log grow several times past SQLite's own mark.
constexpr std::int64_t kFoldPages = 1000;

// The rows of the batch after one of `rows` that held the database for `held`.
std::uint32_t next_batch_rows(std::uint32_t rows, Clock::duration held, const PruneOptions& options,
                              std::uint32_t most) {
    const auto aim = std::chrono::duration_cast<Clock::duration>(options.batch_time);
    if (held <= aim / 2) return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{rows} * 2, most));
    if (held <= aim) return rows;
    const double scaled = static_cast<double>(rows) * std::chrono::duration<double>(aim).count() /
                          std::chrono::duration<double>(held).count();
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(scaled), 1, std::max<std::uint32_t>(rows / 2, 1));
}

template <class F>
struct AtScopeEnd {
    F f;
    ~AtScopeEnd() { f(); }
};
template <class F>
AtScopeEnd(F) -> AtScopeEnd<F>;

}  // namespace

void DaemonService::count_database_swap() {
    std::lock_guard fold(shared_->log_fold_mutex);
    ++shared_->db_swaps;
}

std::uint64_t DaemonService::database_swaps() {
    std::lock_guard fold(shared_->log_fold_mutex);
    return shared_->db_swaps;
}

std::optional<Result<db::LogFold>> DaemonService::fold_database_log(const std::string& file, std::uint64_t swaps) {
    std::lock_guard fold(shared_->log_fold_mutex);
    if (shared_->db_swaps != swaps) return std::nullopt;
    return db::fold_write_ahead_log(file);
}

Result<PrunedActivity> DaemonService::prune_old_activity_log(const PruneOptions& options) {
    // Read anew: a retention changed in the desktop program takes effect at the next prune.
    const auto settings = app_settings::load_app_settings_for_query();
    if (auto valid = app_settings::validate_log_retention(settings.log_retention); !valid) {
        log::warn(kActivityRetentionLog, "invalid log retention settings, skipping prune",
                  {{"message", valid.error()}});
        return PrunedActivity{};
    }
    const auto cutoff = app_settings::activity_log_cutoff(settings.log_retention);
    if (!cutoff) return PrunedActivity{};
    const std::uint32_t most_rows = std::max<std::uint32_t>(options.batch_rows, 1);
    std::uint32_t batch_rows = std::clamp<std::uint32_t>(options.first_batch_rows, 1, most_rows);
    const auto stopping = [&] { return is_retiring() || (options.stop != nullptr && options.stop->load()); };

    // The database is one connection behind `db`, and that connection folds the write-ahead log
    // into the file itself: at the commit that finds the log past a thousand pages, still under
    // `db`, for as long as the file's syncs take (up to half a second on a busy disk), every call
    // waiting. A clean-up's batches fill the log every few batches. So, for the clean-up alone and
    // against the rule of one connection, the shared connection folds nothing while it runs, and
    // the clean-up folds the log between its batches through a connection of its own to the file,
    // outside `db`, with a fold that neither waits for the shared connection's readers and writer
    // nor holds them up. The shared connection folds again however the clean-up ends. A database
    // that writes no log (in memory, read-only, read without its log) is left as it is, and so is
    // it once a fold failed (a full disk): the clean-up then goes on as before, its commits folding
    // the log under `db`, and fails as before when the disk refuses a batch.
    struct Folding {
        std::optional<std::string> file;  // while the clean-up folds the log
        std::uint64_t swaps = 0;          // of the database, when it began
        std::int64_t autofold_pages = 0;  // the shared connection's, to give back
        bool tried = false;
        std::uint64_t rows_since = 0;  // deleted since the last fold
        std::int64_t pages_since = 0;  // written to the log since the last fold
    } folding;
    // Under `db`, before the first batch: hands the folding over to the clean-up.
    const auto take_over_folding = [&](db::Database& db) {
        if (folding.tried) return;
        folding.tried = true;
        // Counted from here: what the shared connection wrote before is not the clean-up's.
        (void)db.take_pages_written();
        auto file = db.write_ahead_log_file();
        if (!file) return;
        auto pages = db.log_autofold_pages();
        if (!pages || *pages <= 0) return;
        if (auto off = db.set_log_autofold_pages(0); !off) return;
        folding.autofold_pages = *pages;
        folding.file = std::move(file);
        folding.swaps = database_swaps();
    };
    const auto give_back_folding = [&] {
        if (!folding.file) return;
        folding.file.reset();
        auto db = lock_db();
        if (auto on = db->set_log_autofold_pages(folding.autofold_pages); !on) {
            log::warn(kActivityRetentionLog, "the database's own folding of its log could not be switched on again",
                      {{"err", on.error().display()}});
        }
    };
    // Outside `db`.
    const auto fold = [&] {
        if (!folding.file) return;
        folding.rows_since = 0;
        folding.pages_since = 0;
        auto folded = fold_database_log(*folding.file, folding.swaps);
        if (!folded) {
            // The database was closed or replaced: its connection, if any, is a new one.
            folding.file.reset();
            return;
        }
        if (!*folded) {
            log::warn(kActivityRetentionLog, "the activity log's clean-up could not fold the database's log",
                      {{"err", folded->error().display()}});
            give_back_folding();
        }
    };
    // A clean-up that deleted nothing leaves the log as it found it.
    const AtScopeEnd end_folding{[&] {
        if (folding.rows_since > 0) fold();
        give_back_folding();
    }};

    PrunedActivity deleted;
    for (bool first = true;; first = false) {
        if (!first) {
            if (stopping()) break;
            const auto paused = Clock::now();
            if (folding.rows_since >= kFoldRows || folding.pages_since >= kFoldPages) fold();
            const auto left =
                options.pause - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paused);
            if (left > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(left);
        }
        Clock::duration held{};
        auto batch = [&] {
            auto db = lock_db();
            take_over_folding(*db);
            const auto began = Clock::now();
            // While the clean-up folds the log, that fold takes its batches to the disk; a commit's
            // own sync would wait under `db` (tens of ms on a busy disk, hundreds at times).
            auto r = db->prune_activity_batch(*cutoff, batch_rows, !folding.file.has_value());
            held = Clock::now() - began;
            folding.pages_since += db->take_pages_written();
            return r;
        }();
        if (!batch) return tl::unexpected(std::move(batch.error()));
        deleted.runs += batch->first;
        deleted.system_events += batch->second;
        folding.rows_since += batch->first + batch->second;
        if (batch->first + batch->second < batch_rows) break;
        batch_rows = next_batch_rows(batch_rows, held, options, most_rows);
    }
    if (deleted.runs + deleted.system_events > 0) {
        log::info(kActivityRetentionLog, "pruned old activity log entries",
                  {{"runs", deleted.runs},
                   {"system_events", deleted.system_events},
                   {"retain_days", settings.log_retention.retain_days}});
    }
    return deleted;
}

}  // namespace corvanta::daemon
