// The release check: reads the forge's release list, takes the newest release of the user's channel
// that has a package for this system, compares its version with the program's and records the
// result in the update state file. Part of the `updates` module (core/jobs/updates/).
//
// A check is blocking (at most two requests, each bounded by HttpOptions::timeout) and shares
// nothing between threads: several may run at once; the state file's last writer wins.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/base/json/json.hpp"
#include "core/base/time.hpp"
#include "core/jobs/updates/http_client.hpp"
#include "core/jobs/updates/release.hpp"
#include "core/jobs/updates/update_error.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/update_state.hpp"

namespace corvanta::updates {

using app_settings::UpdateChannel;

// The result of one check; as JSON an object tagged by "kind".
struct UpdateCheckOutcome {
    enum class Kind { UpdateAvailable, UpToDate, Error };
    Kind kind = Kind::UpToDate;
    std::optional<UpdateAvailability> availability;  // UpdateAvailable only
    std::string message;                             // Error only: the error's display text

    static UpdateCheckOutcome update_available(UpdateAvailability a) { return {Kind::UpdateAvailable, std::move(a), {}}; }
    static UpdateCheckOutcome up_to_date() { return {Kind::UpToDate, std::nullopt, {}}; }
    static UpdateCheckOutcome error(std::string message) { return {Kind::Error, std::nullopt, std::move(message)}; }
    friend bool operator==(const UpdateCheckOutcome&, const UpdateCheckOutcome&) = default;
};

struct CheckOptions {
    HttpOptions http;
    // The root folder package-format detection looks below; none: CORVANTA_PACKAGE_FORMAT_ROOT or "/".
    std::optional<std::filesystem::path> package_format_root;
};

// Automatic checks come once a day. The monitor's ticks are a day apart too and each check's time
// is taken a moment after its tick began, so the age of the last check is allowed to fall short of
// a day by this much; without it the next tick would skip and checks would come every 48 hours.
inline constexpr std::chrono::seconds kAutomaticCheckInterval{86400};
inline constexpr std::chrono::seconds kAutomaticCheckTolerance{60};

// Runs one check on `channel`: records it in the state file (a save failure is ignored) and
// returns its outcome. Never fails: failures are the "error" outcome.
[[nodiscard]] UpdateCheckOutcome check_for_updates(UpdateChannel channel, const CheckOptions& options = {});

// The newer-or-not release that a check would offer: the availability of the newest release of
// `channel` that has a package here, none when no release passes, or the failure that ended the walk.
[[nodiscard]] tl::expected<std::optional<UpdateAvailability>, UpdateError> fetch_latest_release(
    UpdateChannel channel, const CheckOptions& options = {});

// The digest in the side file "<package>.sha256" of the release, if it has one.
[[nodiscard]] tl::expected<std::optional<std::string>, UpdateError> fetch_sha256_sidecar(
    const HttpClient& client, const ForgejoRelease& release, std::string_view package_name);

// The release list address: CORVANTA_RELEASES_API_URL verbatim when set (and UTF-8), else the default.
[[nodiscard]] std::string releases_api_url();

// "beta", "alpha", "rc" or "preview" anywhere in the lower-cased tag make a pre-release tag; the
// stable channel takes exactly the others, the beta channel exactly those.
[[nodiscard]] bool release_matches_channel(UpdateChannel channel, std::string_view tag);
// The tag trimmed, without its leading "v"s and then its leading "V"s, if that is a semantic version.
[[nodiscard]] tl::expected<std::string, UpdateError> normalize_tag_version(std::string_view tag);
// Whether `version` orders after `installed` as semantic versions; when either does not parse,
// whether the two texts differ.
[[nodiscard]] bool is_version_newer(std::string_view version, std::string_view installed);
// is_version_newer() of the availability's version and the program's.
[[nodiscard]] bool is_update_newer_than_installed(const UpdateAvailability& availability);

// Whether an automatic check is due: no check yet, the last one in the future (the clock went
// back), or the last one at least a day (less the tolerance above) before `now`.
[[nodiscard]] bool should_run_automatic_check(const UpdateState& state, time::Timestamp now = time::now());
// Whether to tell the user about `availability`: not when its tag is the dismissed one, else when
// it is newer than the program.
[[nodiscard]] bool should_notify_user(const UpdateState& state, const UpdateAvailability& availability);

// Records an outcome in a state: an error sets the last error (the available update stays); an
// update sets it as available and clears the last error; up to date clears both. The last check
// time and the dismissed tag are left alone.
void apply_outcome(UpdateState& state, const UpdateCheckOutcome& outcome);

// The channel a `CheckForUpdates` argument selects: beta exactly for "beta", stable for anything else.
[[nodiscard]] UpdateChannel channel_from_argument(std::string_view argument);

}  // namespace corvanta::updates

namespace corvanta::json {

// {"kind":"update_available","availability":{...}}, {"kind":"up_to_date"}, {"kind":"error","message":"..."}.
template <>
struct Codec<updates::UpdateCheckOutcome> {
    static bool read(Reader& r, updates::UpdateCheckOutcome& v);
    static void write(Writer& w, const updates::UpdateCheckOutcome& v);
};

}  // namespace corvanta::json
