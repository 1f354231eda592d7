// The About page's decisions, free of the toolkit: the logo's display size, which logo file the
// appearance asks for, the version line and the year of the legal notice.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/app_settings.hpp"
#include "gui/desktop/icon_roots_model.hpp"

namespace corvanta::about {

// The widest the logo is shown; a narrower picture keeps its own size.
inline constexpr int kMaxLogoWidth = 160;
// The size assumed for a logo file that cannot be read (160 x 40 once scaled).
inline constexpr int kFallbackLogoWidth = 1195;
inline constexpr int kFallbackLogoHeight = 300;
// The legal notice's year when the local time is unknown.
inline constexpr int kFallbackYear = 2026;

inline constexpr const char* kLightLogoName = "logo.png";
inline constexpr const char* kDarkLogoName = "logo-dark.png";

struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// The display size of a picture whose natural size is `natural` (none: the file could not be
// read): at most kMaxLogoWidth wide, the height following the aspect ratio (rounded half away from
// zero), both at least 1.
[[nodiscard]] PixelSize scaled_logo_size_for(std::optional<PixelSize> natural);

// "logo-dark.png" for the Dark scheme, and for System when the desktop is dark; else "logo.png".
[[nodiscard]] const char* logo_file_name(app_settings::ColorScheme scheme, bool desktop_dark);
// The first branding file of that name; none when no branding folder has it (a missing dark logo
// does not fall back to the light one).
[[nodiscard]] std::optional<std::filesystem::path> logo_path(const icons::IconEnv& env,
                                                             app_settings::ColorScheme scheme, bool desktop_dark);

// The year of `now` in the local time zone; kFallbackYear when it cannot be told.
[[nodiscard]] int local_year(std::time_t now);
// The legal notice for that year (translated).
[[nodiscard]] std::string legal_notice(int year);

// The Version row's subtitle: the program's version, followed by the backup client's when the
// client told it ("1.0.4 (proxmox-backup-client 3.4.1)"), else the program's version alone.
[[nodiscard]] std::string version_subtitle(const std::optional<std::string>& client_version);

}  // namespace corvanta::about
