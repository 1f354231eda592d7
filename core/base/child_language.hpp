// The interface language child programs get, and the one lock between changing LANGUAGE and
// copying the environment for a child.
//
// setenv() while another thread reads the environment is unsafe, so the language is changed
// through change_child_language(), which waits until no child's environment is being copied, and
// every child started afterwards gets the chosen value explicitly (set, or removed for none),
// whatever the environment holds when it is copied. Until the first change children inherit
// LANGUAGE like any other variable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::process {

// Records the language children get (none: LANGUAGE removed) and runs `update_environment` (the
// caller's own setenv/unsetenv of LANGUAGE) under the same lock.
void change_child_language(std::optional<std::string> code, const std::function<void()>& update_environment = {});

namespace detail {
// This process's environment as NAME=VALUE entries for a child, without the entries `skip` picks,
// with LANGUAGE as change_child_language() chose; taken under the lock.
[[nodiscard]] std::vector<std::string> environment_for_child(bool (*skip)(std::string_view entry));
// Back to inheriting LANGUAGE from the environment (tests that restore the environment behind the
// language setting's back).
void forget_child_language();
}  // namespace detail

}  // namespace corvanta::process
