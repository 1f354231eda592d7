#include "core/jobs/updates/package_install.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/jobs/updates/release_assets.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::updates {

namespace {

// Whether `apt` is a command of the PATH this program runs with. The shell comes by its fixed
// path, so the probe answers about PATH alone (not about where `sh` is found).
bool apt_on_path() {
    process::Command probe("/bin/sh", {"-c", "command -v apt"});
    probe.stdio(process::StdioPreset::Silent);
    auto status = process::status_only(std::move(probe));
    return status && status->success();
}

}  // namespace

bool can_install_update_packages() { return !paths::is_flatpak_runtime() && detect_package_format().has_value(); }

tl::expected<void, UpdateError> install_package(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name.empty() || !text::is_valid_utf8(name)) return tl::unexpected(UpdateError::UnsupportedFormat{});
    const std::string lower = text::lower_ascii(name);
    // The path goes to the package manager as it is: a text with replaced bytes would name another file.
    if (lower.ends_with(".deb")) {
        if (apt_on_path()) return run_privileged({"apt", "install", "-y", path.string()});
        return run_privileged({"dpkg", "-i", path.string()});
    }
    if (lower.ends_with(".rpm")) return run_privileged({"rpm", "-Uvh", path.string()});
    return tl::unexpected(UpdateError::UnsupportedFormat{});
}

tl::expected<void, UpdateError> run_privileged(const std::vector<std::string>& args) {
    process::Command command("pkexec", args);
    command.stdio(process::StdioPreset::ErrorsOnly);
    auto output = process::run(command);
    if (!output) return tl::unexpected(UpdateError::io(output.error()));
    if (output->success()) return {};
    return tl::unexpected(UpdateError::Install{privileged_failure_text(output->stderr_text, args)});
}

std::string privileged_failure_text(std::string_view stderr_text, const std::vector<std::string>& args) {
    // pkexec reports a refused password as "Not authorized" (capital N) and a closed password
    // dialog as "Request dismissed": both mean the same to the user, in any case of letters.
    std::string lowered(stderr_text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lowered.find("dismissed") != std::string::npos || lowered.find("not authorized") != std::string::npos) {
        return i18n::tr_fmt("Administrator rights are required to install the update.");
    }
    const std::string_view trimmed = text::trim_whitespace(stderr_text);
    if (!trimmed.empty()) return std::string(trimmed);
    return i18n::tr_fmt("command failed: pkexec {command}",
                        {{"command", text::utf8_lossy(fmt::format("{}", fmt::join(args, " ")))}});
}

}  // namespace corvanta::updates
