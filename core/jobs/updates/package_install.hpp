// Installing a downloaded update package with the system's package manager, through `pkexec`
// (the desktop's authentication dialog asks for the administrator's password). Part of the
// `updates` module (core/jobs/updates/); used by the desktop program only.
//
// Blocking for as long as the package manager and the password dialog take: call it from a worker
// thread, never from the GTK thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/jobs/updates/update_error.hpp"

namespace corvanta::updates {

// Automatic installation is possible: not inside Flatpak (FLATPAK_ID set, even empty) and the
// system has a Debian or RPM package base.
[[nodiscard]] bool can_install_update_packages();

// Installs the package at `path` by its file name's ending (any case): ".deb" with
// `apt install -y PATH` when `apt` is on PATH, else `dpkg -i PATH`; ".rpm" with `rpm -Uvh PATH`;
// any other name (or one that is not UTF-8) is an unsupported package format.
[[nodiscard]] tl::expected<void, UpdateError> install_package(const std::filesystem::path& path);

// Runs `pkexec` with `args` (no input, output discarded, standard error kept) and waits for it. Not
// started: an io error; a non-zero exit: an installation error with privileged_failure_text().
[[nodiscard]] tl::expected<void, UpdateError> run_privileged(const std::vector<std::string>& args);

// What a failed `pkexec` run says: "Administrator rights are required to install the update." when
// its standard error holds "dismissed" or "not authorized", else that text trimmed, else "command
// failed: pkexec " and the arguments (translated).
[[nodiscard]] std::string privileged_failure_text(std::string_view stderr_text, const std::vector<std::string>& args);

}  // namespace corvanta::updates
