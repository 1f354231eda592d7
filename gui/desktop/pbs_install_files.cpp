#include "gui/desktop/pbs_install_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "core/base/files.hpp"
#include "core/base/paths.hpp"

namespace corvanta::pbs_install_files {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_dir_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    if (!paths::is_dir(value)) return std::nullopt;
    return fs::path(value);
}

}  // namespace

fs::path base_dir() {
    if (auto runtime = absolute_dir_from_env("XDG_RUNTIME_DIR")) {
        if (!paths::is_flatpak_runtime()) return *runtime;
        // The sandbox's runtime folder is its own; only app/<id> below it is shared with the host,
        // where the terminal runs the scripts.
        const char* app_id = std::getenv("FLATPAK_ID");
        if (app_id != nullptr && *app_id != '\0' && std::string_view(app_id).find('/') == std::string_view::npos) {
            const fs::path shared = *runtime / "app" / app_id;
            if (paths::is_dir(shared)) return shared;
        }
    }
    if (auto tmp = absolute_dir_from_env("TMPDIR")) return *tmp;
    return "/tmp";
}

Result<fs::path> make_private_dir(const fs::path& base) {
    std::string name(kFolderPrefix);
    name += "XXXXXX";
    std::string templ = (base / name).string();
    if (::mkdtemp(templ.data()) == nullptr) return fail(CoreError::io_errno(errno));
    const fs::path dir = templ;
    const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) {
        const int err = errno;
        remove_dir(dir);
        return fail(CoreError::io_errno(err));
    }
    files::UniqueFd fd(raw);
    struct stat st {};
    std::string problem;
    if (::fstat(fd.get(), &st) != 0) {
        problem = std::error_code(errno, std::generic_category()).message();
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        problem = "the install folder is not a folder of this user";
    } else if ((st.st_mode & 07777) != 0700 &&
               (::fchmod(fd.get(), 0700) != 0 || ::fstat(fd.get(), &st) != 0 || (st.st_mode & 07777) != 0700)) {
        problem = "the install folder could not be made private";
    }
    if (!problem.empty()) {
        fd.reset();
        remove_dir(dir);
        return fail(CoreError::io_other(problem));
    }
    return dir;
}

Result<fs::path> write_script(const fs::path& dir, std::string_view name, std::string_view text) {
    const fs::path path = dir / name;
    CORVANTA_TRY_VOID(files::write_new_file(path, text, {.mode = 0700, .exact_mode = true, .sync = false}));
    return path;
}

void remove_dir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace corvanta::pbs_install_files
