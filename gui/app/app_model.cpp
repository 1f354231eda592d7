/*
 * Works out start-up and restart choices from plain values: the flags on the command line, the
 * help and failure texts, and the program, arguments and environment of a restart. File checks,
 * the PATH search and environment reads come in as callables, so the restart choices touch no
 * system state themselves. The shared state is the argument list: until keep_process_arguments()
 * fills it, process_arguments() returns an empty one.
 */
#include "gui/app/app_model.hpp"

#include <utility>

#include <fmt/format.h>

#include "i18n/i18n.hpp"

namespace corvanta::app {

using i18n::tr_fmt;

// The scan does not stop at "--", and a repeated flag sets the same field again, so order and
// duplicates make no difference.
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
    // The option names and the commands stay as typed; their explanations are translated.
    return {
        "Corvanta GUI",
        "",
        tr_fmt("Options:"),
        "  --background    " + tr_fmt("Tray mode without a window (autostart)"),
        "  --debug, -d     " + tr_fmt("Verbose logs on stderr (UI, D-Bus, service)"),
        "  --help, -h      " + tr_fmt("This help"),
        "",
        tr_fmt("Examples:"),
        "  CORVANTA_BACKTRACE=1 corvanta --debug",
        "  CORVANTA_LOG=corvanta=trace corvanta --debug",
        "",
        tr_fmt("Background service:"),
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
    // A target without the suffix is returned unchecked. "/usr/bin/corvanta (deleted)" loses its
    // last 10 characters and becomes "/usr/bin/corvanta", which is used only if is_file accepts
    // it.
    if (!target.ends_with(kDeletedSuffix)) return std::filesystem::path(target);
    std::filesystem::path stripped(target.substr(0, target.size() - kDeletedSuffix.size()));
    if (is_file(stripped)) return stripped;
    return find_on_path();
}

namespace {

// Nothing locks this list, so it has to be filled before another thread reads it.
std::vector<std::string>& kept_arguments() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace

void keep_process_arguments(std::vector<std::string> args) { kept_arguments() = std::move(args); }

const std::vector<std::string>& process_arguments() { return kept_arguments(); }

RestartCommand restart_command(const std::filesystem::path& program, const std::vector<std::string>& process_args,
                               const std::function<const char*(const char*)>& getenv) {
    RestartCommand cmd;
    cmd.program = program;
    // The check keeps begin() + 1 valid for an empty list; {"corvanta", "--background"} gives
    // {"--background"}.
    if (!process_args.empty()) cmd.args.assign(process_args.begin() + 1, process_args.end());
    for (const char* var : {"DISPLAY", "XAUTHORITY"}) {
        // An unset variable is left out; one set to an empty string is passed on as empty.
        if (const char* value = getenv(var)) cmd.env.emplace_back(var, value);
    }
    return cmd;
}

}  // namespace corvanta::app
