/*
 * Checks where the program looks for its icons and branding files, and which overlay icon goes
 * with a state. An IconEnv describes the surroundings; the functions turn it into an ordered list
 * of candidate roots, keep those that can be used, and derive the icon name, tray theme folder and
 * branding path from them. The tests build real folders in a sandbox, because most of these
 * lookups depend on what exists on disk. Order matters throughout: the first root or folder that
 * has the file wins.
 */
#include "gui/desktop/icon_roots_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace corvanta::icons {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::SandboxTest;

// Fixture that supplies the sandboxed environment and a helper for planting icons. Each test
// changes its own copy of the environment, so settings do not carry over between tests.
class IconRoots : public SandboxTest {
protected:
    // An environment whose home and repository folders lie in the sandbox.
    IconEnv env() {
        IconEnv e;
        e.home = sandbox().home().string();
        e.repository_data = sandbox().root() / "repo" / "data";
        return e;
    }
    // Creates the file at the place the lookup expects, such as hicolor/32x32/apps for size 32.
    // The content is not a real image, which is enough because the lookups go by path and file
    // type. Writing it also gives the root the hicolor folder that the search path requires.
    static void add_app_icon(const fs::path& root, int size) {
        const std::string d = std::to_string(size) + "x" + std::to_string(size);
        Sandbox::write_file(root / "hicolor" / d / "apps" / "ch.quillfern.corvanta.png", "png");
    }
};

TEST_F(IconRoots, CandidatesInSearchOrder) {
    IconEnv e = env();
    e.icon_dir = "/opt/icons";
    const fs::path home = sandbox().home();
    EXPECT_EQ(icon_root_candidates(e),
              (std::vector<fs::path>{"/opt/icons", "/app/share/icons", "/usr/share/icons", home / ".local/share/icons",
                                     e.repository_data / "icons"}));
    e.icon_dir = "";
    // With no home known, the entry below it drops out and the remaining roots keep their order.
    e.home.reset();
    EXPECT_EQ(icon_root_candidates(e),
              (std::vector<fs::path>{"", "/app/share/icons", "/usr/share/icons", e.repository_data / "icons"}));
}

TEST_F(IconRoots, InstalledPrefixIsARootAfterTheSystemOnes) {
    // A program at <prefix>/bin/corvanta looks in <prefix>/share; one installed under /usr adds
    // nothing new.
    EXPECT_EQ(installed_data_for_program("/opt/corvanta/bin/corvanta"), fs::path("/opt/corvanta/share"));
    EXPECT_EQ(installed_data_for_program(""), fs::path());
    const fs::path prefix = sandbox().root() / "prefix";
    IconEnv e = env();
    // The last two components, bin and the program name, are replaced by share, so the icons are
    // expected in prefix/share/icons.
    e.installed_data = installed_data_for_program(prefix / "bin" / "corvanta");
    const fs::path home = sandbox().home();
    EXPECT_EQ(icon_root_candidates(e),
              (std::vector<fs::path>{"/app/share/icons", "/usr/share/icons", prefix / "share" / "icons",
                                     home / ".local/share/icons", e.repository_data / "icons"}));
    // This gives /usr/share, whose icons folder is already in the list, so it must not appear a
    // second time.
    e.installed_data = installed_data_for_program("/usr/bin/corvanta");
    EXPECT_EQ(icon_root_candidates(e),
              (std::vector<fs::path>{"/app/share/icons", "/usr/share/icons", home / ".local/share/icons",
                                     e.repository_data / "icons"}));
    // The installed icon names the application and is the tray's theme folder; the installed
    // branding folder comes before the user's own.
    e.installed_data = prefix / "share";
    // Both roots hold the same icon, so the tray folder shows which one is searched first: the
    // installed prefix wins over the home folder.
    add_app_icon(prefix / "share" / "icons", 32);
    add_app_icon(home / ".local/share/icons", 32);
    EXPECT_EQ(app_icon_name(e), "ch.quillfern.corvanta");
    EXPECT_EQ(tray_theme_root(e), prefix / "share" / "icons");
    Sandbox::write_file(prefix / "share/corvanta/branding/logo.png", "x");
    Sandbox::write_file(home / ".local/share/corvanta/branding/logo.png", "x");
    EXPECT_EQ(branding_file_path(e, "logo.png"), prefix / "share/corvanta/branding/logo.png");
}

TEST_F(IconRoots, SearchPathsKeepRootsWithHicolorAndFilterInFlatpak) {
    const fs::path mine = sandbox().root() / "mine";
    const fs::path home_icons = sandbox().home() / ".local/share/icons";
    add_app_icon(mine, 32);
    add_app_icon(home_icons, 32);
    IconEnv e = env();
    e.icon_dir = mine.string();
    // Whether this folder exists depends on the machine running the test, so the expected list
    // asks the disk too instead of assuming an answer.
    const bool usr = fs::is_directory("/usr/share/icons/hicolor");
    for (bool flatpak : {false, true}) {
        SCOPED_TRACE(flatpak);
        e.flatpak = flatpak;
        // Built in search order: the configured folder, the system one, then home. The repository
        // icons are a candidate as well but have no hicolor folder here, so they are left out. In
        // Flatpak the two sandbox roots go, because they lie under neither /usr nor /app.
        std::vector<fs::path> expected;
        if (!flatpak) expected.push_back(mine);
        if (usr) expected.emplace_back("/usr/share/icons");
        if (!flatpak) expected.push_back(home_icons);
        EXPECT_EQ(icon_search_paths(e), expected);
        // The name and theme folder follow: the filtered roots decide the name, the unfiltered
        // ones the tray's theme folder.
        EXPECT_EQ(app_icon_name(e), flatpak ? "drive-harddisk-symbolic" : "ch.quillfern.corvanta");
        EXPECT_EQ(tray_theme_root(e), mine);
    }
}

TEST_F(IconRoots, FlatpakPrefixesCompareWholeComponents) {
    // A root under /usrx is neither /usr nor /app.
    const fs::path odd = sandbox().root() / "usrx";
    // With the icon in place the root has a hicolor folder, so a missing one cannot be the reason
    // it is left out.
    add_app_icon(odd, 32);
    IconEnv e = env();
    e.flatpak = true;
    e.icon_dir = odd.string();
    // Only the absence of this root is checked, because the other roots found depend on the
    // machine.
    for (const auto& root : icon_search_paths(e)) EXPECT_NE(root, odd);
}

TEST_F(IconRoots, AppIconFileNeedsItsSizeAndARegularFile) {
    const fs::path root = sandbox().root() / "r";
    add_app_icon(root, 256);
    fs::create_directories(root / "hicolor/32x32/apps/ch.quillfern.corvanta.png");  // a folder
    EXPECT_EQ(hicolor_app_icon_path_in_root(root, 256), root / "hicolor/256x256/apps/ch.quillfern.corvanta.png");
    // Something with the right name exists, but it is a folder and does not count as an icon.
    EXPECT_EQ(hicolor_app_icon_path_in_root(root, 32), std::nullopt);
    // No other size stands in: the 256 icon is there, yet asking for 48 finds nothing.
    EXPECT_EQ(hicolor_app_icon_path_in_root(root, 48), std::nullopt);
}

TEST_F(IconRoots, BrandingFilesFromTheFirstFolderThatHasThem) {
    IconEnv e = env();
    const fs::path extra = sandbox().root() / "brand";
    e.branding_dir = extra.string();
    const fs::path home_file = sandbox().home() / ".local/share/corvanta/branding/icon.png";
    Sandbox::write_file(home_file, "x");
    const fs::path repo_file = e.repository_data / "branding" / "logo.png";
    Sandbox::write_file(repo_file, "x");
    // The search is made per file and not per folder: icon.png comes from the home folder and
    // logo.png from the repository, although both calls use the same environment. The configured
    // branding folder does not exist yet and is passed over.
    EXPECT_EQ(branding_file_path(e, "icon.png"), home_file);
    EXPECT_EQ(branding_file_path(e, "logo.png"), repo_file);
    EXPECT_EQ(branding_file_path(e, "tray-icon.png"), std::nullopt);
    // Once the configured folder has the file, it wins over the home copy. The same environment
    // now gives another answer, so the disk has to be read on each call and the earlier result
    // must not be kept.
    Sandbox::write_file(extra / "icon.png", "x");
    EXPECT_EQ(branding_file_path(e, "icon.png"), extra / "icon.png");
}

TEST(OverlayIcon, ByIndicatorAndBlink) {
    struct Case {
        // Kept as int so that a failure message prints numbers; an 8-bit value would be streamed
        // as a character. The call below narrows them to the type the function takes.
        int indicator, blink;
        const char* overlay;
    };
    // Only indicator 4 reacts to the blink counter: its icon shows at the even values 0 and 254
    // and disappears at 1. Indicators 2 and 3 keep their icon on odd counts too, and a value with
    // no icon of its own, such as 9, gives an empty name.
    const Case cases[] = {
        {0, 0, ""},
        {1, 1, ""},
        {2, 0, "dialog-warning-symbolic"},
        {2, 1, "dialog-warning-symbolic"},
        {3, 7, "dialog-error-symbolic"},
        {4, 0, "view-refresh-symbolic"},
        {4, 1, ""},
        {4, 254, "view-refresh-symbolic"},
        {9, 3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            overlay_icon_for_indicator(static_cast<std::uint8_t>(c.indicator), static_cast<std::uint8_t>(c.blink)),
            c.overlay)
            << c.indicator << "/" << c.blink;
    }
}

}  // namespace
}  // namespace corvanta::icons
