#include "core/jobs/notify.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <system_error>
#include <utility>

#include "core/base/display_text.hpp"
#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/store/app_settings.hpp"

namespace corvanta::notify {

namespace {

// The value of the progress bar's hint. Only the value is sent: some notify-send versions reject
// a second hint "int:value:max" and then show nothing at all; the bar's range is 0 to 100 anyway.
constexpr std::string_view kValueHint = "int:value";
constexpr std::uint32_t kPercentCap = 100;

}  // namespace

std::vector<std::string> notify_send_args(std::string_view summary, std::string_view body,
                                          std::optional<std::uint32_t> replace_id, std::uint32_t display_millis,
                                          const std::vector<Hint>& hints) {
    std::vector<std::string> args{"-a", std::string(kAppName), "-i", std::string(kIconName), "-t",
                                  std::to_string(display_millis)};
    if (replace_id) {
        args.emplace_back("-r");
        args.push_back(std::to_string(*replace_id));
    } else {
        args.emplace_back("-p");
    }
    for (const auto& hint : hints) {
        args.emplace_back("-h");
        args.push_back(hint.prefix + ":" + hint.value);
    }
    args.emplace_back(summary);
    args.emplace_back(body);
    return args;
}

std::optional<std::uint32_t> spawn_notify_send(std::string_view summary, std::string_view body,
                                               std::optional<std::uint32_t> replace_id, std::uint32_t display_millis,
                                               const std::vector<Hint>& hints) {
    process::Command cmd(std::string(kProgram), notify_send_args(summary, body, replace_id, display_millis, hints));
    cmd.stdio(process::StdioPreset::OutputOnly);
    auto out = process::run(cmd);
    if (!out || !out->success()) return std::nullopt;
    if (replace_id) return replace_id;
    return text::parse_decimal_u32(text::trim_whitespace(out->stdout_text));
}

namespace {

std::mutex server_mutex;
std::shared_ptr<NotificationServer> installed_server;

// The installed server, when it can be reached now.
std::shared_ptr<NotificationServer> available_server() {
    std::shared_ptr<NotificationServer> server;
    {
        std::lock_guard lock(server_mutex);
        server = installed_server;
    }
    if (server && !server->available()) return nullptr;
    return server;
}

// How long a withdrawn notification stays when notify-send has to do it.
constexpr std::uint32_t kWithdrawMillis = 1;

}  // namespace

void set_notification_server(std::shared_ptr<NotificationServer> server) {
    std::lock_guard lock(server_mutex);
    installed_server = std::move(server);
}

std::optional<std::uint32_t> show_notification(std::string_view summary, std::string_view body,
                                               std::optional<std::uint32_t> replace_id, std::uint32_t display_millis,
                                               const std::vector<Hint>& hints, bool want_id) {
    if (auto server = available_server())
        return server->notify(summary, body, replace_id, display_millis, hints, want_id);
    return spawn_notify_send(summary, body, replace_id, display_millis, hints);
}

void send_desktop_notification(std::string_view summary, std::string_view body) {
    (void)show_notification(summary, body, std::nullopt, kDisplayMillis, {}, false);
}

std::optional<std::uint32_t> progress_percent(std::string_view text) {
    for (std::string_view word : text::split_whitespace(text)) {
        if (word.size() < 2 || !word.ends_with('%')) continue;
        if (auto n = text::parse_decimal_u32(word.substr(0, word.size() - 1))) return std::min(*n, kPercentCap);
    }
    return std::nullopt;
}

std::string cut_final_body(std::string_view body) { return display_text::cut_chars(body, kFinalBodyMaxChars); }

BackupProgressNotifier::BackupProgressNotifier(std::string title, std::string body, std::uint32_t id, Options options)
    : title_(std::move(title)), last_body_(std::move(body)), id_(id), options_(std::move(options)) {
    last_update_ = options_.now();
}

std::optional<BackupProgressNotifier> BackupProgressNotifier::start(std::string_view title, std::string_view first_body) {
    return start(title, first_body, Options{});
}

std::optional<BackupProgressNotifier> BackupProgressNotifier::start(std::string_view title, std::string_view first_body,
                                                                    Options options) {
    const auto settings = app_settings::load_app_settings_for_query();
    if (!settings.notifications.enabled || !settings.notifications.notify_on_backup_progress) return std::nullopt;
    auto id = show_notification(title, first_body, std::nullopt, 0, {}, true);
    if (!id) return std::nullopt;
    return BackupProgressNotifier(std::string(title), std::string(first_body), *id, std::move(options));
}

void BackupProgressNotifier::update(std::string_view progress_text) {
    const std::string_view trimmed = text::trim_whitespace(progress_text);
    if (trimmed.empty()) return;
    // The limit comes first: a client reporting many times a second must not start a program
    // for each report.
    const auto now = options_.now();
    if (now - last_update_ < options_.min_interval) {
        pending_body_ = std::string(trimmed);
        return;
    }
    show(std::string(trimmed), now);
}

std::optional<BackupProgressNotifier::Clock::duration> BackupProgressNotifier::pending_wait() const {
    if (pending_body_.empty()) return std::nullopt;
    const auto due = last_update_ + options_.min_interval;
    const auto now = options_.now();
    return now < due ? due - now : Clock::duration::zero();
}

void BackupProgressNotifier::show_pending() {
    const auto wait = pending_wait();
    if (!wait || *wait > Clock::duration::zero()) return;
    show(std::move(pending_body_), options_.now());
}

void BackupProgressNotifier::show(std::string body, Clock::time_point now) {
    pending_body_.clear();
    last_body_ = std::move(body);
    last_update_ = now;
    std::vector<Hint> hints;
    if (auto percent = progress_percent(last_body_))
        hints.push_back({std::string(kValueHint), std::to_string(*percent)});
    (void)show_notification(title_, last_body_, id_, 0, hints, false);
}

void BackupProgressNotifier::finish(std::string_view summary, std::string_view body) {
    (void)show_notification(summary, cut_final_body(body), id_, kDisplayMillis, {}, false);
}

void BackupProgressNotifier::withdraw() {
    if (auto server = available_server()) {
        server->close(id_);
        return;
    }
    (void)spawn_notify_send(title_, last_body_, id_, kWithdrawMillis, {});
}

NotifierCell::~NotifierCell() { stop_showing(); }

void NotifierCell::put(std::optional<BackupProgressNotifier> notifier) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    notifier_ = std::move(notifier);
}

void NotifierCell::update(std::string_view progress_text) {
    std::lock_guard lock(mutex_);
    if (poisoned_ || !notifier_) return;
    try {
        notifier_->update(progress_text);
    } catch (...) {
        poisoned_ = true;
        throw;
    }
    if (!notifier_->pending_wait()) return;
    if (!shower_.joinable() && !closing_) {
        try {
            shower_ = std::thread([this] { show_when_due(); });
        } catch (const std::system_error&) {
            return;  // no thread: the next update shows the newest text
        }
    }
    held_.notify_all();
}

void NotifierCell::show_when_due() {
    std::unique_lock lock(mutex_);
    while (!closing_ && !poisoned_ && notifier_) {
        const auto wait = notifier_->pending_wait();
        if (!wait) {
            held_.wait(lock);
        } else if (*wait > BackupProgressNotifier::Clock::duration::zero()) {
            held_.wait_for(lock, *wait);
        } else {
            try {
                notifier_->show_pending();
            } catch (...) {
                poisoned_ = true;
            }
        }
    }
}

void NotifierCell::stop_showing() {
    std::thread shower;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        shower = std::move(shower_);
    }
    held_.notify_all();
    if (shower.joinable()) shower.join();
}

std::optional<BackupProgressNotifier> NotifierCell::take() {
    stop_showing();
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    return std::exchange(notifier_, std::nullopt);
}

bool NotifierCell::has_notifier() {
    std::lock_guard lock(mutex_);
    return !poisoned_ && notifier_.has_value();
}

void NotifierCell::start_later(std::string title, std::string first_body) {
    queue_.post([self = shared_from_this(), title = std::move(title), body = std::move(first_body)] {
        self->put(BackupProgressNotifier::start(title, body));
    });
}

void NotifierCell::update_later(std::string progress_text) {
    {
        std::lock_guard lock(pending_mutex_);
        const bool queued = pending_text_.has_value();
        pending_text_ = std::move(progress_text);
        // A job is queued already and will show the newest text.
        if (queued) return;
    }
    queue_.post([self = shared_from_this()] {
        std::optional<std::string> text;
        {
            std::lock_guard lock(self->pending_mutex_);
            text = std::exchange(self->pending_text_, std::nullopt);
        }
        if (text) self->update(*text);
    });
}

void NotifierCell::end_later(std::function<void(std::optional<BackupProgressNotifier>)> last) {
    queue_.post([self = shared_from_this(), last = std::move(last)] { last(self->take()); });
}

NotifierSlot make_notifier_slot() { return std::make_shared<NotifierCell>(); }

// ---- the notification queues -------------------------------------------------------------------

namespace {
constexpr std::string_view kTarget = "corvanta::notify";

void run_job(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        log::warn(kTarget, "notification failed", {{"err", e.what()}});
    } catch (...) {
        log::warn(kTarget, "notification failed");
    }
}
}  // namespace

// Shared by the queue and its thread, so that the queue can go (closed) while its thread still
// runs the last jobs.
struct NotificationQueue::State {
    explicit State(bool linger_) : linger(linger_) {}
    const bool linger;
    std::mutex mutex;
    std::condition_variable work_cv;         // a job came, or the queue closed
    std::condition_variable idle_cv;         // the thread found no job left
    std::deque<std::function<void()>> jobs;  // guarded by mutex
    bool thread_running = false;             // guarded by mutex
    bool busy = false;                       // guarded by mutex: a job runs now
    bool closed = false;                     // guarded by mutex

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (jobs.empty()) {
                idle_cv.notify_all();
                if (closed || !linger) break;
                work_cv.wait(lock, [&] { return closed || !jobs.empty(); });
                continue;
            }
            auto job = std::move(jobs.front());
            jobs.pop_front();
            busy = true;
            lock.unlock();
            run_job(job);
            // Outside the lock: the job may hold the last reference to whatever owns this queue.
            job = nullptr;
            lock.lock();
            busy = false;
        }
        thread_running = false;
    }
};

NotificationQueue::NotificationQueue(bool linger) : state_(std::make_shared<State>(linger)) {}

NotificationQueue::~NotificationQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
    }
    state_->work_cv.notify_all();
}

void NotificationQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        if (state_->thread_running) {
            state_->work_cv.notify_all();
            return;
        }
        state_->thread_running = true;
    }
    try {
        std::thread([state = state_] { state->work(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the jobs are run here, and the next post tries again.
        std::unique_lock lock(state_->mutex);
        while (!state_->jobs.empty()) {
            auto next = std::move(state_->jobs.front());
            state_->jobs.pop_front();
            lock.unlock();
            run_job(next);
            next = nullptr;
            lock.lock();
        }
        state_->thread_running = false;
        state_->idle_cv.notify_all();
    }
}

bool NotificationQueue::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    return state_->idle_cv.wait_for(lock, limit, [&] { return state_->jobs.empty() && !state_->busy; });
}

namespace {
NotificationQueue& process_queue() {
    // Never destroyed: a job may still be queued while the process exits.
    static auto* queue = new NotificationQueue();
    return *queue;
}
}  // namespace

void in_background(std::function<void()> job) { process_queue().post(std::move(job)); }

bool wait_background_idle(std::chrono::milliseconds limit) { return process_queue().wait_idle(limit); }

}  // namespace corvanta::notify
