/*
 * Installs, removes, checks and repairs start at login, using the file texts built by the model.
 * set_start_at_login() and ensure_autostart_from_settings() both install through enable(), which
 * writes a lone entry inside Flatpak and otherwise script, units, activation file and entry. Steps
 * that can fail answer an optional text where a value means failure, and the first one ends the
 * installation. The order counts: paths are checked before writing, units are written before
 * systemd reloads, and the entry steps aside after its unit is enabled.
 */
#include "gui/desktop/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/base/files.hpp"
#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/jobs/reset.hpp"
#include "core/store/app_settings.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::autostart {

namespace fs = std::filesystem;

namespace {

// The pointer is tested before its characters. An empty HOME, or a relative one such as "home/me",
// answers none just as a missing one does.
std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0' || home[0] != '/') return std::nullopt;
    return fs::path(home);
}

std::string no_home_text() {
    return i18n::tr_fmt("Start at login needs the HOME variable set to your home folder, and it is not set.");
}

fs::path entry_path() { return paths::user_autostart_dir() / kEntryFileName; }
fs::path gui_unit_path() { return paths::user_systemd_user_dir() / kGuiUnitName; }

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

std::string unusable_path_text(const std::string& path) {
    return i18n::tr_fmt("The path {path} cannot be used for start at login: it contains control characters.",
                        {{"path", text::utf8_lossy(path)}});
}

// Creates `file`'s folder and writes it; the system's error text on failure.
std::optional<std::string> write_file(const fs::path& file, std::string_view content) {
    // The error_code overloads report a failure here instead of throwing, and a folder that
    // already exists is no error.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return ec.message();
    auto written = files::write_atomic(file, content);
    if (!written) return written.error().display();
    return std::nullopt;
}

// Deletes an existing entry (a link to an existing file too), then writes `content`.
std::optional<std::string> replace_entry(std::string_view content) {
    const fs::path path = entry_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return ec.message();
    // fs::exists follows links while fs::remove deletes the link itself, so a linked entry loses
    // its link and the target stays untouched.
    if (fs::exists(path, ec)) {
        fs::remove(path, ec);
        if (ec) return ec.message();
    }
    return write_file(path, content);
}

// Needs no unit files and no systemctl. The service is started for the current session once the
// entry is written; a failed write returns before that.
std::optional<std::string> enable_flatpak() {
    daemon_lifecycle::remove_stale_user_dbus_service();
    const char* id = std::getenv("FLATPAK_ID");
    // A missing FLATPAK_ID is passed as none, because building a string_view from a null pointer
    // is undefined.
    const std::string app_id = flatpak_app_id(id != nullptr ? std::optional<std::string_view>(id) : std::nullopt);
    if (auto failed = replace_entry(flatpak_entry_text(app_id))) return failed;
    daemon_lifecycle::ensure_daemon_running();
    return std::nullopt;
}

std::optional<std::string> enable_native(const fs::path& home) {
    std::string not_found;
    auto daemon = daemon_lifecycle::resolve_daemon_binary(&not_found);
    if (!daemon) return not_found;
    const std::string daemon_path = path_text(*daemon);
    const std::string gui_path = path_text(resolve_gui_binary());
    const std::string user_bin = path_text(home / ".local/bin");
    fs::path script(kPackagedLaunchScript);
    // The packaged script is used where it is present; otherwise a copy below the home folder is
    // written and made executable further down.
    const bool packaged = paths::is_file(script);
    if (!packaged) script = home / ".local/libexec" / kLaunchScriptName;
    const std::string script_path = path_text(script);
    // These paths end up in line-based files, where a line break would begin a new directive.
    // Testing them before the first write means a refused path leaves the disk as it was.
    for (const std::string* p : {&daemon_path, &gui_path, &user_bin, &script_path}) {
        if (!path_is_writable(*p)) return unusable_path_text(*p);
    }

    if (!packaged) {
        if (auto failed = write_file(script, launch_script_text())) return failed;
        std::error_code ec;
        // The unit's ExecStart names the script itself, so it needs the execute bit; 0755 is
        // rwxr-xr-x whatever mode the write left.
        fs::permissions(script, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
        if (ec) return ec.message();
    }
    const fs::path units = paths::user_systemd_user_dir();
    if (auto failed = write_file(units / kServiceUnitName, service_unit_text(daemon_path, user_bin))) return failed;
    if (auto failed = write_file(units / kGuiUnitName, gui_unit_text(script_path, gui_path, user_bin))) return failed;
    const fs::path activation = home / ".local/share/dbus-1/services" / kActivationFileName;
    if (auto failed = write_file(activation, activation_file_text(daemon_path))) return failed;
    // Written in its visible form first, so a failing systemctl step below still leaves an entry
    // that can start the program.
    if (auto failed = install_autostart_desktop()) return failed;
    // systemd works from the unit files it has loaded; the reload makes it read the new ones
    // before they are enabled.
    if (auto failed = run_systemctl({"daemon-reload"})) return failed;
    // A service that is not running yet is started at once; the desktop unit only at the next login.
    std::vector<std::string> enable_daemon{"enable", std::string(kServiceUnitName)};
    // Inserting after the first element gives "enable --now <unit>"; run_systemctl() puts "--user"
    // in front.
    if (!daemon_lifecycle::is_daemon_reachable()) enable_daemon.insert(enable_daemon.begin() + 1, "--now");
    if (auto failed = run_systemctl(enable_daemon)) return failed;
    if (auto failed = run_systemctl({"enable", std::string(kGuiUnitName)})) return failed;
    // Only now may the entry step aside for the unit: until the unit is enabled it is the one way in.
    return install_autostart_desktop(true);
}

bool regular_file_not_link(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself; status would report its target, and a link to a
    // regular file would pass.
    const auto status = fs::symlink_status(path, ec);
    return !ec && fs::is_regular_file(status);
}

// The desktop unit calls for a reinstall: missing, or without the launch script's marker (a unit
// that cannot be read counts as having it).
bool gui_unit_outdated() {
    const fs::path unit = gui_unit_path();
    if (!paths::is_file(unit)) return true;
    auto text = files::read_text(unit);
    if (!text) return false;
    return text->find(kLaunchMarker) == std::string::npos;
}

}  // namespace

std::optional<fs::path> home_local_bin() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local/bin";
}

fs::path resolve_gui_binary() {
    if (paths::is_flatpak_runtime() && paths::is_file("/app/bin/corvanta")) return "/app/bin/corvanta";
    if (auto found = paths::find_executable("corvanta")) return *found;
    fs::path self = paths::running_program();
    if (!self.empty()) return self;
    // A bare name leaves the search to PATH, as the launch script's exec does.
    return "corvanta";
}

std::optional<std::string> run_systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Command cmd("systemctl", std::move(argv));
    auto out = process::run(cmd);
    if (!out) return i18n::tr_fmt("systemctl failed: {detail}", {{"detail", out.error().display()}});
    if (out->success()) return std::nullopt;
    // A run ended by a signal has no exit code of its own, so -1 stands in: with empty error
    // output the detail reads "exit code -1".
    return systemctl_failure_text(out->stderr_text, out->signal ? -1 : out->exit_code);
}

// No failure text means enabled. Being unable to run systemctl therefore counts as not enabled
// too.
bool is_user_unit_enabled() { return !run_systemctl({"is-enabled", std::string(kGuiUnitName)}).has_value(); }

void remove_legacy_autostart_files() {
    for (const fs::path& legacy : {paths::legacy_autostart_desktop_path(), paths::legacy_systemd_unit_path()}) {
        if (!paths::is_file(legacy)) continue;
        std::error_code ec;
        // The error is dropped, so failing to delete one file does not keep the loop from the
        // next.
        fs::remove(legacy, ec);
    }
}

std::optional<std::string> install_autostart_desktop(bool hidden_under_systemd) {
    const std::string gui_path = path_text(resolve_gui_binary());
    // Tested before replace_entry(), which deletes the existing entry; a refused path leaves that
    // entry in place.
    if (!path_is_writable(gui_path)) return unusable_path_text(gui_path);
    return replace_entry(native_entry_text(gui_path, hidden_under_systemd));
}

// An entry that cannot be read counts as not stepping aside, which makes the start-up repair write
// it again outside Flatpak.
bool entry_steps_aside() {
    auto text = files::read_text(entry_path());
    return text && entry_text_hides_under_systemd(*text);
}

bool autostart_desktop_is_valid() {
    const fs::path path = entry_path();
    // A link is turned down before its content is read, so even one leading to a current text is
    // replaced by the repair.
    if (!regular_file_not_link(path)) return false;
    auto text = files::read_text(path);
    return text && text::is_valid_utf8(*text) && entry_text_is_current(*text);
}

std::optional<std::string> enable() {
    auto home = home_dir();
    if (!home) return no_home_text();
    if (paths::is_flatpak_runtime()) return enable_flatpak();
    return enable_native(*home);
}

std::optional<std::string> set_start_at_login(bool enabled) {
    if (enabled) {
        // enable() tests HOME as well, but the older files are deleted before it runs; without
        // this test a missing HOME would cost them.
        if (!home_dir()) return no_home_text();
        remove_legacy_autostart_files();
        if (auto failed = enable()) return failed;
    } else {
        reset::remove_autostart_artifacts();
    }
    // Comes last, so that an early return above leaves the stored flag alone.
    auto saved = app_settings::update_app_settings([&](app_settings::AppSettings& s) { s.start_at_login = enabled; });
    if (!saved) return saved.error().display();
    return std::nullopt;
}

bool start_at_login_active() {
    if (!app_settings::load_app_settings_for_query().start_at_login) return false;
    // The unit query blocks on systemctl, so it runs only when the flag is on and the entry is not
    // valid.
    return autostart_desktop_is_valid() || is_user_unit_enabled();
}

void ensure_autostart_from_settings() {
    if (paths::is_flatpak_runtime()) daemon_lifecycle::remove_stale_user_dbus_service();
    if (!app_settings::load_app_settings_for_query().start_at_login) return;
    // An entry written before it stepped aside for the unit is rewritten too.
    const bool reinstall = paths::is_file(paths::legacy_autostart_desktop_path()) || !autostart_desktop_is_valid() ||
                           (!paths::is_flatpak_runtime() && !entry_steps_aside()) || gui_unit_outdated() ||
                           !is_user_unit_enabled();
    // The chain of tests stops at the first reason found, so systemctl is asked only after the
    // file tests raised none.
    if (!reinstall) return;
    (void)enable();
    // The older entry is itself a reason to reinstall; once deleted it does not trigger another
    // reinstall at the next start.
    remove_legacy_autostart_files();
}

}  // namespace corvanta::autostart
