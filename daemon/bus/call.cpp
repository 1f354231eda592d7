/*
 * Reads a call's in-arguments out of its body tuple by position; each getter takes its own
 * reference to the child value and drops it on return.
 */
#include "daemon/bus/call.hpp"

#include "glib/glib_ptr.hpp"

namespace corvanta::daemon {

std::int64_t CallArgs::int64(std::size_t index) const {
    glib::Ptr<GVariant> v(g_variant_get_child_value(body_, index));
    return g_variant_get_int64(v.get());
}

std::uint32_t CallArgs::uint32(std::size_t index) const {
    glib::Ptr<GVariant> v(g_variant_get_child_value(body_, index));
    return g_variant_get_uint32(v.get());
}

bool CallArgs::boolean(std::size_t index) const {
    glib::Ptr<GVariant> v(g_variant_get_child_value(body_, index));
    return g_variant_get_boolean(v.get()) != FALSE;
}

// Copies `len` bytes while `v` still holds the child, since `s` points into it.
std::string CallArgs::string(std::size_t index) const {
    glib::Ptr<GVariant> v(g_variant_get_child_value(body_, index));
    gsize len = 0;
    const char* s = g_variant_get_string(v.get(), &len);
    return std::string(s, len);
}

}  // namespace corvanta::daemon
