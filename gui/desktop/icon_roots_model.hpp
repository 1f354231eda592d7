// Where the application icon and the branding pictures are looked for on disk, and the small
// icon-name decisions of the tray. Free of the toolkit: only file tests.
//
// Icon roots hold a "hicolor" theme folder with the application icon at
// hicolor/<n>x<n>/apps/ch.quillfern.corvanta.png; branding folders hold plain pictures
// ("tray-icon.png", "icon.png", "logo.png", ...). Each list starts with a folder named by an
// environment variable, then the Flatpak and system folders, the data folder of the prefix the
// running program is installed under (so `cmake --install --prefix <any>` finds its own icon), the
// user's own, and last the repository's data folder (recorded when the program is built), so a
// developer build finds its pictures without installing them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::icons {

inline constexpr const char* kAppId = "ch.quillfern.corvanta";
// The size of the application icon that decides the icon name and the tray's theme folder, and
// the size taken as a picture source for the tray.
inline constexpr int kNameIconSize = 32;
inline constexpr int kSourceIconSize = 256;

// What the lookups read of the environment: CORVANTA_ICON_DIR, CORVANTA_BRANDING_DIR and HOME
// (each only when set to UTF-8 text), Flatpak mode, the installed data folder and the repository's
// data folder.
struct IconEnv {
    std::optional<std::string> icon_dir;
    std::optional<std::string> branding_dir;
    std::optional<std::string> home;
    bool flatpak = false;
    // <prefix>/share of the running program (<prefix>/bin/corvanta); empty when unknown.
    std::filesystem::path installed_data;
    std::filesystem::path repository_data;
};
// <prefix>/share for a program at <prefix>/bin/<name>: the program's folder's parent joined with
// "share"; empty for an empty path.
[[nodiscard]] std::filesystem::path installed_data_for_program(const std::filesystem::path& program);
[[nodiscard]] IconEnv icon_env_from_process();

// Every icon root, in search order: CORVANTA_ICON_DIR unchanged, /app/share/icons,
// /usr/share/icons, <installed data>/icons (left out when empty or one of the two before),
// $HOME/.local/share/icons, the repository's data/icons.
[[nodiscard]] std::vector<std::filesystem::path> icon_root_candidates(const IconEnv& env);
[[nodiscard]] std::vector<std::filesystem::path> icon_root_candidates();
// The roots that hold a "hicolor" folder. In Flatpak mode the roots under $HOME are dropped and
// only those under /app or /usr kept (whole path components compared).
[[nodiscard]] std::vector<std::filesystem::path> icon_search_paths(const IconEnv& env);
[[nodiscard]] std::vector<std::filesystem::path> icon_search_paths();
// <root>/hicolor/<n>x<n>/apps/ch.quillfern.corvanta.png when it is a regular file.
[[nodiscard]] std::optional<std::filesystem::path> hicolor_app_icon_path_in_root(const std::filesystem::path& root,
                                                                                 int size);
// Whether some search path holds the 32 px application icon.
[[nodiscard]] bool first_root_with_app_icon(const IconEnv& env);
[[nodiscard]] bool first_root_with_app_icon();
// The first unfiltered root that holds the 32 px application icon, for the tray host.
[[nodiscard]] std::optional<std::filesystem::path> tray_theme_root(const IconEnv& env);
// The first <folder>/<name> that is a regular file over CORVANTA_BRANDING_DIR,
// /app/share/corvanta/branding, /usr/share/corvanta/branding, <installed data>/corvanta/branding,
// $HOME/.local/share/corvanta/branding and the repository's data/branding.
[[nodiscard]] std::optional<std::filesystem::path> branding_file_path(const IconEnv& env, const std::string& name);
[[nodiscard]] std::optional<std::filesystem::path> branding_file_path(const std::string& name);

// The name the tray and the windows give the application icon: the application id when a search
// path holds it, else the generic fallback.
[[nodiscard]] std::string app_icon_name(const IconEnv& env);
[[nodiscard]] std::string app_icon_name();

// The small icon drawn over the tray icon for an indicator (0 unknown, 1 well, 2 warning,
// 3 critical, 4 running): none for 0 and 1, the warning or error sign for 2 and 3, and for a
// running backup the refresh sign on even blink phases and none on odd ones.
[[nodiscard]] std::string overlay_icon_for_indicator(std::uint8_t indicator, std::uint8_t blink);

}  // namespace corvanta::icons
