// Deferred work on a GLib main context, with lambdas.
//
// Every helper adds its source to the calling thread's thread-default main context (the GTK
// thread's is the default one), except invoke_on_default() and invoke_on(), which are for other
// threads. Callbacks never let an exception into GLib: one that escapes is logged and the source
// ends (a one-shot) or is removed (a repeating timer). Priorities: G_PRIORITY_DEFAULT_IDLE (200)
// for deferred GTK work, G_PRIORITY_LOW (300) for building pages on demand.
#pragma once

#include <glib.h>

#include <functional>

namespace corvanta::glib {

// A GLib source id; 0 means none.
using SourceId = guint;

// Runs `fn` once, when the context is idle at `priority`.
SourceId idle_once(int priority, std::function<void()> fn);

// Runs `fn` once, `seconds` whole seconds from now (second-granular, may be grouped with other
// wake-ups by up to one second), at G_PRIORITY_DEFAULT.
SourceId timeout_seconds_once(unsigned seconds, std::function<void()> fn);

// Runs `fn` once, `milliseconds` from now, at G_PRIORITY_DEFAULT (ahead of drawing).
SourceId timeout_ms_once(unsigned milliseconds, std::function<void()> fn);

// Runs `fn` every `seconds` whole seconds at `priority` for as long as it returns true.
SourceId timeout_seconds(unsigned seconds, std::function<bool()> fn, int priority = G_PRIORITY_DEFAULT);

// Removes a source added to the current thread's context; a zero id or one already gone is ignored.
void remove_source(SourceId id);

// Posts `fn` to the global default main context (the GTK thread's) as a one-shot idle at
// `priority`; safe from any thread.
void invoke_on_default(int priority, std::function<void()> fn);

// Posts `fn` to `context` as a one-shot idle at `priority`; safe from any thread. The caller keeps
// `context` alive for the call; a source never dispatched is freed with its context.
void invoke_on(GMainContext* context, int priority, std::function<void()> fn);

// Whether the calling thread owns the global default main context (is the GTK thread).
[[nodiscard]] bool on_default_context();

}  // namespace corvanta::glib
