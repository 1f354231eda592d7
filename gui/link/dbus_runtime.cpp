#include "gui/link/dbus_runtime.hpp"

#include <glib.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/base/log.hpp"

namespace corvanta::dbus_runtime::detail {

namespace {

constexpr std::string_view kTarget = "corvanta::dbus_runtime";
// The debug events of the program's debug mode.
constexpr std::string_view kDebugTarget = "corvanta::debug";

gboolean dispatch_completion(gpointer data) {
    static_cast<Job*>(data)->complete();
    return G_SOURCE_REMOVE;
}

std::atomic<std::size_t> g_in_flight{0};

void destroy_job(gpointer data) {
    delete static_cast<Job*>(data);
    --g_in_flight;
}

// Hands the job to `context`, whose thread completes and then destroys it.
void post(Job* job, GMainContext* context) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, dispatch_completion, job, destroy_job);
    g_source_attach(source, context);
    g_source_unref(source);
}

void work(Job* job, GMainContext* caller) {
    // The body's own runtime: whatever asynchronous GIO work it starts attaches here, and ends
    // with it.
    GMainContext* own = g_main_context_new();
    g_main_context_push_thread_default(own);
    job->run();
    g_main_context_pop_thread_default(own);
    g_main_context_unref(own);
    post(job, caller);
    g_main_context_unref(caller);
}

}  // namespace

void Job::run() noexcept {
    try {
        run_body();
    } catch (...) {
        abnormal_ = true;
    }
}

void Job::complete() noexcept {
    try {
        if (abnormal_) {
            log::warn(kTarget, "D-Bus background task failed", {{"err", kAbnormalEndPlaceholder}});
            set_failure(dbus_client::DbusClientError::failure("background task failed: " +
                                                              std::string(kAbnormalEndPlaceholder)));
        }
        log::debug(kDebugTarget, "dbus", {{"phase", "done"}, {"detail", outcome_text()}});
        call_completion();
    } catch (...) {
        // A completion that throws must not unwind into GLib's dispatch.
        log::error(kTarget, "D-Bus completion failed");
    }
}

void start(std::unique_ptr<Job> job) {
    log::debug(kDebugTarget, "dbus", {{"phase", "spawn"}, {"detail", "task"}});
    GMainContext* caller = g_main_context_ref_thread_default();
    Job* raw = job.release();
    ++g_in_flight;
    try {
        std::thread([raw, caller] { work(raw, caller); }).detach();
    } catch (...) {
        // No thread: the call ends as an abnormal one, still delivered later, never from here.
        raw->mark_abnormal();
        post(raw, caller);
        g_main_context_unref(caller);
    }
}

}  // namespace corvanta::dbus_runtime::detail

namespace corvanta::dbus_runtime {

std::size_t calls_in_flight() { return detail::g_in_flight.load(); }

}  // namespace corvanta::dbus_runtime
