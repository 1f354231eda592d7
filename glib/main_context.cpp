/*
 * Turns C++ callables into GLib sources. A helper moves the callable to the heap, gives it to a
 * source together with the matching free function, and attaches the source; after that the context
 * alone holds the source, so the callable is freed when the source goes, whether it ran or not.
 * The run functions stand between GLib's C dispatch and the callable and turn its outcome into
 * keep or remove.
 */
#include "glib/main_context.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "core/base/log.hpp"

namespace corvanta::glib {
namespace {

constexpr std::string_view kTarget = "corvanta::glib";

// Call it only from inside a catch block: the bare throw picks up the exception being handled, and
// with none in flight it would end the process.
void log_escape() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        log::error(kTarget, "main-context callback failed", {{"error", e.what()}});
    } catch (...) {
        log::error(kTarget, "main-context callback failed");
    }
}

using Once = std::function<void()>;
using Repeat = std::function<bool()>;

gboolean run_once(gpointer data) noexcept {
    try {
        (*static_cast<Once*>(data))();
    } catch (...) {
        log_escape();
    }
    return G_SOURCE_REMOVE;
}

gboolean run_repeat(gpointer data) noexcept {
    try {
        return (*static_cast<Repeat*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    } catch (...) {
        log_escape();
        return G_SOURCE_REMOVE;
    }
}

void free_once(gpointer data) { delete static_cast<Once*>(data); }
void free_repeat(gpointer data) { delete static_cast<Repeat*>(data); }

// Uses up the caller's reference. The context takes its own on attach, so after the unref a
// destroyed source is not kept alive from here. A null `context`, which is what a thread without a
// pushed context passes, means the global default one.
SourceId attach(GSource* source, GMainContext* context) {
    SourceId id = g_source_attach(source, context);
    g_source_unref(source);
    return id;
}

}  // namespace

SourceId idle_once(int priority, std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(source, &run_once, new Once(std::move(fn)), &free_once);
    return attach(source, g_main_context_get_thread_default());
}

SourceId timeout_seconds_once(unsigned seconds, std::function<void()> fn) {
    GSource* source = g_timeout_source_new_seconds(seconds);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &run_once, new Once(std::move(fn)), &free_once);
    return attach(source, g_main_context_get_thread_default());
}

SourceId timeout_ms_once(unsigned milliseconds, std::function<void()> fn) {
    GSource* source = g_timeout_source_new(milliseconds);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &run_once, new Once(std::move(fn)), &free_once);
    return attach(source, g_main_context_get_thread_default());
}

SourceId timeout_seconds(unsigned seconds, std::function<bool()> fn, int priority) {
    GSource* source = g_timeout_source_new_seconds(seconds);
    g_source_set_priority(source, priority);
    g_source_set_callback(source, &run_repeat, new Repeat(std::move(fn)), &free_repeat);
    return attach(source, g_main_context_get_thread_default());
}

// Ids are unique only within one context, so the search must use the context the helpers attached
// to on this thread.
void remove_source(SourceId id) {
    if (id == 0) return;
    GMainContext* context = g_main_context_get_thread_default();
    if (context == nullptr) context = g_main_context_default();
    if (GSource* source = g_main_context_find_source_by_id(context, id)) g_source_destroy(source);
}

// Always queued, even when the caller already owns `context`, so `fn` never runs inside this call.
void invoke_on(GMainContext* context, int priority, std::function<void()> fn) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(source, &run_once, new Once(std::move(fn)), &free_once);
    attach(source, context);
}

void invoke_on_default(int priority, std::function<void()> fn) {
    invoke_on(g_main_context_default(), priority, std::move(fn));
}

bool on_default_context() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

}  // namespace corvanta::glib
