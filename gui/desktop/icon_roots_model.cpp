#include "gui/desktop/icon_roots_model.hpp"

#include <cstdlib>
#include <string_view>

#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "gui/desktop/icon_names.hpp"

#ifndef CORVANTA_GUI_SOURCE_DIR
#define CORVANTA_GUI_SOURCE_DIR "."
#endif

namespace corvanta::icons {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Whether `path` starts with `prefix`, comparing whole components.
bool starts_with_path(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *q) return false;
    }
    return true;
}

// Adds <installed data>/<tail> unless the installed data folder is unknown or the folder is
// already listed (a program installed under /usr).
void add_installed(std::vector<fs::path>& folders, const fs::path& installed_data, const fs::path& tail) {
    if (installed_data.empty()) return;
    fs::path folder = (installed_data / tail).lexically_normal();
    for (const auto& known : folders) {
        if (known.lexically_normal() == folder) return;
    }
    folders.push_back(std::move(folder));
}

template <class Fn>
std::optional<fs::path> first_of(const std::vector<fs::path>& roots, Fn&& fn) {
    for (const auto& root : roots) {
        if (auto found = fn(root)) return found;
    }
    return std::nullopt;
}

}  // namespace

IconEnv icon_env_from_process() {
    IconEnv env;
    env.icon_dir = utf8_env("CORVANTA_ICON_DIR");
    env.branding_dir = utf8_env("CORVANTA_BRANDING_DIR");
    env.home = utf8_env("HOME");
    env.flatpak = paths::is_flatpak_runtime();
    env.installed_data = installed_data_for_program(paths::running_program());
    env.repository_data = fs::path(CORVANTA_GUI_SOURCE_DIR) / ".." / ".." / "data";
    return env;
}

fs::path installed_data_for_program(const fs::path& program) {
    if (program.empty()) return {};
    return (program.parent_path().parent_path() / "share").lexically_normal();
}

std::vector<fs::path> icon_root_candidates(const IconEnv& env) {
    std::vector<fs::path> roots;
    if (env.icon_dir) roots.emplace_back(*env.icon_dir);
    roots.emplace_back("/app/share/icons");
    roots.emplace_back("/usr/share/icons");
    add_installed(roots, env.installed_data, "icons");
    if (env.home) roots.push_back(fs::path(*env.home) / ".local/share/icons");
    roots.push_back(env.repository_data / "icons");
    return roots;
}

std::vector<fs::path> icon_root_candidates() { return icon_root_candidates(icon_env_from_process()); }

std::vector<fs::path> icon_search_paths(const IconEnv& env) {
    std::vector<fs::path> paths;
    for (auto& root : icon_root_candidates(env)) {
        if (!paths::is_dir(root / "hicolor")) continue;
        if (env.flatpak) {
            // Inside the sandbox the host's home folders are not the program's to offer GTK.
            if (env.home && starts_with_path(root, *env.home)) continue;
            if (!starts_with_path(root, "/app") && !starts_with_path(root, "/usr")) continue;
        }
        paths.push_back(std::move(root));
    }
    return paths;
}

std::vector<fs::path> icon_search_paths() { return icon_search_paths(icon_env_from_process()); }

std::optional<fs::path> hicolor_app_icon_path_in_root(const fs::path& root, int size) {
    std::string dimension = std::to_string(size);
    dimension += 'x';
    dimension += std::to_string(size);
    std::string file(kAppId);
    file += ".png";
    fs::path path = root / "hicolor" / dimension / "apps" / file;
    if (!paths::is_file(path)) return std::nullopt;
    return path;
}

bool first_root_with_app_icon(const IconEnv& env) {
    return first_of(icon_search_paths(env),
                    [](const fs::path& root) { return hicolor_app_icon_path_in_root(root, kNameIconSize); })
        .has_value();
}

bool first_root_with_app_icon() { return first_root_with_app_icon(icon_env_from_process()); }

std::optional<fs::path> tray_theme_root(const IconEnv& env) {
    return first_of(icon_root_candidates(env), [](const fs::path& root) -> std::optional<fs::path> {
        if (hicolor_app_icon_path_in_root(root, kNameIconSize)) return root;
        return std::nullopt;
    });
}

std::optional<fs::path> branding_file_path(const IconEnv& env, const std::string& name) {
    std::vector<fs::path> folders;
    if (env.branding_dir) folders.emplace_back(*env.branding_dir);
    folders.emplace_back("/app/share/corvanta/branding");
    folders.emplace_back("/usr/share/corvanta/branding");
    add_installed(folders, env.installed_data, "corvanta/branding");
    if (env.home) folders.push_back(fs::path(*env.home) / ".local/share/corvanta/branding");
    folders.push_back(env.repository_data / "branding");
    return first_of(folders, [&name](const fs::path& folder) -> std::optional<fs::path> {
        fs::path path = folder / name;
        if (paths::is_file(path)) return path;
        return std::nullopt;
    });
}

std::optional<fs::path> branding_file_path(const std::string& name) {
    return branding_file_path(icon_env_from_process(), name);
}

std::string app_icon_name(const IconEnv& env) {
    return first_root_with_app_icon(env) ? kAppId : name(Icon::AppFallback);
}

std::string app_icon_name() { return app_icon_name(icon_env_from_process()); }

std::string overlay_icon_for_indicator(std::uint8_t indicator, std::uint8_t blink) {
    switch (indicator) {
        case 0:
        case 1: return {};
        case 2: return name(Icon::Warning);
        case 3: return name(Icon::Error);
        default: return blink % 2 == 0 ? name(Icon::Running) : std::string();
    }
}

}  // namespace corvanta::icons
