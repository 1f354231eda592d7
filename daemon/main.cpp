// corvanta-daemon: the per-user backup service on the session bus.
#include <gio/gio.h>
#include <glib-unix.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/hardening.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/credentials.hpp"
#include "core/client/pbs_mount.hpp"
#include "core/jobs/updates/curl_library.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "daemon/bus/method_table.hpp"
#include "daemon/bus/names.hpp"
#include "daemon/bus/object.hpp"
#include "daemon/error_report.hpp"
#include "daemon/monitors/health_monitor.hpp"
#include "daemon/monitors/log_retention_monitor.hpp"
#include "daemon/monitors/scheduler.hpp"
#include "daemon/monitors/unsaved_runs_monitor.hpp"
#include "daemon/monitors/update_monitor.hpp"
#include "daemon/notification_server.hpp"
#include "daemon/service/service.hpp"
#include "glib/glib_ptr.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::daemon {
namespace {

constexpr const char* kTarget = "corvanta::daemon";
// How long a stop signal waits for the database to close before the process leaves anyway.
constexpr guint kStopLimitSeconds = 5;

[[noreturn]] void die(const std::string& context, const std::vector<std::string>& causes) {
    std::fputs(format_error_report(context, causes).c_str(), stderr);
    std::fflush(stderr);
    std::exit(1);
}

std::vector<std::string> causes_of(const CoreError& e) {
    std::vector<std::string> causes{e.display()};
    if (auto cause = e.cause()) causes.push_back(*cause);
    return causes;
}

// Test knobs: limits a test lowers to reach them quickly. Production never sets these.
//   CORVANTA_MAX_CALLS_IN_FLIGHT   calls running at once (default 256)
//   CORVANTA_CALLS_FINISH_SECONDS  how long calls in flight may take once the name is handed over
//                                  (default 30)
//   CORVANTA_MOUNT_READY_ATTEMPTS  probes of a new mount's readiness, 200 ms apart (default 50)
//   CORVANTA_FUSE_DEVICE           the device file whose presence means FUSE can be used
//                                  (default /dev/fuse)
//   CORVANTA_CLIENT_PROBE_SECONDS  how long the backup client's `version` may take (default 20)
//   CORVANTA_UNSAVED_RETRY_SECONDS how often run ends the database refused are tried again
//                                  (default 60)
std::optional<std::int64_t> knob(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    auto n = text::parse_decimal_i64(value);
    if (!n || *n < 0) return std::nullopt;
    return n;
}

ServiceObject::Options object_options() {
    ServiceObject::Options options;
    if (auto n = knob("CORVANTA_MAX_CALLS_IN_FLIGHT")) options.max_calls_in_flight = static_cast<std::size_t>(*n);
    if (auto n = knob("CORVANTA_CALLS_FINISH_SECONDS")) options.finish_limit = std::chrono::seconds(*n);
    return options;
}

mount_manager::MountManager::Options mount_options() {
    mount_manager::MountManager::Options options;
    if (auto n = knob("CORVANTA_MOUNT_READY_ATTEMPTS"); n && *n <= 100000) {
        options.ready_attempts = static_cast<std::uint32_t>(*n);
    }
    if (const char* device = std::getenv("CORVANTA_FUSE_DEVICE"); device != nullptr && *device != '\0') {
        pbs_mount::detail::set_fuse_device_for_tests(std::filesystem::path(device));
    }
    return options;
}

void apply_client_knobs() {
    // Every backup start and every refresh of the desktop program's overview asks whether the
    // client is there; a Ready answer is kept while its program file stays the same.
    pbs::set_version_answer_kept(pbs::kVersionAnswerKept);
    if (auto n = knob("CORVANTA_CLIENT_PROBE_SECONDS"); n && *n <= 3600) {
        pbs::set_version_probe_limit(std::chrono::seconds(*n));
    }
}

// Test knob: CORVANTA_HTTP_LIBRARY names the file loaded in place of "libcurl.so.4" when the
// first release check runs, so a test can see a check on a machine without the library.
void http_library_knob() {
    const char* file = std::getenv("CORVANTA_HTTP_LIBRARY");
    if (file != nullptr && *file != '\0') updates::detail::set_curl_library_file_for_tests(file);
}

// Test knob: CORVANTA_HOLD_TOKEN_CHANGE=POINT:FILE stops every profile update that changes the
// token secret at POINT ("staged": before the row commits, "committed": after), see
// db::detail::set_token_change_hook: the service writes FILE and then waits there for good, so a
// crash test can kill it at exactly that moment.
std::string& token_change_hold() {
    static std::string hold;
    return hold;
}

void hold_token_change(std::string_view point) {
    const std::string& hold = token_change_hold();
    const std::size_t colon = hold.find(':');
    if (colon == std::string::npos || hold.compare(0, colon, point) != 0) return;
    if (std::FILE* f = std::fopen(hold.c_str() + colon + 1, "w")) std::fclose(f);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void token_change_knob() {
    const char* value = std::getenv("CORVANTA_HOLD_TOKEN_CHANGE");
    if (value == nullptr || std::strchr(value, ':') == nullptr) return;
    token_change_hold() = value;
    db::detail::set_token_change_hook(&hold_token_change);
}

// Test knob: CORVANTA_SYSTEM_UNIT_DIR stands in for "/etc/systemd/system" when the host tool's
// units of a deleted profile are removed, so tests (which may run as root) stay in their sandbox.
host_scheduler::Options host_schedule_options() {
    host_scheduler::Options options;
    const char* dir = std::getenv("CORVANTA_SYSTEM_UNIT_DIR");
    if (dir != nullptr && *dir != '\0') options.system_unit_dir = dir;
    return options;
}

// The background tasks, in their fixed start order; each counts its time from its start.
struct BackgroundTasks {
    std::unique_ptr<scheduler::Scheduler> scheduler;
    std::unique_ptr<health_monitor::HealthMonitor> health;
    std::unique_ptr<log_retention_monitor::LogRetentionMonitor> log_retention;
    std::unique_ptr<update_monitor::UpdateMonitor> updates;
    std::unique_ptr<unsaved_runs_monitor::UnsavedRunsMonitor> unsaved_runs;
    // The vault entries the database no longer needs, and the temporaries of interrupted writes,
    // go once the name is owned: a start that finds thousands of them answers its callers meanwhile.
    std::thread retired_secrets;

    static BackgroundTasks start(DaemonService& service) {
        BackgroundTasks tasks;
        tasks.retired_secrets = std::thread([service]() mutable {
            // Interrupted writes of either program leave temporaries that may hold replaced secrets.
            (void)vault::remove_stale_temporaries();
            (void)service.remove_retired_secrets();
        });
        scheduler::Options schedule;
        // The scheduler always asks for the scheduled start, which retries an unreachable server.
        schedule.start_backup = [service](std::int64_t profile_id, bool) mutable {
            return service.run_scheduled_backup(profile_id);
        };
        tasks.scheduler = scheduler::spawn(service, std::move(schedule));
        tasks.health = health_monitor::spawn(service);
        tasks.log_retention = log_retention_monitor::spawn(service);
        tasks.updates = update_monitor::spawn();
        unsaved_runs_monitor::Options unsaved;
        if (auto n = knob("CORVANTA_UNSAVED_RETRY_SECONDS"); n && *n >= 1 && *n <= 3600) {
            unsaved.period = std::chrono::seconds(*n);
        }
        tasks.unsaved_runs = unsaved_runs_monitor::spawn(service, std::move(unsaved));
        return tasks;
    }
    // Each ends after the work it is doing: a scheduled start answers, a check or prune ends.
    void stop() {
        if (scheduler) scheduler->stop();
        if (health) health->stop();
        if (log_retention) log_retention->stop();
        if (updates) updates->stop();
        if (unsaved_runs) unsaved_runs->stop();
        if (retired_secrets.joinable()) retired_secrets.join();
    }
    BackgroundTasks() = default;
    BackgroundTasks(BackgroundTasks&&) noexcept = default;
    BackgroundTasks& operator=(BackgroundTasks&&) noexcept = default;
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;
    ~BackgroundTasks() {
        if (retired_secrets.joinable()) retired_secrets.join();
    }
};

// What the name-lost handler needs; lives as long as the process.
struct Retirement {
    DaemonService service;
    std::shared_ptr<ServiceObject> object;
    glib::Ptr<GDBusConnection> connection;
    BackgroundTasks* tasks;
    std::atomic<bool> started{false};
    // Set when the retirement began because the connection closed.
    std::atomic<bool> lost_connection{false};
};

// Stops the background tasks, lets our own backups end and the calls in flight answer (within the
// object's limit), then leaves the process.
[[noreturn]] void finish_and_leave(Retirement& r) {
    // First, so no scheduled start begins while the backups are waited for.
    r.tasks->stop();
    log::info(kTarget, "background tasks stopped");
    while (r.service.has_active_backups()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!r.object->finish_calls()) {
        log::warn(kTarget, "calls still running at the time limit are dropped",
                  {{"calls", r.object->calls_in_flight()}});
    }
    // The replies are queued on the connection; see them out before leaving.
    g_dbus_connection_flush_sync(r.connection.get(), nullptr, nullptr);
    r.service.close_database_for_exit();
    log::info(kTarget,
              r.lost_connection ? "exiting after losing the bus connection" : "exiting after losing the bus name");
    std::fflush(stdout);
    std::fflush(stderr);
    // Not exit(): calls past the limit may still run on their threads, and static
    // destructors must not pull state from under them.
    std::_Exit(0);
}

// After a newer instance took the name, or once the connection to the bus is gone: start nothing
// new, then finish and leave. `why` is logged.
void retire(Retirement& r, const char* why) {
    if (r.started.exchange(true)) return;
    r.service.retire();
    r.object->stop_accepting(Leaving::TakenOver);
    log::info(kTarget, why);
    try {
        std::thread([&r] { finish_and_leave(r); }).detach();
    } catch (const std::system_error&) {
        // Out of tasks: wait here instead. Nothing else needs this loop any more, and replies
        // leave through the connection's own thread.
        finish_and_leave(r);
    }
}

void on_name_lost(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                  gpointer user_data) {
    const char* name = nullptr;
    g_variant_get(parameters, "(&s)", &name);
    if (name == nullptr || std::string_view(name) != kBusName) return;
    retire(*static_cast<Retirement*>(user_data),
           "bus name taken over by a newer instance; finishing running backups, then exiting");
}

// The bus closed the connection (it ended, or cut the service off): the name is gone with it, and
// an instance without it must not go on scheduling beside the one that takes the name next.
void on_connection_closed(GDBusConnection*, gboolean, GError* error, gpointer user_data) {
    auto& r = *static_cast<Retirement*>(user_data);
    log::warn(kTarget, "the bus connection was closed", {{"err", error != nullptr ? error->message : "closed"}});
    if (!r.started.load()) r.lost_connection.store(true);
    retire(r, "bus connection lost; finishing running backups, then exiting");
}

// SIGTERM (the session or the service manager stopping the service), SIGINT and SIGHUP: calls are
// no longer taken and the database is closed, then the process leaves at once. Running backups are
// not waited for: their clients end with the service, and the next start records those runs as
// interrupted, as after any end of the service.
gboolean on_stop_signal(gpointer user_data) {
    auto& r = *static_cast<Retirement*>(user_data);
    log::info(kTarget, "asked to stop; closing the database and exiting");
    r.object->stop_accepting(Leaving::Stopping);
    const auto leave = [](Retirement* kept) {
        kept->service.close_database_for_exit();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    };
    try {
        std::thread(leave, &r).detach();
    } catch (const std::system_error&) {
        leave(&r);
    }
    // A database lock that is never given back must not keep the process alive.
    g_timeout_add_seconds(
        kStopLimitSeconds,
        [](gpointer) -> gboolean {
            log::warn(kTarget, "the database was not closed in time; exiting anyway");
            std::fflush(stderr);
            std::_Exit(0);
        },
        nullptr);
    return G_SOURCE_REMOVE;
}

// Large answers (a catalog folder of 10,000 files is a megabyte of text, grown while it is written
// and then handed to the bus) would each take fresh mappings from the kernel and give them back:
// every call would pay the page faults, and the other threads the TLB flushes of the unmapping,
// which cost several times the work itself. Blocks under 4 MiB come from the heap instead and
// serve the next call; a catalog's 4 MiB path blocks and larger arrays keep mappings of their own,
// and at most 16 MiB free at the top of a heap is kept. That holds for every arena, and glibc gives
// each thread that allocates while another does an arena of its own (up to eight per core): with
// 20 profiles backing up every minute, 63 arenas held 36 MiB of which 2 MiB were in use after 50
// minutes, and the sum still grew. Two arenas bound what is kept free.
void keep_answer_memory() {
    constexpr int kMappedFrom = 4 << 20;
    constexpr int kKeptFree = 16 << 20;
    constexpr int kArenas = 2;
    (void)::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
    (void)::mallopt(M_TRIM_THRESHOLD, kKeptFree);
    (void)::mallopt(M_ARENA_MAX, kArenas);
}

int run() {
    keep_answer_memory();
    i18n::init();
    app_settings::AppSettings settings = app_settings::load_app_settings();
    i18n::set_language(settings.appearance.language);
    log::init(log::filter_from_env_with_added("corvanta=info"));
    // Token secrets and key passwords pass through this process's memory: a crash must not leave
    // them in a core file, nor may another program of the user read them from here.
    if (auto off = hardening::disable_core_dumps(); !off) {
        log::warn(kTarget, "core dumps could not be turned off", {{"err", off.error().display()}});
    }
    // A table row without its handler is a mistake of the build: the service refuses to start
    // rather than crash on the first call of that method.
    if constexpr (kEveryMethodHasAHandler) {
        if (const auto missing = missing_handlers(); !missing.empty()) {
            die("methods without a handler", {fmt::format("{}", fmt::join(missing, ", "))});
        }
    }

    apply_client_knobs();
    http_library_knob();
    token_change_knob();

    auto database = db::Database::open();
    if (!database) die("failed to open database", causes_of(database.error()));

    DaemonService service(std::move(*database), host_schedule_options(), mount_options());
    // Ends that the last process kept over its stop first: their runs are not interrupted ones.
    service.restore_kept_run_ends();
    service.reconcile_interrupted_runs();
    service.take_on_legacy_secrets();
    service.move_row_secrets_to_vault();

    glib::Ptr<GError> error;
    glib::Ptr<char> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, glib::out(error)));
    if (!address) die(error ? error->message : "no session bus address", {});
    glib::Ptr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, glib::out(error)));
    if (!connection) die("failed to start D-Bus service", {error ? error->message : "connection failed"});
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    use_bus_notification_server(connection.get());

    // Owned here for as long as the main loop runs, and by each call in flight.
    const auto object = ServiceObject::create(service, connection.get(), object_options());
    object->attach();

    // Background tasks, in their fixed order; they live as long as this function, that is, the
    // process, unless a newer instance takes the name over. They start once the name is owned:
    // no call needs their work, and before that they would only slow the start down. A retirement
    // begins on the main loop only, so the tasks it stops exist by then.
    BackgroundTasks tasks;
    auto* kept = new Retirement{service, object, glib::take_ref(connection.get()), &tasks};
    g_dbus_connection_signal_subscribe(connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameLost",
                                       "/org/freedesktop/DBus", kBusName, G_DBUS_SIGNAL_FLAGS_NONE, on_name_lost, kept,
                                       nullptr);
    g_signal_connect(connection.get(), "closed", G_CALLBACK(on_connection_closed), kept);

    // allow-replacement | replace-existing | do-not-queue
    glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kBusName, 7u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        glib::out(error)));
    if (!reply) die("failed to start D-Bus service", {error ? error->message : "RequestName failed"});
    guint32 code = 0;
    g_variant_get(reply.get(), "(u)", &code);
    if (code != 1 && code != 4) {
        die("failed to start D-Bus service",
            {fmt::format("the name {} is owned by another process that does not allow replacement", kBusName)});
    }
    log::info(kTarget, "Corvanta daemon running", {{"name", kBusName}, {"path", kObjectPath}});
    tasks = BackgroundTasks::start(service);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_stop_signal, kept);

    glib::Ptr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
    g_main_loop_run(loop.get());
    tasks.stop();
    return 0;
}

}  // namespace
}  // namespace corvanta::daemon

int main() { return corvanta::daemon::run(); }
