#include "core/jobs/notify.hpp"

#include <algorithm>
#include <system_error>

#include "core/base/display_text.hpp"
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

NotifierSlot make_notifier_slot() { return std::make_shared<NotifierCell>(); }

}  // namespace corvanta::notify
