// The floor of the overview's idle cost: the least two processes spend on the same calls over the
// same session bus. `idle_floor --serve` owns a bus name and answers every call at once, on GDBus's
// own threads, with a fixed text; `idle_floor --poll` asks it what the desktop program asks its
// service while it shows the overview with its tray: one call every 2 s from a thread of its own on
// a connection that thread keeps (the tray), and every 15 s six calls one after the other from the
// main loop on the shared connection (the overview's refresh). Neither decodes nor draws anything.
// bench/overview-idle.sh runs both beside the program and the service and measures them alike.
// `idle_floor --loop` asks one method of any service CALLS times in a row and prints the round trip
// and the service process's processor time per call: the warm cost of a call, ours beside the floor's.
// Usage: idle_floor --serve [ANSWER_BYTES=4096] [BALLAST_MIB=0] | idle_floor --poll [BALLAST_MIB=0]
//        | idle_floor --loop CALLS SERVICE_PID NAME PATH INTERFACE METHOD
#include <gio/gio.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// IDLE_FLOOR_NAME lets a second pair run beside the first.
const char* bus_name() {
    const char* name = std::getenv("IDLE_FLOOR_NAME");
    return name != nullptr ? name : "ch.quillfern.corvanta.bench.IdleFloor";
}
constexpr const char* kPath = "/ch/quillfern/corvanta/bench/IdleFloor";
constexpr const char* kInterface = "ch.quillfern.corvanta.bench.IdleFloor";
constexpr guint kTraySeconds = 2;
constexpr guint kRefreshSeconds = 15;
constexpr int kRefreshCalls = 6;

GDBusConnection* session_or_exit() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "idle_floor: no session bus: %s\n", error->message);
        std::exit(1);
    }
    return bus;
}

// Memory the size of the process measured beside it, touched once and then left alone. On a virtual
// machine that shadows page tables a thread's wake-up costs more the larger its process is, so a
// floor of the program's size shows what the same calls cost at that size.
void hold_ballast(std::size_t mib) {
    static std::vector<char> ballast;
    if (mib > 0) ballast.assign(mib << 20, 1);
}

int serve(std::size_t answer_bytes) {
    static std::string answer;
    answer.assign(answer_bytes, 'x');
    GDBusConnection* bus = session_or_exit();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='ch.quillfern.corvanta.bench.IdleFloor'>"
        "<method name='Ask'><arg name='answer' type='s' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, GDBusMethodInvocation* call,
           gpointer) { g_dbus_method_invocation_return_value(call, g_variant_new("(s)", answer.c_str())); },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    g_bus_own_name_on_connection(bus, bus_name(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}

void ask(GDBusConnection* bus, GAsyncReadyCallback done, gpointer data) {
    g_dbus_connection_call(bus, bus_name(), kPath, kInterface, "Ask", nullptr, G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, done, data);
}

void drop_reply(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
}

// The tray: its own context and thread, and a connection of its own.
void tray_thread() {
    pthread_setname_np(pthread_self(), "floor-tray");
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = address == nullptr
                               ? nullptr
                               : g_dbus_connection_new_for_address_sync(
                                     address,
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, &error);
    g_free(address);
    if (bus == nullptr) {
        std::fprintf(stderr, "idle_floor: no tray connection: %s\n", error->message);
        std::exit(1);
    }
    GSource* tick = g_timeout_source_new_seconds(kTraySeconds);
    g_source_set_callback(
        tick,
        [](gpointer data) -> gboolean {
            ask(static_cast<GDBusConnection*>(data), drop_reply, nullptr);
            return G_SOURCE_CONTINUE;
        },
        bus, nullptr);
    g_source_attach(tick, context);
    g_main_loop_run(g_main_loop_new(context, FALSE));
}

struct Refresh {
    GDBusConnection* bus = nullptr;
    int left = 0;
};

void refresh_step(GObject* source, GAsyncResult* result, gpointer data) {
    drop_reply(source, result, nullptr);
    auto* refresh = static_cast<Refresh*>(data);
    if (--refresh->left > 0) ask(refresh->bus, refresh_step, refresh);
}

int poll() {
    static Refresh refresh;
    refresh.bus = session_or_exit();
    std::thread(tray_thread).detach();
    g_timeout_add_seconds(
        kRefreshSeconds,
        [](gpointer) -> gboolean {
            if (refresh.left > 0) return G_SOURCE_CONTINUE;
            refresh.left = kRefreshCalls;
            ask(refresh.bus, refresh_step, &refresh);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}

// User and system time of a process, in clock ticks.
unsigned long long process_ticks(long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char line[1024] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* after_name = read ? std::strrchr(line, ')') : nullptr;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (after_name == nullptr ||
        std::sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) {
        return 0;
    }
    return user + system;
}

int loop(int calls, long pid, const char* name, const char* path, const char* interface, const char* method) {
    GDBusConnection* bus = session_or_exit();
    auto call = [&] {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) {
            std::fprintf(stderr, "idle_floor: %s failed: %s\n", method, error->message);
            std::exit(1);
        }
        g_variant_unref(reply);
    };
    for (int i = 0; i < 50; ++i) call();
    const unsigned long long ticks_before = process_ticks(pid);
    const gint64 start = g_get_monotonic_time();
    for (int i = 0; i < calls; ++i) call();
    const double elapsed_us = static_cast<double>(g_get_monotonic_time() - start);
    const double service_us =
        static_cast<double>(process_ticks(pid) - ticks_before) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("%-14s %6d calls: round trip %.3f ms, service %.1f us a call\n", method, calls,
                elapsed_us / calls / 1000, service_us / calls);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--serve") == 0) {
        hold_ballast(argc >= 4 ? std::strtoul(argv[3], nullptr, 10) : 0);
        return serve(argc >= 3 ? std::strtoul(argv[2], nullptr, 10) : 4096);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--poll") == 0) {
        hold_ballast(argc >= 3 ? std::strtoul(argv[2], nullptr, 10) : 0);
        return poll();
    }
    if (argc == 8 && std::strcmp(argv[1], "--loop") == 0) {
        return loop(std::atoi(argv[2]), std::atol(argv[3]), argv[4], argv[5], argv[6], argv[7]);
    }
    std::fprintf(stderr,
                 "usage: idle_floor --serve [ANSWER_BYTES] [BALLAST_MIB] | idle_floor --poll [BALLAST_MIB]\n"
                 "       | idle_floor --loop CALLS SERVICE_PID NAME PATH INTERFACE METHOD\n");
    return 2;
}
