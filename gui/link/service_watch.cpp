/*
 * Keeps watch over one bus name and, once its owner is gone, tries again and again to start the
 * service until an owner appears. start() opens a connection on a worker, then registers
 * on_appeared and on_vanished on it. A loss sets off a loop: schedule_attempt arms a timer,
 * run_attempt works on a worker, and its completion arms the next timer. The callbacks share one
 * Watch, and the delayed ones compare the generation they captured with the current one before
 * acting.
 */
#include "gui/link/service_watch.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/base/log.hpp"
#include "glib/main_context.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"

namespace corvanta::service_watch {

namespace {

constexpr const char* kTarget = "corvanta::service_watch";

// The watch's state, on the GTK thread only. `generation` grows with every start and stop, so an
// answer of an ended watch (a connection or an attempt still under way) changes nothing.
struct Watch {
    std::uint64_t generation = 0;
    Handlers handlers;
    Options options;
    glib::Ptr<GDBusConnection> connection;
    guint watch_id = 0;
    bool seen_owned = false;
    bool lost = false;
    unsigned attempt = 0;
    glib::SourceId timer = 0;
};

Watch& watch() {
    static Watch w;
    return w;
}

void schedule_attempt();

void run_attempt(std::uint64_t generation) {
    Watch& w = watch();
    // The one-shot source has fired, so its id is dropped before anything could try to remove it.
    w.timer = 0;
    if (generation != w.generation || !w.lost) return;
    log::info(kTarget, "starting the lost service", {{"attempt", w.attempt + 1}});
    // Copied here because the worker must not read the Watch, which belongs to the GTK thread.
    const daemon_lifecycle::Options lifecycle = w.options.lifecycle;
    dbus_runtime::spawn<bool>(
        [lifecycle]() -> dbus_client::Result<bool> {
            daemon_lifecycle::ensure_daemon_running(lifecycle);
            return daemon_lifecycle::is_daemon_reachable();
        },
        [generation](dbus_client::Result<bool>) {
            Watch& now = watch();
            // The attempt's result is ignored: on_appeared is what ends a loss, so the loop goes
            // on until the bus reports an owner.
            if (generation != now.generation || !now.lost) return;
            // Still no owner seen: the next attempt waits longer.
            ++now.attempt;
            schedule_attempt();
        });
}

void schedule_attempt() {
    Watch& w = watch();
    const auto pause = pause_before(w.attempt, w.options);
    const std::uint64_t generation = w.generation;
    w.timer = glib::timeout_ms_once(static_cast<unsigned>(pause.count()), [generation] { run_attempt(generation); });
}

void on_appeared(GDBusConnection*, const char*, const char*, gpointer) {
    Watch& w = watch();
    w.seen_owned = true;
    // The first owner seen is no return, so `back` is called only after a loss.
    if (!w.lost) return;
    w.lost = false;
    w.attempt = 0;
    glib::remove_source(w.timer);
    w.timer = 0;
    log::info(kTarget, "the service is back");
    if (w.handlers.back) w.handlers.back();
}

void on_vanished(GDBusConnection*, const char*, gpointer) {
    Watch& w = watch();
    // GLib also reports a name that has no owner when the watch begins; without `seen_owned` that
    // would count as a loss.
    if (!w.seen_owned || w.lost) return;
    w.lost = true;
    w.attempt = 0;
    log::warn(kTarget, "the service left the bus");
    if (w.handlers.lost) w.handlers.lost();
    schedule_attempt();
}

void end_watch(Watch& w) {
    ++w.generation;
    if (w.watch_id != 0) g_bus_unwatch_name(w.watch_id);
    w.watch_id = 0;
    glib::remove_source(w.timer);
    w.timer = 0;
    w.connection.reset();
    w.seen_owned = false;
    w.lost = false;
    w.attempt = 0;
}

}  // namespace

std::chrono::milliseconds pause_before(unsigned attempt, const Options& options) {
    auto pause = options.first_pause;
    // With the defaults, attempt 3 waits 4000 ms, and attempt 7 reaches 64000 ms and is cut to
    // 60000. Stopping at the limit keeps a high attempt count from overflowing the pause.
    for (unsigned i = 0; i < attempt && pause < options.longest_pause; ++i) pause *= 2;
    return std::min(pause, options.longest_pause);
}

void start(Handlers handlers, Options options) {
    Watch& w = watch();
    end_watch(w);
    w.handlers = std::move(handlers);
    w.options = std::move(options);
    // Read after end_watch has raised it, so it stands for this watch alone.
    const std::uint64_t generation = w.generation;
    dbus_runtime::spawn<glib::Ptr<GDBusConnection>>(
        [] { return dbus_client::open_session_connection(); },
        [generation](dbus_client::Result<glib::Ptr<GDBusConnection>> opened) {
            Watch& now = watch();
            if (generation != now.generation) return;
            if (!opened) {
                log::warn(kTarget, "no connection to watch the service", {{"err", opened.error().display()}});
                return;
            }
            now.connection = std::move(*opened);
            now.watch_id = g_bus_watch_name_on_connection(now.connection.get(), dbus_client::kBusName,
                                                          G_BUS_NAME_WATCHER_FLAGS_NONE, &on_appeared, &on_vanished,
                                                          nullptr, nullptr);
        });
}

void stop() { end_watch(watch()); }

bool service_lost() { return watch().lost; }

// `seen_owned` stays true during a loss, so `lost` has to be checked too.
bool service_seen() { return watch().seen_owned && !watch().lost; }

}  // namespace corvanta::service_watch
