/*
 * Writes the XML that answers Introspect, either for the service's object or for a path above it.
 * Both documents share the same head and standard interfaces; the object's adds a block generated
 * from the method table, while an ancestor's adds a single child node, so a tool can walk down
 * from "/" one step at a time. Names go into the XML unescaped, so table rows must not need
 * escaping.
 */
#include "daemon/bus/introspection.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "daemon/bus/method_table.hpp"
#include "daemon/bus/names.hpp"

namespace corvanta::daemon {

namespace {

// Gives the D-Bus type code of an out-type. The switch has no default, so a compiler can warn
// about an enumerator left out; the last return serves values outside the enum.
const char* out_code(OutType t) {
    switch (t) {
        case OutType::String: return "s";
        case OutType::Bool: return "b";
        case OutType::UInt32: return "u";
        case OutType::None: return "";
    }
    return "";
}

std::string standard_interfaces() {
    return "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
           "    <method name=\"Ping\">\n"
           "    </method>\n"
           "    <method name=\"GetMachineId\">\n"
           "      <arg type=\"s\" direction=\"out\"/>\n"
           "    </method>\n"
           "  </interface>\n"
           "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
           "    <method name=\"Introspect\">\n"
           "      <arg type=\"s\" direction=\"out\"/>\n"
           "    </method>\n"
           "  </interface>\n"
           "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
           "    <method name=\"Get\">\n"
           "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
           "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
           "      <arg type=\"v\" direction=\"out\"/>\n"
           "    </method>\n"
           "    <method name=\"Set\">\n"
           "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
           "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
           "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
           "    </method>\n"
           "    <method name=\"GetAll\">\n"
           "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
           "      <arg type=\"a{sv}\" direction=\"out\"/>\n"
           "    </method>\n"
           "    <signal name=\"PropertiesChanged\">\n"
           "      <arg name=\"interface_name\" type=\"s\"/>\n"
           "      <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
           "      <arg name=\"invalidated_properties\" type=\"as\"/>\n"
           "    </signal>\n"
           "  </interface>\n";
}

constexpr const char* kDocumentHead =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";

}  // namespace

// `indent` must not be negative, as it is cast to an unsigned length. Rows appear in table order.
std::string interface_introspection(int indent) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    std::string out = pad + "<interface name=\"" + kInterfaceName + "\">\n";
    for (const auto& m : method_table()) {
        out += pad + "  <method name=\"" + std::string(m.name) + "\">\n";
        for (const auto& a : m.in) {
            out += pad + "    <arg name=\"" + std::string(a.name) + "\" type=\"" + std::string(a.type) +
                   "\" direction=\"in\"/>\n";
        }
        // A method without a result gets no out line at all, rather than one with an empty type.
        if (m.out != OutType::None) out += pad + "    <arg type=\"" + out_code(m.out) + "\" direction=\"out\"/>\n";
        out += pad + "  </method>\n";
    }
    out += pad + "</interface>\n";
    return out;
}

// The indent of 2 lines the block up with the standard interfaces.
std::string object_introspection() {
    return fmt::format("{}<node>\n{}{}</node>\n", kDocumentHead, standard_interfaces(), interface_introspection(2));
}

bool is_ancestor_of_object(std::string_view path) {
    std::string_view object = kObjectPath;
    if (path == "/") return true;
    // The slash test keeps a match to whole path elements: "/ch" passes because the next character
    // is '/', "/c" fails because it is 'h'. The object's own path fails on size, before the index
    // is used.
    return object.size() > path.size() && object.substr(0, path.size()) == path && object[path.size()] == '/';
}

// Needs a path that is_ancestor_of_object() accepts; for the object's own path the substr below
// would start past the end and throw.
std::string ancestor_introspection(std::string_view path) {
    std::string_view object = kObjectPath;
    // The root already ends in its slash, so only 1 character is skipped: "/" leads to child "ch".
    // Other paths skip their length plus the slash. Directly above the object no slash remains,
    // find() gives npos and the whole rest, "daemon", is the child.
    std::string_view rest = object.substr(path == "/" ? 1 : path.size() + 1);
    std::string_view child = rest.substr(0, rest.find('/'));
    return fmt::format("{}<node>\n{}  <node name=\"{}\"/>\n</node>\n", kDocumentHead, standard_interfaces(), child);
}

}  // namespace corvanta::daemon
