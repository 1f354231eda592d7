// The tray's idle cost: this process's processor time and resident memory while a registered tray
// polls a real service with 20 profiles every 2 s, over SECONDS (default 60). A small watcher with
// a registered host is served on the main thread, so the item registers as on a desktop. The
// memory figure is the resident size after the interval minus the size before the tray started
// (the libraries are loaded by then). Run by bench/tray-bench.sh inside its throw-away world.
// `tray_bench --watcher` serves only the watcher, until killed.
#include <gio/gio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gui/desktop/tray_pixmaps.hpp"
#include "gui/tray/host.hpp"
#include "gui/tray/tray.hpp"

namespace {

using namespace corvanta;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Runs the main context until `done` or `limit` passes.
template <class Done>
bool run_until(Done done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(10000);
    }
    return true;
}

// The desktop's watcher, reduced to what registration asks: a host is there, items are accepted.
guint serve_watcher(GDBusConnection* bus, int* registered) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, GDBusMethodInvocation* call,
           gpointer count) {
            ++*static_cast<int*>(count);
            g_dbus_method_invocation_return_value(call, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GError**, gpointer) -> GVariant* {
            return g_variant_new_boolean(TRUE);
        },
        nullptr,
        {}};
    guint id = g_dbus_connection_register_object(bus, tray::kWatcherPath, node->interfaces[0], &vtable, registered,
                                                 nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_bus_own_name_on_connection(bus, tray::kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                 nullptr);
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    const bool watcher_only = argc > 1 && std::string(argv[1]) == "--watcher";
    const int seconds = argc > 1 && !watcher_only ? std::atoi(argv[1]) : 60;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    int registered = 0;
    serve_watcher(bus, &registered);
    if (watcher_only) {
        // Only the desktop's watcher, for another program's tray (bench/overview-idle.sh), until killed.
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop);
        return 0;
    }
    run_until([] { return false; }, std::chrono::seconds(0));

    const double rss_before = resident_mib();
    const double cpu_before = cpu_seconds();
    icons::init_tray_pixmaps();
    tray::detail::RunningTray tray({});
    if (!run_until([&] { return registered > 0 && tray.polls() > 0; }, std::chrono::seconds(20))) {
        std::fprintf(stderr, "the tray did not register and poll\n");
        return 1;
    }
    const double cpu_start = cpu_seconds();
    const int polls_start = tray.polls();
    // The main thread only serves the watcher meanwhile: it sleeps in its main loop.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add_seconds(
        static_cast<guint>(seconds),
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    const double cpu_used = cpu_seconds() - cpu_start;
    const double rss_after = resident_mib();
    std::printf("tray start (pixmaps, registration, first poll): %.1f ms of processor time\n",
                (cpu_start - cpu_before) * 1000.0);
    std::printf("idle %d s, %d polls of %zu profiles: %.3f s of processor time = %.2f %% of one core\n", seconds,
                tray.polls() - polls_start, tray.state().lines.size(), cpu_used, cpu_used * 100.0 / seconds);
    std::printf("resident memory: %.1f MiB before the tray, %.1f MiB after %d s: %.1f MiB extra\n", rss_before,
                rss_after, seconds, rss_after - rss_before);
    g_object_unref(bus);
    return 0;
}
