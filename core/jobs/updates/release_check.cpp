#include "core/jobs/updates/release_check.hpp"

#include <array>
#include <cstdlib>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/jobs/updates/release_assets.hpp"
#include "core/jobs/updates/semver.hpp"

namespace corvanta::updates {

namespace {

constexpr std::string_view kReleaseCheckLog = "corvanta::updates";

bool is_error_status(long status) { return status >= 400 && status <= 599; }

// The package a deb or rpm system is offered from one release, with its digest; none when the
// release has no package here (the walk then goes on to the next release).
std::optional<UpdateAvailability> package_availability(const HttpClient& client, const ForgejoRelease& release,
                                                       const std::string& version, PackageFormat format) {
    auto picked = pick_release_asset(release, format, version);
    if (!picked) return std::nullopt;
    std::optional<std::string> digest = picked->sha256;
    if (!digest) {
        auto side = fetch_sha256_sidecar(client, release, picked->name);
        if (side) digest = std::move(*side);
    }
    if (!digest) {
        log::info(kReleaseCheckLog, "release package has no SHA-256 digest",
                  {{"tag", release.tag_name}, {"package", picked->name}});
    }
    return UpdateAvailability{
        .version = version,
        .tag = release.tag_name,
        .download_url = std::move(picked->download_url),
        .package_filename = std::move(picked->name),
        .sha256 = std::move(digest),
        .release_url = release_page_url(release.tag_name),
        .notes = release_notes(release.body),
    };
}

}  // namespace

std::string releases_api_url() {
    const char* v = std::getenv(std::string(kReleasesApiUrlVar).c_str());
    if (v != nullptr && text::is_valid_utf8(v)) return v;
    return std::string(kDefaultReleasesApiUrl);
}

tl::expected<std::optional<UpdateAvailability>, UpdateError> fetch_latest_release(UpdateChannel channel,
                                                                                   const CheckOptions& options) {
    const std::string url = releases_api_url();
    auto client = http_client(options.http);
    if (!client) return tl::unexpected(client.error());

    auto answer = client->get(url);
    if (!answer) {
        if (answer.error().answered) return tl::unexpected(UpdateError(UpdateError::Api{answer.error().text}));
        return tl::unexpected(UpdateError(UpdateError::Network{answer.error().text}));
    }
    if (is_error_status(answer->status)) {
        return tl::unexpected(UpdateError(UpdateError::Api{status_error_text(*answer)}));
    }
    auto releases = json::from_json<std::vector<ForgejoRelease>>(answer->body);
    if (!releases) return tl::unexpected(UpdateError(UpdateError::Api{releases.error().text()}));

    const bool flatpak = paths::is_flatpak_runtime();
    for (const auto& release : *releases) {
        if (release.draft || release.prerelease || !release_matches_channel(channel, release.tag_name)) continue;
        auto version = normalize_tag_version(release.tag_name);
        if (!version) return tl::unexpected(version.error());
        if (flatpak) return availability_from_release(release, *version);

        const auto format = options.package_format_root ? detect_package_format_at(*options.package_format_root)
                                                        : detect_package_format();
        if (!format) return tl::unexpected(UpdateError(UpdateError::NoSuitableAsset{}));
        if (auto a = package_availability(*client, release, *version, *format)) return a;
    }
    return std::optional<UpdateAvailability>{};
}

tl::expected<std::optional<std::string>, UpdateError> fetch_sha256_sidecar(const HttpClient& client,
                                                                           const ForgejoRelease& release,
                                                                           std::string_view package_name) {
    const std::string side_name = std::string(package_name) + ".sha256";
    const ForgejoAsset* side = nullptr;
    for (const auto& asset : release.assets) {
        if (asset.name == side_name) {
            side = &asset;
            break;
        }
    }
    if (side == nullptr) return std::optional<std::string>{};
    const auto url = asset_download_url(*side);
    if (!url) return std::optional<std::string>{};

    auto answer = client.get(*url);
    if (!answer) {
        if (answer.error().answered) return tl::unexpected(UpdateError(UpdateError::Download{answer.error().text}));
        return tl::unexpected(UpdateError(UpdateError::Network{answer.error().text}));
    }
    if (is_error_status(answer->status)) {
        return tl::unexpected(UpdateError(UpdateError::Api{status_error_text(*answer)}));
    }
    return parse_sha256_sidecar_text(text::utf8_lossy(answer->body));
}

UpdateCheckOutcome check_for_updates(UpdateChannel channel, const CheckOptions& options) {
    UpdateState state = load_update_state();
    state.last_check_at = time::now();
    state.last_error.reset();

    UpdateCheckOutcome outcome;
    auto found = fetch_latest_release(channel, options);
    if (!found) {
        outcome = UpdateCheckOutcome::error(found.error().display());
    } else if (*found && is_update_newer_than_installed(**found)) {
        outcome = UpdateCheckOutcome::update_available(std::move(**found));
    } else {
        outcome = UpdateCheckOutcome::up_to_date();
    }
    apply_outcome(state, outcome);
    if (auto saved = save_update_state(state); !saved) {
        log::debug(kReleaseCheckLog, "could not save the update state", {{"err", saved.error()}});
    }
    return outcome;
}

void apply_outcome(UpdateState& state, const UpdateCheckOutcome& outcome) {
    switch (outcome.kind) {
        case UpdateCheckOutcome::Kind::Error:
            state.last_error = outcome.message;
            break;
        case UpdateCheckOutcome::Kind::UpdateAvailable:
            state.available = outcome.availability;
            state.last_error.reset();
            break;
        case UpdateCheckOutcome::Kind::UpToDate:
            state.available.reset();
            state.last_error.reset();
            break;
    }
}

bool release_matches_channel(UpdateChannel channel, std::string_view tag) {
    const bool pre_release = text::contains_any(text::lower_ascii(tag), {"beta", "alpha", "rc", "preview"});
    return channel == UpdateChannel::Beta ? pre_release : !pre_release;
}

tl::expected<std::string, UpdateError> normalize_tag_version(std::string_view tag) {
    std::string_view rest = text::trim_whitespace(tag);
    while (rest.starts_with('v')) rest.remove_prefix(1);
    while (rest.starts_with('V')) rest.remove_prefix(1);
    if (auto parsed = parse_semver(rest); !parsed) return tl::unexpected(UpdateError(UpdateError::VersionParse{parsed.error()}));
    return std::string(rest);
}

bool is_version_newer(std::string_view version, std::string_view installed) {
    const auto a = parse_semver(version);
    const auto b = parse_semver(installed);
    if (!a || !b) return version != installed;
    return compare_semver(*a, *b) == std::strong_ordering::greater;
}

bool is_update_newer_than_installed(const UpdateAvailability& availability) {
    return is_version_newer(availability.version, kProgramVersion);
}

bool should_run_automatic_check(const UpdateState& state, time::Timestamp now) {
    if (!state.last_check_at) return true;
    const time::Timestamp last = *state.last_check_at;
    if (last > now) return true;
    return now >= time::plus(last, kAutomaticCheckInterval - kAutomaticCheckTolerance);
}

bool should_notify_user(const UpdateState& state, const UpdateAvailability& availability) {
    if (state.dismissed_tag && *state.dismissed_tag == availability.tag) return false;
    return is_update_newer_than_installed(availability);
}

UpdateChannel channel_from_argument(std::string_view argument) {
    return argument == "beta" ? UpdateChannel::Beta : UpdateChannel::Stable;
}

}  // namespace corvanta::updates

// ---- JSON of the outcome --------------------------------------------------------------------------

namespace corvanta::updates {
namespace {
// The outcome as it travels: the tag and whichever of the two payloads the kind has.
struct OutcomeWire {
    std::string kind;
    std::optional<UpdateAvailability> availability;
    std::optional<std::string> message;
};
constexpr std::array<std::string_view, 3> kKindNames{"update_available", "up_to_date", "error"};
}  // namespace
}  // namespace corvanta::updates

namespace corvanta::json {

template <>
struct Record<updates::OutcomeWire> {
    using T = updates::OutcomeWire;
    static constexpr std::string_view name = "UpdateCheckOutcome";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("kind", &T::kind, Write::Always, required),
                                              field("availability", &T::availability, Write::WhenSet, keep_default),
                                              field("message", &T::message, Write::WhenSet, keep_default));
        return t;
    }
};

bool Codec<updates::UpdateCheckOutcome>::read(Reader& r, updates::UpdateCheckOutcome& v) {
    using Kind = updates::UpdateCheckOutcome::Kind;
    updates::OutcomeWire wire;
    if (!Codec<updates::OutcomeWire>::read(r, wire)) return false;
    if (wire.kind == "update_available") {
        if (!wire.availability) return r.fail_custom("missing field `availability`");
        v = {Kind::UpdateAvailable, std::move(wire.availability), {}};
    } else if (wire.kind == "up_to_date") {
        v = {Kind::UpToDate, std::nullopt, {}};
    } else if (wire.kind == "error") {
        if (!wire.message) return r.fail_custom("missing field `message`");
        v = {Kind::Error, std::nullopt, std::move(*wire.message)};
    } else {
        return r.fail_custom("unknown variant `" + wire.kind +
                             "`, expected one of `update_available`, `up_to_date`, `error`");
    }
    return true;
}

void Codec<updates::UpdateCheckOutcome>::write(Writer& w, const updates::UpdateCheckOutcome& v) {
    updates::OutcomeWire wire;
    wire.kind = std::string(updates::kKindNames[static_cast<std::size_t>(v.kind)]);
    if (v.kind == updates::UpdateCheckOutcome::Kind::UpdateAvailable) wire.availability = v.availability;
    if (v.kind == updates::UpdateCheckOutcome::Kind::Error) wire.message = v.message;
    Codec<updates::OutcomeWire>::write(w, wire);
}

}  // namespace corvanta::json
