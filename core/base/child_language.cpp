/*
 * Keeps the language chosen for child programs and builds their environment from it. Changes take
 * the shared mutex exclusively and copies take it shared, so several children can be prepared at
 * once but never during a change.
 */
#include "core/base/child_language.hpp"

#include <mutex>
#include <shared_mutex>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace corvanta::process {

namespace {

std::shared_mutex& environment_mutex() {
    static std::shared_mutex mutex;
    return mutex;
}

// Unset until the first change, then a code or "removed".
struct ChildLanguage {
    // Separates "inherit LANGUAGE" (false) from "remove it" (true with no code).
    bool chosen = false;
    std::optional<std::string> code;
};

ChildLanguage& child_language() {
    static ChildLanguage language;  // guarded by environment_mutex()
    return language;
}

}  // namespace

void change_child_language(std::optional<std::string> code, const std::function<void()>& update_environment) {
    std::unique_lock lock(environment_mutex());
    child_language().chosen = true;
    child_language().code = std::move(code);
    // Runs with the lock held exclusively, so the callback must not call back into these
    // functions.
    if (update_environment) update_environment();
}

namespace detail {

std::vector<std::string> environment_for_child(bool (*skip)(std::string_view entry)) {
    std::shared_lock lock(environment_mutex());
    const ChildLanguage& language = child_language();
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (skip != nullptr && skip(entry)) continue;
        if (language.chosen && entry.starts_with("LANGUAGE=")) continue;
        env.emplace_back(entry);
    }
    // With "de" chosen, an inherited LANGUAGE=fr was dropped above and LANGUAGE=de is added here,
    // without being offered to `skip`.
    if (language.chosen && language.code) env.push_back("LANGUAGE=" + *language.code);
    return env;
}

void forget_child_language() {
    std::unique_lock lock(environment_mutex());
    child_language() = {};
}

}  // namespace detail

}  // namespace corvanta::process
