// Downloading an update's package: the release record's file name and digest are checked first,
// then the file is streamed into a new temporary file in the downloads folder while it is hashed,
// and only a file whose SHA-256 digest matches is renamed to its name. Part of the `updates`
// module (core/jobs/updates/); used by the desktop program only.
//
// Blocking (no time limit on the whole transfer, which may be large and slow, but one on
// connecting and one on a stalled transfer): call it from a worker thread. Two downloads of the
// same release may run at once (two processes): each writes its own temporary file, and the last
// verified one is renamed over the other.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/jobs/updates/http_client.hpp"
#include "core/jobs/updates/update_error.hpp"
#include "core/store/update_state.hpp"

namespace corvanta::updates {

// "downloads" in the configuration folder.
[[nodiscard]] std::filesystem::path downloads_dir();

// The SHA-256 digest of `bytes` as 64 lower-case hex digits (the same hashing as a download's).
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// A digest as compared: white space trimmed at both ends, ASCII letters in lower case.
[[nodiscard]] std::string normalize_sha256(std::string_view text);
// Success when the normalised `expected` equals `actual`; otherwise the checksum mismatch carrying both.
[[nodiscard]] tl::expected<void, UpdateError> check_sha256(std::string_view expected, std::string_view actual);
// Whether the release's package file name may be joined to the downloads folder: one plain UTF-8
// name ending in ".deb" or ".rpm" (any case), without '/', "..", a leading '.' or control characters.
[[nodiscard]] bool is_package_file_name(std::string_view name);

// The client settings of a download: https only (plain http to loopback only), the access token
// only for the release list's scheme, host and port, 30 s to connect, and a transfer slower than
// 1 KiB/s for 60 s ends; no limit on the whole transfer.
[[nodiscard]] HttpOptions download_http_options();

// Downloads and verifies the release's package; its path, or the first failure: no installation
// here (unsupported package format), no digest (checksum missing), a file name that is not a plain
// package name (unsupported package format), a folder or file that cannot be made or written (io
// error), no answer (network error), a status outside 2xx ("download failed: HTTP 404 Not Found"),
// a body cut short (download failed), a digest that differs (checksum mismatch). A failure leaves
// no file behind; an earlier package of the same name stays until a verified one replaces it.
[[nodiscard]] tl::expected<std::filesystem::path, UpdateError> download_package(
    const UpdateAvailability& availability, const HttpOptions& http = download_http_options());

}  // namespace corvanta::updates
