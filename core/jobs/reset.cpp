#include "core/jobs/reset.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "core/client/restore/catalog/catalog.hpp"

namespace corvanta::reset {

namespace fs = std::filesystem;

namespace {

IoFailure io_failure(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return IoFailure::from_errno(ec.value());
    }
    return IoFailure::other(ec.message());
}

// Deletes `dir` with everything below it when it exists; a missing folder is no failure.
Result<void> remove_tree(const fs::path& dir) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return {};
        return fail(io_failure(ec));
    }
    if (!fs::exists(st)) return {};
    fs::remove_all(dir, ec);
    if (ec) return fail(io_failure(ec));
    return {};
}

bool is_not_empty(const CoreError& error) {
    const auto* io = error.get<CoreError::Io>();
    return io != nullptr && io->failure.os_error == ENOTEMPTY;
}

void disable_user_unit(std::string_view unit) {
    process::Command cmd("systemctl", {"--user", "disable", std::string(unit)});
    // Whether it started and how it ended does not matter: the files go either way, and inside a
    // Flatpak sandbox there is no systemctl at all.
    (void)process::run(cmd);
}

}  // namespace

std::vector<fs::path> desktop_integration_files() {
    const fs::path xdg_config = paths::xdg_config_home();
    const char* home = std::getenv("HOME");
    const fs::path home_dir = home != nullptr ? fs::path(home) : fs::path(".");
    return {
        xdg_config / "autostart" / "ch.quillfern.corvanta.desktop",
        xdg_config / "systemd/user" / "corvanta-daemon.service",
        xdg_config / "systemd/user" / "corvanta-gui.service",
        paths::legacy_autostart_desktop_path(),
        paths::legacy_systemd_unit_path(),
        home_dir / ".local/share/dbus-1/services" / "ch.quillfern.corvanta.daemon.service",
    };
}

void remove_autostart_artifacts() {
    for (std::string_view unit : kUserUnits) disable_user_unit(unit);
    for (const fs::path& file : desktop_integration_files()) {
        if (!paths::is_file(file)) continue;
        std::error_code ec;
        fs::remove(file, ec);
    }
}

Result<void> wipe_all_local_data() {
    remove_autostart_artifacts();
    return delete_local_folders();
}

Result<void> delete_local_folders(int attempts) {
    restore::clear_all_catalog_cache();
    for (const fs::path& dir : {paths::data_dir(), paths::config_dir()}) {
        Result<void> removed = remove_tree(dir);
        // A file written into a folder after it was listed makes its removal fail "Directory not
        // empty"; the next pass takes the newcomer too.
        for (int i = 1; i < attempts && !removed && is_not_empty(removed.error()); ++i) removed = remove_tree(dir);
        if (!removed) return removed;
    }
    return paths::ensure_data_dirs();
}

}  // namespace corvanta::reset
