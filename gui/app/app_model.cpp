#include "gui/app/app_model.hpp"

#include <fmt/format.h>

namespace corvanta::app {

Flags scan_arguments(const std::vector<std::string>& args) {
    Flags flags;
    for (const auto& arg : args) {
        if (arg == "-d" || arg == "--debug") flags.debug = true;
        else if (arg == "-h" || arg == "--help") flags.help = true;
        else if (arg == "--background") flags.background = true;
    }
    return flags;
}

std::vector<std::string> help_lines() {
    return {
        "Corvanta GUI",
        "",
        "Optionen:",
        "  --background    Tray-Modus ohne Fenster (Autostart)",
        "  --debug, -d     Ausführliche Logs auf stderr (UI, D-Bus, Daemon)",
        "  --help, -h      Diese Hilfe",
        "",
        "Beispiele:",
        "  CORVANTA_BACKTRACE=1 corvanta --debug",
        "  CORVANTA_LOG=corvanta=trace corvanta --debug",
        "",
        "Hintergrunddienst:",
        "  systemctl --user start corvanta-daemon.service",
        "  busctl --user call org.freedesktop.DBus /org/freedesktop/DBus \\",
        // busctl takes the signature and the value as two words.
        "    org.freedesktop.DBus NameHasOwner s ch.quillfern.corvanta.daemon",
    };
}

std::string application_failure_line(int status) {
    return fmt::format("corvanta: application exited with status {} (GTK/GApplication failure)", status);
}

std::optional<std::filesystem::path> executable_for_restart(
    const std::optional<std::string>& exe_link_target, const std::function<bool(const std::filesystem::path&)>& is_file,
    const std::function<std::optional<std::filesystem::path>()>& find_on_path) {
    if (!exe_link_target || exe_link_target->empty()) return std::nullopt;
    std::string_view target = *exe_link_target;
    if (!target.ends_with(kDeletedSuffix)) return std::filesystem::path(target);
    std::filesystem::path stripped(target.substr(0, target.size() - kDeletedSuffix.size()));
    if (is_file(stripped)) return stripped;
    return find_on_path();
}

}  // namespace corvanta::app
