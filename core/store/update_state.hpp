// The release check's memory, "update-state.json" in the configuration folder: when the last check
// ran, how it failed, which newer release it found and which release the user dismissed. The
// service's check writes it; the desktop program reads it, and writes it when the user dismisses an
// update. Both use this code, so the format lives here only:
//
//   {
//     "last_check_at": "2025-03-14T09:00:00.5Z",
//     "last_error": "network error: ...",
//     "available": {"version", "tag", "download_url", "package_filename", "sha256", "release_url", "notes"},
//     "dismissed_tag": "v1.0.5"
//   }
//
// Two-space indentation, keys in this order, absent fields left out ("{}" when all are); inside
// `available` all seven keys are always written, `sha256` and `notes` as null when absent. A null
// `sha256` is how an update without a known digest is marked: the installer must refuse it.
//
// No lock: every writer replaces the whole file atomically and the last writer wins; a reader never
// sees a half-written file, and a file it cannot read counts as the empty state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/base/time.hpp"

namespace corvanta::updates {

// One release newer than the program.
struct UpdateAvailability {
    std::string version;             // normalised from the tag: "1.0.5" for "v1.0.5"
    std::string tag;                 // as the forge gives it
    std::string download_url;        // may be empty for a Flatpak release without a usable file
    std::string package_filename;
    std::optional<std::string> sha256;  // 64 lower-case hex digits; none when no digest was found
    std::string release_url;
    std::optional<std::string> notes;   // the release description when it holds more than white space
    friend bool operator==(const UpdateAvailability&, const UpdateAvailability&) = default;
};

struct UpdateState {
    std::optional<time::Timestamp> last_check_at;
    std::optional<std::string> last_error;
    std::optional<UpdateAvailability> available;
    std::optional<std::string> dismissed_tag;
    friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

[[nodiscard]] std::filesystem::path update_state_path();
// The stored state; the empty state when the file is missing, unreadable or unparsable. Never fails.
[[nodiscard]] UpdateState load_update_state();
// Makes sure the program's folders exist, then replaces the file atomically.
[[nodiscard]] Result<void> save_update_state(const UpdateState& state);
// Marks the stored available update (if any) as dismissed and saves the state; failures are ignored.
void dismiss_available_update();

}  // namespace corvanta::updates

namespace corvanta::json {

template <>
struct Record<updates::UpdateAvailability> {
    using T = updates::UpdateAvailability;
    static constexpr std::string_view name = "UpdateAvailability";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("version", &T::version, Write::Always, required),
                                              field("tag", &T::tag, Write::Always, required),
                                              field("download_url", &T::download_url, Write::Always, required),
                                              field("package_filename", &T::package_filename, Write::Always, required),
                                              field("sha256", &T::sha256, Write::Always, keep_default),
                                              field("release_url", &T::release_url, Write::Always, required),
                                              field("notes", &T::notes, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<updates::UpdateState> {
    using T = updates::UpdateState;
    static constexpr std::string_view name = "UpdateState";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("last_check_at", &T::last_check_at, Write::WhenSet, keep_default),
                                              field("last_error", &T::last_error, Write::WhenSet, keep_default),
                                              field("available", &T::available, Write::WhenSet, keep_default),
                                              field("dismissed_tag", &T::dismissed_tag, Write::WhenSet, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
