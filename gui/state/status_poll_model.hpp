// The decisions of the backup actions and of the 2 s status poll, without the toolkit: which toast
// a start, a cancel or a finished run gets, whether a start switches to the overview and starts the
// poll, and which answer of the poll may stop it.
//
// Generations. A poll is the sequence of ticks of one timer. Its answers come back in any order and
// may arrive after a newer poll started (a second backup) or after another answer already stopped
// it. Each poll therefore has a generation number, and every tick's task carries the generation it
// was started for. Only an answer of the current, still running generation may stop the poll and
// show the finished toast, and the first such answer ends the generation: a late answer of an old
// poll can never stop the poll of a newer backup, and two answers never show the same toast twice.
// Any answer still refreshes the pages.
//
// Toast texts are translated here and are plain text; the widget code escapes them before they
// become a toast's (markup-parsed) title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/time.hpp"
#include "core/model/profile.hpp"

namespace corvanta::status_poll {

// A toast's text and its time-out in seconds (none: libadwaita's default).
struct ToastSpec {
    std::string title;
    std::optional<unsigned> timeout_secs;
    friend bool operator==(const ToastSpec&, const ToastSpec&) = default;
};

// What the GTK thread does after RunBackup answered.
struct StartReaction {
    std::optional<ToastSpec> toast;
    bool refresh_profiles = false;
    bool switch_to_overview = false;
    bool start_polling = false;
    friend bool operator==(const StartReaction&, const StartReaction&) = default;
};
[[nodiscard]] StartReaction after_start(const profile::BackupStartResult& result);

// "Failed to start backup: {err}" (6 s).
[[nodiscard]] ToastSpec start_failed_toast(const std::string& error_display);

// CancelBackup answered true or false, or failed.
[[nodiscard]] ToastSpec cancel_toast(bool found_running);
[[nodiscard]] ToastSpec cancel_failed_toast(const std::string& error_display);
// CancelAllRunningBackups answered a count, or failed.
[[nodiscard]] ToastSpec cancel_all_toast(std::uint32_t count);
[[nodiscard]] ToastSpec cancel_all_failed_toast(const std::string& error_display);

// The index of the status whose finished run the poll reports: the first, in list order, that has
// a last run, no backup in progress, a finish time at most 59 s before `now` (a later one counts as
// just finished) and a finished status. None when there is no such status.
[[nodiscard]] std::optional<std::size_t> pick_finished(const std::vector<profile::ProfileStatus>& statuses,
                                                       time::Timestamp now);
// The toast of a finished run; none for a cancelled (or unfinished) run.
[[nodiscard]] std::optional<ToastSpec> finished_toast(const std::string& profile_name, const profile::BackupRun& run);

// The poll's generations (see above). Lives on the GTK thread; no locking.
class PollGenerations {
public:
    // Starts a new poll, superseding any running one; its generation.
    std::uint64_t start();
    // The running poll's generation, if a poll runs.
    [[nodiscard]] std::optional<std::uint64_t> current() const { return running_; }
    [[nodiscard]] bool is_current(std::uint64_t generation) const { return running_ == generation; }
    // Ends the poll when `generation` is the running one; whether it was.
    bool finish(std::uint64_t generation);
    // Ends whatever poll runs.
    void reset() { running_.reset(); }

private:
    std::uint64_t last_ = 0;
    std::optional<std::uint64_t> running_;
};

// What the GTK thread does with one successful answer of the poll.
struct PollDecision {
    // Always: refresh the dashboard and the profile list first.
    bool stop_poll = false;  // remove the timer (the generation has already been ended)
    // The status whose finished run gets a toast, and the toast (none for a cancelled run).
    std::optional<std::size_t> picked;
    std::optional<ToastSpec> toast;
    bool final_refresh = false;  // refresh the dashboard once more at the end
    friend bool operator==(const PollDecision&, const PollDecision&) = default;
};
// Decides one answer of generation `generation` and ends that generation when the answer stops
// the poll.
[[nodiscard]] PollDecision decide_poll_answer(PollGenerations& generations, std::uint64_t generation,
                                              const std::vector<profile::ProfileStatus>& statuses,
                                              time::Timestamp now);

}  // namespace corvanta::status_poll
