// The introspection text of the service's object and of the paths above it. It is written by hand
// (not by GDBus) so that it reads exactly as clients expect: the standard interfaces first, then
// the service's interface from the method table, without properties or signals of its own.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::daemon {

// The interface's block of the introspection text, every line indented by `indent` spaces more.
[[nodiscard]] std::string interface_introspection(int indent);
// The whole introspection document of the object (standard interfaces included).
[[nodiscard]] std::string object_introspection();

// Whether `path` lies above the object ("/" included), so that introspecting it leads to it.
[[nodiscard]] bool is_ancestor_of_object(std::string_view path);
// The introspection of a path above the object: only the next child node on the way down.
[[nodiscard]] std::string ancestor_introspection(std::string_view path);

}  // namespace corvanta::daemon
