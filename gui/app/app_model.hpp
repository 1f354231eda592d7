// The desktop program's start-up decisions that need no toolkit: the hand scan of the command
// line, the help text, the exit status of a run, and which file a restart starts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::app {

inline constexpr const char* kApplicationId = "ch.quillfern.corvanta";

// The three flags the hand scan finds.
struct Flags {
    bool debug = false;
    bool help = false;
    bool background = false;
    friend bool operator==(const Flags&, const Flags&) = default;
};

// Every argument, the program name included, is compared exactly: "-d"/"--debug", "-h"/"--help",
// "--background". Anything else (also "-dh" or "--debug=1") is ignored here and still goes to
// GApplication unchanged.
[[nodiscard]] Flags scan_arguments(const std::vector<std::string>& args);

// The help text, one entry per line (without line breaks), in the current translation.
[[nodiscard]] std::vector<std::string> help_lines();

// The first of the two lines written when GApplication ends with status `status` (not 0).
[[nodiscard]] std::string application_failure_line(int status);
// The second line.
inline constexpr std::string_view kApplicationFailureHint =
    "corvanta: Bei „Failed to register“/Zeitüberschreitung: andere corvanta-Instanz beenden; systemctl --user stop "
    "corvanta-gui.service; erneut starten.";
inline constexpr std::string_view kToolkitFailurePrefix = "corvanta: Libadwaita/GTK initialization failed: ";
inline constexpr std::string_view kToolkitFailureHint =
    "corvanta: Is a graphical session available (WAYLAND_DISPLAY or DISPLAY)?";

// What /proc/self/exe reads after the running program file was replaced (a package upgrade).
inline constexpr std::string_view kDeletedSuffix = " (deleted)";

// The program file a restart starts, from what /proc/self/exe reads (none: it could not be read).
// A target ending in " (deleted)" names a file that was replaced: the path without the suffix when
// a file exists there (the upgraded program), otherwise `find_on_path()` (`corvanta` on PATH).
[[nodiscard]] std::optional<std::filesystem::path> executable_for_restart(
    const std::optional<std::string>& exe_link_target,
    const std::function<bool(const std::filesystem::path&)>& is_file,
    const std::function<std::optional<std::filesystem::path>()>& find_on_path);

// The process arguments as run() received them (the program name first): run() keeps them here
// before anything else, a restart passes them on.
void keep_process_arguments(std::vector<std::string> args);
[[nodiscard]] const std::vector<std::string>& process_arguments();

// What a restart starts: `program` with the process arguments except the program name; the
// environment is inherited, with DISPLAY and XAUTHORITY set again to their current values when
// they are set (`getenv` reads them).
struct RestartCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};
[[nodiscard]] RestartCommand restart_command(const std::filesystem::path& program,
                                             const std::vector<std::string>& process_args,
                                             const std::function<const char*(const char*)>& getenv);

}  // namespace corvanta::app
