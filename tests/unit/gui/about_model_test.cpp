// The About page's decisions: the logo's display size, which logo file each colour scheme asks
// for, the legal notice's year and the version line.
#include "gui/about/about_model.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/sandbox.hpp"
#include "tests/support/tz_guard.hpp"

namespace corvanta::about {
namespace {

using app_settings::ColorScheme;
using testing::Sandbox;
using testing::SandboxTest;

TEST(AboutLogoSize, AtMost160WideWithTheAspectRatioKept) {
    const std::pair<std::optional<PixelSize>, PixelSize> cases[] = {
        {std::nullopt, {160, 40}},        // unreadable: taken as 1195 x 300
        {PixelSize{100, 50}, {100, 50}},  // narrower: its own size
        {PixelSize{160, 90}, {160, 90}},   {PixelSize{1600, 400}, {160, 40}},
        {PixelSize{1195, 300}, {160, 40}},  // 40.17 rounds down
        {PixelSize{320, 81}, {160, 41}},    // 40.5 rounds away from zero
        {PixelSize{640, 323}, {160, 81}},   // 80.75 rounds up
        {PixelSize{4000, 10}, {160, 1}},    // 0.4 would vanish: at least 1
        {PixelSize{0, 0}, {1, 1}},          // an empty picture counts as 1 x 1
        {PixelSize{-5, 30}, {1, 30}},
    };
    for (const auto& [natural, shown] : cases) {
        SCOPED_TRACE(natural ? std::to_string(natural->width) + "x" + std::to_string(natural->height) : "unreadable");
        EXPECT_EQ(scaled_logo_size_for(natural), shown);
    }
}

TEST(AboutLogoName, FollowsTheSchemeAndForSystemTheDesktop) {
    EXPECT_STREQ(logo_file_name(ColorScheme::Light, false), "logo.png");
    EXPECT_STREQ(logo_file_name(ColorScheme::Light, true), "logo.png");
    EXPECT_STREQ(logo_file_name(ColorScheme::Dark, false), "logo-dark.png");
    EXPECT_STREQ(logo_file_name(ColorScheme::Dark, true), "logo-dark.png");
    EXPECT_STREQ(logo_file_name(ColorScheme::System, false), "logo.png");
    EXPECT_STREQ(logo_file_name(ColorScheme::System, true), "logo-dark.png");
}

class AboutLogoPath : public SandboxTest {
protected:
    icons::IconEnv env() {
        icons::IconEnv e;
        e.branding_dir = (sandbox().root() / "branding").string();
        e.repository_data = sandbox().root() / "repo" / "data";
        return e;
    }
};

TEST_F(AboutLogoPath, ADarkSchemeWithoutADarkLogoHasNone) {
    const auto light = Sandbox::write_file(sandbox().root() / "branding" / "logo.png", "png");
    EXPECT_EQ(logo_path(env(), ColorScheme::Light, true), light);
    EXPECT_EQ(logo_path(env(), ColorScheme::Dark, false), std::nullopt);
    EXPECT_EQ(logo_path(env(), ColorScheme::System, true), std::nullopt);
    // A later folder's dark logo is found; the light one stays in the first folder.
    const auto dark = Sandbox::write_file(sandbox().root() / "repo" / "data" / "branding" / "logo-dark.png", "png");
    EXPECT_EQ(logo_path(env(), ColorScheme::Dark, false), dark);
    EXPECT_EQ(logo_path(env(), ColorScheme::System, false), light);
}

TEST(AboutLegalYear, TheLocalYearOr2026) {
    const std::time_t new_years_eve_utc = 1735689599;  // 2024-12-31 23:59:59 UTC
    {
        corvanta::testing::TzGuard utc("UTC0");
        EXPECT_EQ(local_year(new_years_eve_utc), 2024);
    }
    {
        corvanta::testing::TzGuard east("XST-14");  // already 2025 there
        EXPECT_EQ(local_year(new_years_eve_utc), 2025);
    }
    EXPECT_EQ(local_year(static_cast<std::time_t>(-1)), 2026);
    EXPECT_EQ(local_year(std::numeric_limits<std::time_t>::max()), 2026);  // beyond what the calendar holds
    EXPECT_EQ(legal_notice(2026), "© 2026 Quillfern");
}

TEST(AboutVersionLine, TheClientsVersionWhenItAnswered) {
    EXPECT_EQ(version_subtitle(std::string("3.4.1")), "1.0.4 (proxmox-backup-client 3.4.1)");
    EXPECT_EQ(version_subtitle(std::nullopt), "1.0.4");
    EXPECT_EQ(version_subtitle(std::string()), "1.0.4");
}

}  // namespace
}  // namespace corvanta::about
