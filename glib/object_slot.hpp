// A slot holding one strong reference to a GObject (a widget, most often), for the thread-local
// state of the desktop program's GTK thread: it starts empty, set() replaces what it held, take()
// hands the reference out. Keep slots on the GTK thread only, so widgets are released there.
#pragma once

#include <glib-object.h>

#include <utility>

namespace corvanta::glib {

template <class T>
class ObjectSlot {
public:
    ObjectSlot() = default;
    ObjectSlot(const ObjectSlot&) = delete;
    ObjectSlot& operator=(const ObjectSlot&) = delete;
    ~ObjectSlot() { clear(); }

    [[nodiscard]] T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    [[nodiscard]] bool holds(const void* object) const { return object_ != nullptr && object_ == object; }

    // Takes a new reference to `object` (which may be null) and drops the old one.
    void set(T* object) {
        if (object != nullptr) g_object_ref(object);
        T* old = std::exchange(object_, object);
        if (old != nullptr) g_object_unref(old);
    }
    // Hands out the held reference (the caller must unref it) and leaves the slot empty.
    [[nodiscard]] T* take() { return std::exchange(object_, nullptr); }
    void clear() {
        if (T* old = std::exchange(object_, nullptr)) g_object_unref(old);
    }

private:
    T* object_ = nullptr;
};

}  // namespace corvanta::glib

namespace corvanta::glib {

// A weak reference to a GObject: get() gives a new strong reference (to unref) or null once the
// object is gone.
template <class T>
class WeakSlot {
public:
    WeakSlot() { g_weak_ref_init(&ref_, nullptr); }
    WeakSlot(const WeakSlot&) = delete;
    WeakSlot& operator=(const WeakSlot&) = delete;
    ~WeakSlot() { g_weak_ref_clear(&ref_); }

    void set(T* object) { g_weak_ref_set(&ref_, object); }
    void clear() { g_weak_ref_set(&ref_, nullptr); }
    [[nodiscard]] T* get() const { return static_cast<T*>(g_weak_ref_get(const_cast<GWeakRef*>(&ref_))); }

private:
    GWeakRef ref_;
};

}  // namespace corvanta::glib
