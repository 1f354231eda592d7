// Signal connections that take lambdas.
//
//   glib::connect(button, "clicked", [](GtkButton*) { ... });
//   glib::connect(window, "close-request", [](GtkWindow*) -> gboolean { return TRUE; });
//
// The lambda's parameters are the signal's C parameters without the trailing user data, and its
// result is the signal's result type. The lambda is moved to the heap and freed by GLib when the
// handler is disconnected or the object is finalised, so a connection never outlives what it holds.
// No exception crosses into GLib: one escaping the lambda is logged and the signal gets a
// value-initialised result (FALSE, nullptr, 0).
//
// A `Connection` disconnects its handler when it is destroyed, but only while the object is still
// alive and the handler still connected (it watches the object weakly), so it is safe after either
// side went away first.
#pragma once

#include <glib-object.h>

#include <exception>
#include <type_traits>
#include <utility>

#include "core/base/log.hpp"

namespace corvanta::glib {

namespace detail {

inline void log_escaped_exception(const char* signal_name) noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        log::error("corvanta::glib", "signal handler failed", {{"signal", signal_name}, {"error", e.what()}});
    } catch (...) {
        log::error("corvanta::glib", "signal handler failed", {{"signal", signal_name}});
    }
}

template <class F, class Sig>
struct Thunk;

template <class F, class C, class R, class... A>
struct Thunk<F, R (C::*)(A...) const> {
    static R call(A... args, gpointer data) noexcept {
        try {
            return (*static_cast<F*>(data))(args...);
        } catch (...) {
            log_escaped_exception("callback");
            if constexpr (!std::is_void_v<R>) return R{};
        }
    }
};

template <class F, class C, class R, class... A>
struct Thunk<F, R (C::*)(A...)> : Thunk<F, R (C::*)(A...) const> {};

template <class F>
void destroy_closure(gpointer data, GClosure*) {
    delete static_cast<F*>(data);
}

}  // namespace detail

// Connects `fn` to `signal` of `object`; returns GLib's handler id.
template <class F>
gulong connect(gpointer object, const char* signal, F&& fn, GConnectFlags flags = GConnectFlags(0)) {
    using Fn = std::decay_t<F>;
    auto* heap = new Fn(std::forward<F>(fn));
    return g_signal_connect_data(object, signal, G_CALLBACK((&detail::Thunk<Fn, decltype(&Fn::operator())>::call)), heap,
                                 &detail::destroy_closure<Fn>, flags);
}

// Owns one handler: disconnects it when destroyed, if the object and the handler still exist.
class Connection {
public:
    Connection() = default;
    Connection(gpointer object, gulong id) : id_(id) {
        g_weak_ref_init(&object_, object);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : id_(std::exchange(other.id_, 0)) {
        gpointer object = g_weak_ref_get(&other.object_);
        g_weak_ref_init(&object_, object);
        if (object != nullptr) g_object_unref(object);
        g_weak_ref_set(&other.object_, nullptr);
    }
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            disconnect();
            id_ = std::exchange(other.id_, 0);
            gpointer object = g_weak_ref_get(&other.object_);
            g_weak_ref_set(&object_, object);
            if (object != nullptr) g_object_unref(object);
            g_weak_ref_set(&other.object_, nullptr);
        }
        return *this;
    }
    ~Connection() {
        disconnect();
        g_weak_ref_clear(&object_);
    }

    void disconnect() {
        if (id_ == 0) return;
        gpointer object = g_weak_ref_get(&object_);
        if (object != nullptr) {
            if (g_signal_handler_is_connected(object, id_)) g_signal_handler_disconnect(object, id_);
            g_object_unref(object);
        }
        id_ = 0;
        g_weak_ref_set(&object_, nullptr);
    }
    [[nodiscard]] gulong id() const { return id_; }

private:
    GWeakRef object_{};
    gulong id_ = 0;
};

// connect() whose handler is owned by the returned Connection.
template <class F>
[[nodiscard]] Connection connect_scoped(gpointer object, const char* signal, F&& fn) {
    gulong id = connect(object, signal, std::forward<F>(fn));
    return Connection(object, id);
}

}  // namespace corvanta::glib
