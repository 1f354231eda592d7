// Owning pointers for GLib and GIO references: a reference taken by a `Ptr` is released exactly
// once, when the pointer goes out of scope, with the release function of its type.
//
//   glib::Ptr<GDBusMessage> reply(g_dbus_message_new_method_reply(call));   // g_object_unref
//   glib::Ptr<GVariant> child(g_variant_get_child_value(body, 0));          // g_variant_unref
//   glib::Ptr<GError> error;
//   g_dbus_connection_call_sync(..., glib::out(error));                      // g_error_free
//
// A `Ptr` only ever holds a reference the code owns ("transfer full"); a borrowed pointer stays a
// plain `T*`, and `glib::take_ref` turns a borrowed GObject into an owned one. Any GObject type
// (connections, messages, widgets) uses the primary template; every other type that has its own
// release function must have a specialisation below, or it would be handed to g_object_unref.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace corvanta::glib {

// Hands a pointer to the release function `Fn` (a unique_ptr never passes a null one).
template <auto Fn>
struct ReleaseWith {
    template <class T>
    void operator()(T* object) const {
        Fn(object);
    }
};

template <class T>
struct Release : ReleaseWith<g_object_unref> {};
template <>
struct Release<GVariant> : ReleaseWith<g_variant_unref> {};
template <>
struct Release<GVariantType> : ReleaseWith<g_variant_type_free> {};
template <>
struct Release<GError> : ReleaseWith<g_error_free> {};
template <>
struct Release<char> : ReleaseWith<g_free> {};  // strings GLib hands over "to free with g_free()"
template <>
struct Release<GMainLoop> : ReleaseWith<g_main_loop_unref> {};
template <>
struct Release<GMainContext> : ReleaseWith<g_main_context_unref> {};
template <>
struct Release<GSource> : ReleaseWith<g_source_unref> {};
template <>
struct Release<GBytes> : ReleaseWith<g_bytes_unref> {};

template <class T>
using Ptr = std::unique_ptr<T, Release<T>>;

// A new reference to a GObject the caller only borrows.
template <class T>
[[nodiscard]] Ptr<T> take_ref(T* object) {
    return Ptr<T>(static_cast<T*>(g_object_ref(object)));
}

// A shared, copyable reference to a GObject that may be null, for callbacks that must be copyable
// (std::function): the reference goes when the last copy does, on the thread that drops it.
template <class T>
[[nodiscard]] std::shared_ptr<T> share(T* object) {
    if (object != nullptr) g_object_ref(object);
    return std::shared_ptr<T>(object, [](T* o) {
        if (o != nullptr) g_object_unref(o);
    });
}

// The `T**` out-argument of a C call that hands over a reference (most often `GError**`): the
// reference lands in `target` when the full expression of the call ends.
template <class T>
class OutArg {
public:
    explicit OutArg(Ptr<T>& target) : target_(target) {}
    OutArg(const OutArg&) = delete;
    OutArg& operator=(const OutArg&) = delete;
    ~OutArg() { target_.reset(raw_); }
    // Implicit on purpose: it stands where `&raw` would in the call.
    operator T**() { return &raw_; }

private:
    Ptr<T>& target_;
    T* raw_ = nullptr;
};

template <class T>
[[nodiscard]] OutArg<T> out(Ptr<T>& target) {
    return OutArg<T>(target);
}

}  // namespace corvanta::glib
