/*
 * Builds the texts of the launch script, the systemd units, the D-Bus activation file and the
 * autostart entries, and judges entry texts read back from disk. It works on strings alone;
 * reading and writing files is the caller's part. Callers pass raw paths, and the helpers in
 * detail apply the quoting each format needs. Those helpers let control characters through, so
 * path_is_writable() has to be asked first. The judging functions search for strings the builders
 * write, so both sides must change together.
 */
#include "gui/desktop/autostart_model.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::autostart {

namespace {

// Under "set -eu" an unset variable ends the script, hence the "${NAME:-}" forms. From
// "unix:path=/run/user/1000/bus,guid=ab" the bus test strips the prefix and everything from the
// comma on, leaving "/run/user/1000/bus" to check as a socket. The wait makes up to 20 tries a
// second apart, then exits 1, which the unit's Restart=on-failure answers with a new start. The
// final exec replaces the shell, so systemd watches the program itself and not a parent shell.
constexpr std::string_view kLaunchScript =
    "#!/bin/sh\n"
    "# Starts Corvanta tray/GUI with a graphical session environment (for systemd --user).\n"
    "set -eu\n"
    "\n"
    "GUI_BIN=\"${CORVANTA_GUI:-/usr/bin/corvanta}\"\n"
    "\n"
    "uid=\"$(id -u)\"\n"
    "export XDG_RUNTIME_DIR=\"${XDG_RUNTIME_DIR:-/run/user/${uid}}\"\n"
    "\n"
    "# A session bus address handed down by the session is used as it is, unless it names a socket\n"
    "# file that is not there; only without one is the user bus socket waited for.\n"
    "given_bus_usable() {\n"
    "    case \"${DBUS_SESSION_BUS_ADDRESS:-}\" in\n"
    "        \"\") return 1 ;;\n"
    "        unix:path=*)\n"
    "            bus_path=\"${DBUS_SESSION_BUS_ADDRESS#unix:path=}\"\n"
    "            bus_path=\"${bus_path%%[,;]*}\"\n"
    "            [ -S \"${bus_path}\" ] ;;\n"
    "        *) return 0 ;;\n"
    "    esac\n"
    "}\n"
    "\n"
    "if [ -z \"${WAYLAND_DISPLAY:-}\" ] && [ -S \"${XDG_RUNTIME_DIR}/wayland-0\" ]; then\n"
    "    export WAYLAND_DISPLAY=wayland-0\n"
    "fi\n"
    "\n"
    "if [ -z \"${DISPLAY:-}\" ] && [ -z \"${WAYLAND_DISPLAY:-}\" ]; then\n"
    "    export DISPLAY=:0\n"
    "fi\n"
    "\n"
    "if ! given_bus_usable; then\n"
    "    if [ ! -d \"${XDG_RUNTIME_DIR}\" ]; then\n"
    "        echo \"corvanta-gui-launch: XDG_RUNTIME_DIR missing: ${XDG_RUNTIME_DIR}\" >&2\n"
    "        exit 1\n"
    "    fi\n"
    "    export DBUS_SESSION_BUS_ADDRESS=\"unix:path=${XDG_RUNTIME_DIR}/bus\"\n"
    "    # Graphical session / D-Bus may not be ready the instant the unit starts.\n"
    "    for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do\n"
    "        if [ -S \"${XDG_RUNTIME_DIR}/bus\" ]; then\n"
    "            break\n"
    "        fi\n"
    "        sleep 1\n"
    "    done\n"
    "    if [ ! -S \"${XDG_RUNTIME_DIR}/bus\" ]; then\n"
    "        echo \"corvanta-gui-launch: session D-Bus socket not available\" >&2\n"
    "        exit 1\n"
    "    fi\n"
    "fi\n"
    "\n"
    "exec \"${GUI_BIN}\" --background \"$@\"\n";

// GNOME's session skips an entry with the first key when it runs under systemd; systemd's
// autostart generator (Plasma) skips one with the second. Both sessions start the desktop unit.
constexpr std::string_view kHiddenUnderSystemd = "X-GNOME-HiddenUnderSystemd=true";
// The first line must stay spelled like kHiddenUnderSystemd, which
// entry_text_hides_under_systemd() searches for; otherwise the start-up repair would rewrite the
// entry at each start.
constexpr const char* kHiddenUnderSystemdKeys = "X-GNOME-HiddenUnderSystemd=true\nX-systemd-skip=true\n";

// The closing colon lets the user's own folder be appended directly, which makes it the last one
// searched.
constexpr std::string_view kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/snap/bin:";

// True when no character needs quoting in the formats written here. A space, quote, "$", "%" or
// backslash makes a path not plain, while bytes from 0x80 up pass, so UTF-8 names stay unquoted.
// The cast matters because char may be signed, and such bytes would then compare as negative. An
// empty text counts as plain.
bool is_plain(std::string_view path) {
    return std::all_of(path.begin(), path.end(), [](char c) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return alnum || std::string_view("/._+-,:@=").find(c) != std::string_view::npos ||
               static_cast<unsigned char>(c) >= 0x80;
    });
}

// The text between systemd's double quotes: backslash and quote escaped, "%" doubled (specifiers).
std::string systemd_quoted_body(std::string_view text) {
    // For example, a"b%c becomes a\"b%%c.
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// `body` in double quotes, appended in place: a quote joined to a temporary reads to GCC 12 at
// -O3 as a copy of any length (-Wstringop-overflow).
std::string in_double_quotes(std::string_view body) {
    std::string out;
    out.reserve(body.size() + 2);
    out += '"';
    out += body;
    out += '"';
    return out;
}

}  // namespace

std::string_view launch_script_text() { return kLaunchScript; }

// Concerns the characters of the path, not file permissions: it refuses bytes below 0x20 and 0x7f.
// Without the unsigned conversion, a signed char would make the bytes of "é" (0xc3 0xa9) negative,
// hence below 0x20, and accented paths would be refused.
bool path_is_writable(std::string_view path) {
    return std::none_of(path.begin(), path.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

namespace detail {

// The path /opt/a $b% first becomes /opt/a $b%%, then /opt/a $$b%%, and is put in double quotes
// because of its space.
std::string systemd_exec_word(std::string_view path) {
    // "$" would be expanded as a variable in a command line.
    std::string body;
    for (char c : systemd_quoted_body(path)) {
        if (c == '$') body += '$';
        body += c;
    }
    // Plainness is judged on the raw path, since the escaped body may hold added characters.
    return is_plain(path) ? body : in_double_quotes(body);
}

// The quotes enclose the whole assignment, as in "CORVANTA_GUI=/opt/my app/corvanta"; unquoted,
// systemd would split it at the space. "$" stays single here, because Environment= does not expand
// variables. Only the value is tested for plainness, so the name must be a plain word.
std::string systemd_environment(std::string_view name, std::string_view value) {
    std::string assignment(name);
    assignment += '=';
    assignment += value;
    return is_plain(value) ? systemd_quoted_body(assignment) : in_double_quotes(systemd_quoted_body(assignment));
}

// Doubling backslashes is enough for paths that passed path_is_writable(): the format's escapes
// for line breaks and tabs concern characters refused there.
std::string desktop_string(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// Two layers are applied in the reverse of the order a reader removes them: command-line quoting
// first, the value's string escaping last. So /opt/a$b becomes "/opt/a\$b" with its quotes, and
// then "/opt/a\\$b".
std::string desktop_exec_word(std::string_view path) {
    std::string word;
    if (is_plain(path)) {
        word = std::string(path);
    } else {
        word = "\"";
        for (char c : path) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') word += '\\';
            word += c;
        }
        word += "\"";
    }
    // Field codes: a literal "%" is "%%"; then the value's own string escaping.
    std::string out;
    for (char c : word) {
        if (c == '%') out += '%';
        out += c;
    }
    return desktop_string(out);
}

// Inside single quotes a shell takes every character literally except the quote itself. That one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_word(std::string_view path) {
    if (is_plain(path)) return std::string(path);
    std::string out = "'";
    for (char c : path) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace detail

// With Type=dbus systemd counts the service as started once it owns BusName, so "enable --now"
// waits for that. Restart=on-failure leaves a service that exits normally stopped.
std::string service_unit_text(std::string_view daemon_path, std::string_view user_bin) {
    return "[Unit]\n"
           "Description=Corvanta background service\n"
           "After=dbus.service\n"
           "\n"
           "[Service]\n"
           "Type=dbus\n"
           "BusName=" +
           std::string(kBusName) +
           "\n"
           "ExecStart=" +
           detail::systemd_exec_word(daemon_path) +
           "\n"
           "Environment=" +
           detail::systemd_environment("PATH", std::string(kSystemPath) + std::string(user_bin)) +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

// The unit starts the launch script, which learns the program's path from CORVANTA_GUI. PartOf
// stops the unit along with the graphical session, and Wants asks for the service without failing
// when that does not start. The service's name is a literal here, so renaming that unit means
// changing this text too. PassEnvironment skips variables the user manager does not have; the
// script fills in for several of them.
std::string gui_unit_text(std::string_view launch_script, std::string_view gui_path, std::string_view user_bin) {
    return "[Unit]\n"
           "Description=Corvanta tray and notifications\n"
           "After=graphical-session.target dbus.service\n"
           "PartOf=graphical-session.target\n"
           "Wants=corvanta-daemon.service\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           detail::systemd_exec_word(launch_script) +
           "\n"
           "Environment=" +
           detail::systemd_environment("CORVANTA_GUI", gui_path) +
           "\n"
           "Environment=" +
           detail::systemd_environment("PATH", std::string(kSystemPath) + std::string(user_bin)) +
           "\n"
           "PassEnvironment=WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS\n"
           "Restart=on-failure\n"
           "RestartSec=15\n"
           "\n"
           "[Install]\n"
           "WantedBy=graphical-session.target\n";
}

// Lets the session bus start the service when a message goes to its name and nobody owns it. The
// name is the constant the service unit uses, since both must agree with it.
std::string activation_file_text(std::string_view daemon_path) {
    return "[D-BUS Service]\n"
           "Name=" +
           std::string(kBusName) + "\nExec=" + detail::shell_word(daemon_path) + "\n";
}

// The path appears twice with different escaping: Exec is a command line, TryExec a plain string.
// For /opt/50% off/corvanta, Exec holds "/opt/50%% off/corvanta" in quotes and TryExec the path
// unchanged. The optional keys can be appended at the end because the text has a single group.
std::string native_entry_text(std::string_view gui_path, bool hidden_under_systemd) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.1\n"
           "Name=Corvanta\n"
           "Comment=Corvanta tray and scheduled backups\n"
           "Exec=" +
           detail::desktop_exec_word(gui_path) +
           " --background\n"
           "TryExec=" +
           detail::desktop_string(gui_path) +
           "\n"
           "Icon=ch.quillfern.corvanta\n"
           "Terminal=false\n"
           "Categories=Utility;\n"
           "StartupNotify=false\n"
           "Hidden=false\n"
           "DBusActivatable=false\n"
           "X-GNOME-Autostart-enabled=true\n"
           "X-GNOME-Autostart-Delay=3\n"
           "X-GNOME-Autostart-systemd=corvanta-gui\n" +
           std::string(hidden_under_systemd ? kHiddenUnderSystemdKeys : "");
}

// The id goes in unquoted, relying on flatpak_app_id() to admit only characters that need no
// escaping. The hiding keys are absent, as no desktop unit is installed in this mode.
std::string flatpak_entry_text(std::string_view app_id) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.1\n"
           "Name=Corvanta\n"
           "Comment=Corvanta tray and scheduled backups\n"
           "Exec=/usr/bin/flatpak run --user --command=corvanta " +
           std::string(app_id) +
           " --background\n"
           "Icon=" +
           std::string(app_id) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// A missing, empty or malformed id falls back to kAppId as a whole instead of being repaired: "a
// b" is not turned into "ab".
std::string flatpak_app_id(std::optional<std::string_view> flatpak_id) {
    if (!flatpak_id || flatpak_id->empty() || !text::is_valid_utf8(*flatpak_id)) return std::string(kAppId);
    const bool well_formed = std::all_of(flatpak_id->begin(), flatpak_id->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
    return well_formed ? std::string(*flatpak_id) : std::string(kAppId);
}

// Looks for the first key only; the builder writes both or neither.
bool entry_text_hides_under_systemd(std::string_view text) {
    return text.find(kHiddenUnderSystemd) != std::string_view::npos;
}

// Both entry builders meet these two conditions. A change that broke this would make the start-up
// repair reinstall each time.
bool entry_text_is_current(std::string_view text) {
    return text.find("X-GNOME-Autostart-Phase") == std::string_view::npos &&
           text.find("--background") != std::string_view::npos;
}

// Error output of nothing but white space counts as empty after trimming; with exit code 1 the
// detail then reads "exit code 1".
std::string systemctl_failure_text(std::string_view stderr_text, int exit_code) {
    std::string detail(text::trim_whitespace(stderr_text));
    if (detail.empty()) detail = "exit code " + std::to_string(exit_code);
    return i18n::tr_fmt("systemctl failed: {detail}", {{"detail", detail}});
}

}  // namespace corvanta::autostart
