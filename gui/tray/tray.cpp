#include "gui/tray/tray.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/log.hpp"
#include "core/store/app_settings.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "gui/desktop/icon_names.hpp"
#include "gui/desktop/icon_roots_model.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/state/backup_actions.hpp"
#include "gui/tray/host.hpp"
#include "gui/tray/status_notifier.hpp"
#include "gui/widgets/main_window.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::tray {
namespace {

constexpr std::string_view kTarget = "corvanta::tray";
using i18n::tr_fmt;
using icons::Icon;
using tray_state::TrayState;

std::atomic<bool> TRAY_SPAWNED{false};

struct SharedState {
    std::mutex mutex;
    TrayState state;
    // Asks the tray thread to read its item again; from any thread. Set before the item is served.
    std::function<void()> refresh_item;
};

// Runs `fn` on the GTK thread.
std::function<void()> on_gtk(std::function<void()> fn) {
    return [fn = std::move(fn)] { glib::invoke_on_default(G_PRIORITY_DEFAULT_IDLE, fn); };
}

MenuEntry backup_item(std::string label, const char* icon, std::function<void()> action) {
    MenuEntry entry;
    entry.label = std::move(label);
    entry.icon_name = icon;
    entry.action = on_gtk(std::move(action));
    return entry;
}

MenuEntry start_backup_item(std::int64_t profile_id, std::string label) {
    return backup_item(std::move(label), icons::name(Icon::TrayStartBackup),
                       [profile_id] { backup_actions::start_backup_from_tray(profile_id); });
}

MenuEntry stop_backup_item(std::int64_t profile_id, std::string label) {
    return backup_item(std::move(label), icons::name(Icon::CancelBackup), [profile_id] {
        main_window::Host& window = main_window::host();
        backup_actions::cancel_backup(profile_id, window.toast_overlay(), window.profiles_page());
    });
}

// One entry for a single line, else a submenu with one entry per line named after its profile.
template <class Item>
void add_backup_entries(std::vector<MenuEntry>& menu, const std::vector<tray_state::TrayProfileLine>& lines,
                        const std::string& label, Item item) {
    if (lines.empty()) return;
    if (lines.size() == 1) {
        menu.push_back(item(lines.front().profile_id, label));
        return;
    }
    MenuEntry parent = item(0, label);
    parent.action = nullptr;
    for (const auto& line : lines) parent.children.push_back(item(line.profile_id, line.name));
    menu.push_back(std::move(parent));
}

MenuEntry page_item(const char* label, Icon icon, main_window::Page page) {
    MenuEntry entry;
    entry.label = tr_fmt(label);
    entry.icon_name = icons::name(icon);
    entry.action = on_gtk([page] {
        main_window::host().present();
        main_window::host().show_page(page);
    });
    return entry;
}

// The tray item: every read takes the state's lock for as long as it copies.
class CorvantaTray final : public ItemModel {
public:
    explicit CorvantaTray(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)) {}

    ItemProperties properties() override {
        std::lock_guard lock(shared_->mutex);
        const TrayState& s = shared_->state;
        ItemProperties p;
        p.id = icons::kAppId;
        p.title = tr_fmt("Corvanta");
        p.category = "ApplicationStatus";
        p.status = s.indicator == tray_state::kIndicatorCritical ? "NeedsAttention" : "Active";
        p.icon_name = s.assets.icon_name;
        p.icon_theme_path = s.assets.theme_path;
        p.pixmaps = s.assets.pixmaps;
        p.overlay_icon_name = s.assets.overlay_icon_name;
        p.tooltip_title = p.title;
        p.tooltip_description = s.tooltip;
        return p;
    }

    std::vector<MenuEntry> menu() override {
        std::vector<MenuEntry> menu;
        std::lock_guard lock(shared_->mutex);
        MenuEntry open;
        open.label = tr_fmt("Open Corvanta");
        open.icon_name = icons::kAppId;
        open.action = on_gtk([] { main_window::host().present(); });
        menu.push_back(std::move(open));
        std::vector<tray_state::TrayProfileLine> idle;
        std::vector<tray_state::TrayProfileLine> running;
        for (const auto& line : shared_->state.lines) (line.running ? running : idle).push_back(line);
        add_backup_entries(menu, idle, tr_fmt("Start backup"), start_backup_item);
        add_backup_entries(menu, running, tr_fmt("Stop backup"), stop_backup_item);
        menu.push_back(page_item(i18n::N_("Open restore"), Icon::RestorePage, main_window::Page::Restore));
        menu.push_back(page_item(i18n::N_("Open log"), Icon::LogPage, main_window::Page::Logs));
        // Read on every build, so a change made anywhere shows at the next one.
        const bool paused = app_settings::load_app_settings_for_query().tray.pause_all_backups;
        MenuEntry pause;
        pause.label = paused ? tr_fmt("Resume scheduled backups") : tr_fmt("Pause scheduled backups");
        pause.icon_name = icons::name(Icon::Paused);
        // The service stores the pause after this menu's own refresh: the item is read again once
        // it has answered.
        pause.action = on_gtk([refresh = shared_->refresh_item] { schedule_toggle_pause(refresh); });
        menu.push_back(std::move(pause));
        MenuEntry separator;
        separator.separator = true;
        menu.push_back(std::move(separator));
        MenuEntry quit;
        quit.label = tr_fmt("Quit");
        quit.icon_name = icons::name(Icon::Quit);
        quit.action = on_gtk([] { main_window::host().quit(); });
        menu.push_back(std::move(quit));
        return menu;
    }

    void activate() override {
        on_gtk([] { main_window::host().present(); })();
    }

private:
    std::shared_ptr<SharedState> shared_;
};

}  // namespace

namespace detail {

// Work handed to the tray thread from other threads. Closed when the thread object goes; what is
// posted after that is dropped, and what was posted but never run is freed with the context.
class Mailbox {
public:
    explicit Mailbox(GMainContext* context) : context_(context) {}
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        if (context_ != nullptr) glib::invoke_on(context_, G_PRIORITY_DEFAULT, std::move(fn));
    }
    void close() {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
    }

private:
    std::mutex mutex_;  // makes a post and the close atomic
    GMainContext* context_;
};

class TrayThread {
public:
    explicit TrayThread(TrayOptions options)
        : options_(std::move(options)),
          shared_(std::make_shared<SharedState>()),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_.get(), FALSE)),
          mailbox_(std::make_shared<Mailbox>(context_.get())) {
        // Runs only on the tray thread, so `this` is alive whenever it runs.
        shared_->refresh_item = [mailbox = mailbox_, this] {
            mailbox->post([this] {
                if (item_) item_->refresh();
            });
        };
    }

    ~TrayThread() {
        // Through the loop's own context, so a loop that has not started yet still ends.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_.get(), nullptr);
        g_source_attach(quit, context_.get());
        g_source_unref(quit);
        if (thread_.joinable()) thread_.join();
        mailbox_->close();
    }

    void start() {
        thread_ = std::thread([this] {
            // Named, so that its share of the program's time shows in per-thread figures.
            pthread_setname_np(pthread_self(), "corvanta-tray");
            run();
        });
    }
    void detach() { thread_.detach(); }

    std::string bus_name() const {
        std::lock_guard lock(name_mutex_);
        return bus_name_;
    }
    bool ended() const { return ended_.load(); }
    int polls() const { return polls_.load(); }
    int registrations() const { return registrations_.load(); }
    int rounds_given_up() const { return rounds_given_up_.load(); }
    TrayState state() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->state;
    }

private:
    struct Poll {
        TrayThread* owner;
        glib::Ptr<GCancellable> cancellable{g_cancellable_new()};
        glib::SourceId limit = 0;
    };

    void run() {
        g_main_context_push_thread_default(context_.get());
        {
            TrayState initial = TrayState::initial();
            std::lock_guard lock(shared_->mutex);
            shared_->state = std::move(initial);
        }
        address_ = options_.bus_address;
        if (address_.empty()) {
            glib::Ptr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
            if (address) address_ = address.get();
        }
        if (watch_watcher()) g_main_loop_run(loop_.get());
        // Let a poll in flight end (cancelled) so nothing is left to call back.
        if (poll_) g_cancellable_cancel(poll_->cancellable.get());
        while (poll_) g_main_context_iteration(context_.get(), TRUE);
        stop_watching();
        item_.reset();
        g_main_context_pop_thread_default(context_.get());
    }

    void end() {
        ended_.store(true);
        g_main_loop_quit(loop_.get());
    }

    // Follows the watcher's name and its hosts on a connection of the tray's own; false (the tray
    // ended) without one.
    bool watch_watcher() {
        auto proxy = dbus_client::connect_to(address_);
        if (!proxy) {
            log::warn(kTarget, "system tray unavailable (StatusNotifierItem)", {{"err", proxy.error().display()}});
            ended_.store(true);
            return false;
        }
        watch_ = glib::take_ref(proxy->connection());
        host_signal_ = g_dbus_connection_signal_subscribe(
            watch_.get(), kWatcherName, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer self) {
                static_cast<TrayThread*>(self)->on_host_registered();
            },
            this, nullptr);
        // The first answer (the watcher is there or not) starts the first round.
        name_watch_ = g_bus_watch_name_on_connection(
            watch_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char* owner, gpointer self) {
                static_cast<TrayThread*>(self)->on_watcher(owner);
            },
            [](GDBusConnection*, const char*, gpointer self) { static_cast<TrayThread*>(self)->on_watcher(nullptr); },
            this, nullptr);
        return true;
    }

    void stop_watching() {
        if (name_watch_ != 0) g_bus_unwatch_name(name_watch_);
        if (host_signal_ != 0) g_dbus_connection_signal_unsubscribe(watch_.get(), host_signal_);
        name_watch_ = 0;
        host_signal_ = 0;
        if (watch_) g_dbus_connection_close_sync(watch_.get(), nullptr, nullptr);
        watch_.reset();
    }

    // The watcher's name has a new owner (a new watcher), or none.
    void on_watcher(const char* owner) {
        const bool first = !watcher_known_;
        watcher_known_ = true;
        watcher_owner_ = owner != nullptr ? owner : "";
        if (owner == nullptr) {
            if (!first) log::info(kTarget, "tray: StatusNotifierWatcher gone, waiting for a new one");
            registered_with_.clear();
            // No watcher at the start: one round all the same, so the log tells after the usual
            // attempts that no icon is shown. Later a round waits for a watcher to appear; a round
            // still running for the watcher that went is dropped.
            if (first) {
                new_round();
            } else {
                ++round_;
            }
            return;
        }
        if (watcher_owner_ == registered_with_) return;
        if (!first) log::info(kTarget, "tray: a new StatusNotifierWatcher appeared, registering again");
        new_round();
    }

    void on_host_registered() {
        if (!watcher_owner_.empty() && watcher_owner_ == registered_with_) return;
        log::debug(kTarget, "tray: a StatusNotifier host registered, registering again");
        new_round();
    }

    // Starts a round of attempts; a round still waiting for its next attempt is dropped.
    void new_round() {
        const int round = ++round_;
        attempt(1, round);
    }

    void attempt(int number, int round) {
        if (round != round_) return;
        if (!item_) {
            std::string error;
            item_ = serve_item(address_, std::make_shared<CorvantaTray>(shared_), kHostAnswerLimit, error);
            if (!item_) {
                log::warn(kTarget, "system tray unavailable (StatusNotifierItem)", {{"err", error}});
                end();
                return;
            }
        }
        std::string error;
        using Outcome = Registration::Outcome;
        const Outcome outcome = item_->announce(kHostAnswerLimit, error);
        if (outcome == Outcome::Failed) {
            // This watcher refused; the next one, or a host registering, starts a new round.
            log::warn(kTarget, "system tray unavailable (StatusNotifierItem)", {{"err", error}});
            rounds_given_up_.fetch_add(1);
            return;
        }
        if (outcome == Outcome::NoHost) {
            log::debug(kTarget, "tray: StatusNotifier host not ready, retrying…",
                       {{"attempt", number}, {"max", options_.attempts}});
            glib::timeout_ms_once(static_cast<unsigned>(options_.retry_pause.count()), [this, number, round] {
                if (round != round_) return;
                if (number < options_.attempts) {
                    attempt(number + 1, round);
                    return;
                }
                log::warn(kTarget, fmt::format("system tray not shown after {} attempts (desktop may hide tray icons)",
                                               options_.attempts));
                rounds_given_up_.fetch_add(1);
            });
            return;
        }
        registered(number);
    }

    void registered(int number) {
        log::info(kTarget, "system tray registered (StatusNotifierItem)", {{"attempt", number}});
        registered_with_ = watcher_owner_;
        if (registered_with_.empty()) {
            // Registered before the name watch told of the watcher: its owner now.
            auto owner = dbus_client::get_name_owner(watch_.get(), kWatcherName);
            if (owner) registered_with_ = *owner;
        }
        registrations_.fetch_add(1);
        item_->refresh();
        if (polling_) return;
        polling_ = true;
        info_tray_assets();
        {
            std::lock_guard lock(name_mutex_);
            bus_name_ = item_->bus_name();
        }
        poll();
        glib::timeout_seconds(options_.poll_seconds, [this] {
            poll();
            return true;
        });
    }

    void info_tray_assets() {
        std::lock_guard lock(shared_->mutex);
        const auto& a = shared_->state.assets;
        log::info(kTarget, "tray icon configured",
                  {{"icon", a.icon_name},
                   {"theme_path", a.theme_path},
                   {"pixmaps", a.pixmaps.size()},
                   {"overlay", a.overlay_icon_name}});
    }

    void poll() {
        if (poll_) {
            log::debug(kTarget, "tray: status poll still running, tick skipped");
            return;
        }
        poll_ = std::make_unique<Poll>();
        poll_->owner = this;
        GCancellable* cancellable = poll_->cancellable.get();
        poll_->limit = glib::timeout_ms_once(static_cast<unsigned>(options_.poll_limit.count()),
                                             [cancellable] { g_cancellable_cancel(cancellable); });
        // On the tray's own connection: a new one per poll would cost a connection set-up, and the
        // service a check of a new caller, every 2 s.
        g_dbus_connection_call(watch_.get(), dbus_client::kBusName, dbus_client::kObjectPath,
                               dbus_client::kInterfaceName, "ListStatuses", nullptr, G_VARIANT_TYPE("(s)"),
                               G_DBUS_CALL_FLAGS_NONE, static_cast<int>(options_.poll_limit.count()), cancellable,
                               &TrayThread::on_reply, poll_.get());
    }

    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
        auto* poll = static_cast<Poll*>(data);
        glib::Ptr<GError> error;
        glib::Ptr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, glib::out(error)));
        if (!reply) {
            poll->owner->poll_done(dbus_client::from_gerror(error.get()).display());
            return;
        }
        const char* json = nullptr;
        g_variant_get(reply.get(), "(&s)", &json);
        poll->owner->answered(json);
        poll->owner->poll_done(std::nullopt);
    }

    // Every answer rebuilds the tooltip, also one the same as the last: its texts are in the
    // language of the moment, which the user may have changed since. The item is read again only
    // when something it shows changed.
    void answered(std::string_view json) {
        auto statuses = dbus_client::parse_json<std::vector<profile::ProfileStatus>>(json);
        if (!statuses) {
            log::debug(kTarget, "tray: daemon status poll failed", {{"err", statuses.error().display()}});
            return;
        }
        apply(*statuses);
    }

    void poll_done(const std::optional<std::string>& failure) {
        if (failure) log::debug(kTarget, "tray: daemon status poll failed", {{"err", *failure}});
        glib::remove_source(poll_->limit);
        poll_.reset();
    }

    void apply(const std::vector<profile::ProfileStatus>& statuses) {
        bool changed = false;
        {
            std::lock_guard lock(shared_->mutex);
            TrayState& s = shared_->state;
            const std::uint8_t indicator = s.indicator;
            const std::string tooltip = s.tooltip;
            const std::string overlay = s.assets.overlay_icon_name;
            s.update_from_statuses(statuses);
            if (s.indicator == tray_state::kIndicatorRunning) {
                // The running sign blinks: none on the first poll, then every other poll.
                const std::uint8_t b = s.blink;
                s.blink = static_cast<std::uint8_t>(b + 1);
                s.assets.overlay_icon_name = b % 2 == 1 ? icons::name(Icon::Running) : "";
            }
            changed = s.indicator != indicator || s.indicator == tray_state::kIndicatorRunning ||
                      s.tooltip != tooltip || s.assets.overlay_icon_name != overlay;
        }
        polls_.fetch_add(1);
        if (changed && item_) item_->refresh();
    }

    TrayOptions options_;
    std::shared_ptr<SharedState> shared_;
    glib::Ptr<GMainContext> context_;
    glib::Ptr<GMainLoop> loop_;
    std::shared_ptr<Mailbox> mailbox_;
    std::thread thread_;
    std::string address_;
    // Tray thread only: the watch, the watcher's owner now and the one the item was registered
    // with (empty: none), the current round of attempts, whether polling runs.
    glib::Ptr<GDBusConnection> watch_;
    guint name_watch_ = 0;
    guint host_signal_ = 0;
    bool watcher_known_ = false;
    std::string watcher_owner_;
    std::string registered_with_;
    int round_ = 0;
    bool polling_ = false;
    std::unique_ptr<StatusNotifierItem> item_;
    std::unique_ptr<Poll> poll_;
    mutable std::mutex name_mutex_;
    std::string bus_name_;
    std::atomic<bool> ended_{false};
    std::atomic<int> polls_{0};
    std::atomic<int> registrations_{0};
    std::atomic<int> rounds_given_up_{0};
};

RunningTray::RunningTray(TrayOptions options) : thread_(std::make_unique<TrayThread>(std::move(options))) {
    thread_->start();
}
RunningTray::~RunningTray() = default;
std::string RunningTray::bus_name() const { return thread_->bus_name(); }
bool RunningTray::ended() const { return thread_->ended(); }
int RunningTray::registrations() const { return thread_->registrations(); }
int RunningTray::rounds_given_up() const { return thread_->rounds_given_up(); }
int RunningTray::polls() const { return thread_->polls(); }
TrayState RunningTray::state() const { return thread_->state(); }

}  // namespace detail

void spawn() {
    if (TRAY_SPAWNED.exchange(true, std::memory_order_acq_rel)) {
        log::debug(kTarget, "tray: spawn skipped (already running)");
        return;
    }
    try {
        // Lives as long as the process: there is no stop.
        static detail::TrayThread* tray = nullptr;
        tray = new detail::TrayThread(TrayOptions{});
        tray->start();
        tray->detach();
    } catch (const std::exception& e) {
        log::warn(kTarget, "system tray unavailable (StatusNotifierItem)", {{"err", e.what()}});
    }
}

void schedule_toggle_pause(std::function<void()> answered) {
    dbus_runtime::spawn<bool>(
        []() -> dbus_runtime::Outcome<bool> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            return dbus_client::toggle_pause_all_backups(*proxy);
        },
        [answered = std::move(answered)](dbus_runtime::Outcome<bool>) {
            main_window::host().refresh_page(main_window::Page::Overview);
            if (answered) answered();
        });
}

}  // namespace corvanta::tray
