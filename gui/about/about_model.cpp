/*
 * The About page's decisions that need no widgets: the logo's size and file, the year, and the
 * wording of the version and legal texts. Missing or failing input leads to a fallback value, not
 * an error.
 */
#include "gui/about/about_model.hpp"

#include <algorithm>
#include <cmath>

#include "core/jobs/updates/release.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::about {

using i18n::tr_fmt;

// Shrinks but never enlarges. With a 160 px limit, 800 x 300 becomes 160 x 60, and 100 x 50 stays
// as it is. Raising the source sides to 1 avoids a division by zero; the last max() keeps a very
// flat logo, such as 1000 x 2, from rounding to no height.
PixelSize scaled_logo_size_for(std::optional<PixelSize> natural) {
    const PixelSize source = natural ? PixelSize{std::max(natural->width, 1), std::max(natural->height, 1)}
                                     : PixelSize{kFallbackLogoWidth, kFallbackLogoHeight};
    const int width = std::min(source.width, kMaxLogoWidth);
    const double height = std::round(static_cast<double>(source.height) * width / source.width);
    return {width, std::max(static_cast<int>(height), 1)};
}

const char* logo_file_name(app_settings::ColorScheme scheme, bool desktop_dark) {
    switch (scheme) {
        case app_settings::ColorScheme::Light: return kLightLogoName;
        case app_settings::ColorScheme::Dark: return kDarkLogoName;
        case app_settings::ColorScheme::System: break;
    }
    return desktop_dark ? kDarkLogoName : kLightLogoName;
}

std::optional<std::filesystem::path> logo_path(const icons::IconEnv& env, app_settings::ColorScheme scheme,
                                               bool desktop_dark) {
    return icons::branding_file_path(env, logo_file_name(scheme, desktop_dark));
}

int local_year(std::time_t now) {
    if (now == static_cast<std::time_t>(-1)) return kFallbackYear;  // what time() gives when it fails
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return kFallbackYear;
    return local.tm_year + 1900;
}

std::string legal_notice(int year) { return tr_fmt("© {year} Quillfern", {{"year", std::to_string(year)}}); }

// An empty version counts as none. "1.2" with client "3.1" reads "1.2 (proxmox-backup-client 3.1)"
// untranslated.
std::string version_subtitle(const std::optional<std::string>& client_version) {
    const std::string app(updates::kProgramVersion);
    if (!client_version || client_version->empty()) return app;
    return tr_fmt("{app} (proxmox-backup-client {pbs})", {{"app", app}, {"pbs", *client_version}});
}

}  // namespace corvanta::about
