// Desktop notifications. A program with a bus connection of its own (the service) installs a
// NotificationServer: while the desktop's notification server is on the bus, notifications go to
// it directly, which never blocks without a time limit and can also take a notification back.
// Otherwise every notification is one run of the desktop's `notify-send`, as a plain blocking call
// (the notification server answers at once or not at all; a missing program is simply no
// notification).
//
// The command line, in this order: "notify-send", "-a" "Corvanta", "-i" "ch.quillfern.corvanta",
// "-t" <milliseconds>, then "-r" <id> to replace a notification or "-p" to have the new one's id
// printed, then "-h" <hint> per hint, then the summary and the body.
//
// Whether a notification is wanted at all is the caller's decision, with one exception: the live
// progress notification checks its own two settings when it starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvanta::notify {

inline constexpr std::string_view kProgram = "notify-send";
inline constexpr std::string_view kAppName = "Corvanta";
inline constexpr std::string_view kIconName = "ch.quillfern.corvanta";
// How long a one-shot notification (and the final one of a live notification) stays on screen.
inline constexpr std::uint32_t kDisplayMillis = 10000;
// A final body longer than this many characters is cut and ends in "…".
inline constexpr std::size_t kFinalBodyMaxChars = 500;

// One "-h" argument: the prefix (type, colon, name, such as "int:value") and the value.
struct Hint {
    std::string prefix;
    std::string value;
    friend bool operator==(const Hint&, const Hint&) = default;
};

// The arguments after the program name, exactly as notify-send gets them.
[[nodiscard]] std::vector<std::string> notify_send_args(std::string_view summary, std::string_view body,
                                                        std::optional<std::uint32_t> replace_id,
                                                        std::uint32_t display_millis, const std::vector<Hint>& hints);

// Runs notify-send and waits for it. The notification's id: the given one when replacing, else
// the number it printed; none when it cannot be started, fails, or prints no number.
[[nodiscard]] std::optional<std::uint32_t> spawn_notify_send(std::string_view summary, std::string_view body,
                                                             std::optional<std::uint32_t> replace_id,
                                                             std::uint32_t display_millis, const std::vector<Hint>& hints);

// The desktop's notification server reached over the bus (org.freedesktop.Notifications).
class NotificationServer {
public:
    virtual ~NotificationServer() = default;
    // Whether a server is there now; notify-send takes over while none is.
    [[nodiscard]] virtual bool available() const = 0;
    // Shows a notification, or replaces `replace_id`'s. Only with `want_id` does it wait for the
    // server's answer (within a time limit) and give the new id; otherwise the request is only
    // sent, and the result is `replace_id`.
    virtual std::optional<std::uint32_t> notify(std::string_view summary, std::string_view body,
                                                std::optional<std::uint32_t> replace_id, std::uint32_t display_millis,
                                                const std::vector<Hint>& hints, bool want_id) = 0;
    // Takes the notification off the screen; the request is only sent.
    virtual void close(std::uint32_t id) = 0;
};

// Installs the server every later notification of this process tries first (none: notify-send
// only).
void set_notification_server(std::shared_ptr<NotificationServer> server);

// Shows or replaces a notification through the server when one is there, else with notify-send.
// The id as spawn_notify_send gives it; without `want_id` a new notification's id may be unknown.
std::optional<std::uint32_t> show_notification(std::string_view summary, std::string_view body,
                                               std::optional<std::uint32_t> replace_id, std::uint32_t display_millis,
                                               const std::vector<Hint>& hints, bool want_id);

// A new notification shown for 10 s, without hints; its outcome is not reported.
void send_desktop_notification(std::string_view summary, std::string_view body);

// The percentage of a progress text: the first whitespace-separated word that is a decimal number
// (an optional "+") directly followed by "%", capped at 100. "(42%)" is no percentage.
[[nodiscard]] std::optional<std::uint32_t> progress_percent(std::string_view text);

// The body of a final notification: its first 500 characters and "…" when it is longer.
[[nodiscard]] std::string cut_final_body(std::string_view body);

// The live notification of one backup run: started once, replaced in place by progress updates
// (at most one shown every two seconds, whatever the client reports), and replaced by the final
// notification at the end. A text that comes too soon is held back, the newest one only, and is
// shown once the limit allows (show_pending(), driven by the NotifierCell), so the notification
// never keeps an old step's text while the run is quiet. Failures of updates and of the finish are
// ignored.
class BackupProgressNotifier {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        // The least time between two shown bodies; updates in between are dropped before anything
        // is spawned.
        std::chrono::milliseconds min_interval{2000};
        // The monotonic clock the rate limit reads.
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
    };

    // None, without running anything, unless the settings have both notifications and progress
    // notifications on; none as well when notify-send gives no id (the run then has no live
    // notification).
    [[nodiscard]] static std::optional<BackupProgressNotifier> start(std::string_view title, std::string_view first_body);
    [[nodiscard]] static std::optional<BackupProgressNotifier> start(std::string_view title, std::string_view first_body,
                                                                     Options options);

    // Shows a progress text when due: trimmed; empty texts are dropped, and a text less than
    // min_interval after the last shown one is held back (replacing one held before). A percentage
    // in the text becomes the progress bar's value.
    void update(std::string_view progress_text);
    // How long until the text held back may be shown (zero: now); none when nothing is held back.
    [[nodiscard]] std::optional<Clock::duration> pending_wait() const;
    // Shows the text held back when it is due.
    void show_pending();
    // Replaces the live notification by the final one (shown 10 s; the body cut by cut_final_body).
    void finish(std::string_view summary, std::string_view body);
    // Takes the live notification off the screen, for a run whose end is not to be notified.
    // Without a notification server notify-send cannot close it: it is then replaced by its last
    // text, set to expire at once.
    void withdraw();

    [[nodiscard]] std::uint32_t id() const { return id_; }
    [[nodiscard]] const std::string& title() const { return title_; }
    [[nodiscard]] const std::string& last_body() const { return last_body_; }
    [[nodiscard]] const std::string& pending_body() const { return pending_body_; }

private:
    BackupProgressNotifier(std::string title, std::string body, std::uint32_t id, Options options);
    void show(std::string body, Clock::time_point now);

    std::string title_;
    std::string last_body_;
    std::string pending_body_;  // held back by the limit; empty: none
    Clock::time_point last_update_;
    std::uint32_t id_ = 0;
    Options options_;
};

// Runs notification work in the order it was handed over, on a thread of its own, so that whoever
// hands it over (a bus call, a backup run) never waits for a notification program or server. The
// thread starts with the first job; it ends once no job is left, or, for a lingering queue, once
// the queue is closed and no job is left (a run's queue lingers: its many progress texts must not
// start a thread each). A job that throws is logged and the next one runs. When no thread can be
// started a job runs at once on the caller's thread, late rather than never.
class NotificationQueue {
public:
    explicit NotificationQueue(bool linger = false);
    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;
    // Closes the queue; the jobs still in it run, then its thread ends. Never waits.
    ~NotificationQueue();

    void post(std::function<void()> job);
    // Waits until every job posted so far has run, at most `limit`; true when they have.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Queues a one-shot notification's work (a refused start's notice) on the process's own queue.
void in_background(std::function<void()> job);
// Waits until the process's one-shot work posted so far has run, at most `limit`; true when it has.
bool wait_background_idle(std::chrono::milliseconds limit);

// The cell through which one backup run shares its live notification: the start fills it, the
// run's progress updates the notifier in it, and the finish takes it out. Each operation holds the
// cell's lock for its whole notify-send run. An operation that failed while holding the lock
// leaves the cell poisoned: every later user then finds it empty.
//
// A run uses the *_later forms: they queue the same operations, in order, on the cell's own
// NotificationQueue, so the run and its start's caller never wait for a notification. A queued
// job holds the cell; the queue's thread ends once the cell is gone and its jobs have run.
//
// A text the notifier held back is shown by a thread of the cell's own once it is due (the run's
// thread may be waiting for the client meanwhile). The thread starts with the first text held
// back and ends when the notifier is taken out or the cell goes; without it (no thread could be
// started) a held text waits for the next update.
class NotifierCell : public std::enable_shared_from_this<NotifierCell> {
public:
    NotifierCell() = default;
    NotifierCell(const NotifierCell&) = delete;
    NotifierCell& operator=(const NotifierCell&) = delete;
    ~NotifierCell();

    // BackupProgressNotifier::start() put into the cell, queued.
    void start_later(std::string title, std::string first_body);
    // update(), queued; a text still waiting in the queue is replaced by the newer one.
    void update_later(std::string progress_text);
    // take() after everything queued before, handed to `last`, queued.
    void end_later(std::function<void(std::optional<BackupProgressNotifier>)> last);
    // Waits until the queued work has run, at most `limit`; true when it has.
    bool wait_idle(std::chrono::milliseconds limit) { return queue_.wait_idle(limit); }

    void put(std::optional<BackupProgressNotifier> notifier);
    // Updates the notifier, if any.
    void update(std::string_view progress_text);
    // Takes the notifier out, leaving the cell empty; a text still held back is dropped.
    [[nodiscard]] std::optional<BackupProgressNotifier> take();
    [[nodiscard]] bool has_notifier();

private:
    void show_when_due();
    void stop_showing();

    std::mutex mutex_;
    std::condition_variable held_;  // a text was held back, or the cell is closing
    bool poisoned_ = false;
    bool closing_ = false;
    std::optional<BackupProgressNotifier> notifier_;
    std::thread shower_;  // started and joined by the users of the cell, never by itself
    std::mutex pending_mutex_;
    std::optional<std::string> pending_text_;  // guarded by pending_mutex_: the queued update's text
    NotificationQueue queue_{true};
};
using NotifierSlot = std::shared_ptr<NotifierCell>;
[[nodiscard]] NotifierSlot make_notifier_slot();

}  // namespace corvanta::notify
