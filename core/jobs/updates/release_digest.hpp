// The SHA-256 digest a release gives for its package: a "sha256 ...: <digest>" line of the release
// description, or a side file. Part of the `updates` module (core/jobs/updates/).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::updates {

// The digest of one "sha256 ...: <64 hex digits>" line, in lower case; none for any other line.
[[nodiscard]] std::optional<std::string> sha256_in_line(std::string_view line);
// The first "sha256 ...: <64 hex digits>" line of a release description, in lower case.
[[nodiscard]] std::optional<std::string> parse_sha256_from_description(const std::optional<std::string>& description);
// The digest of a "<64 hex digits>  <file name>" side file, in lower case; an empty line ends the search.
[[nodiscard]] std::optional<std::string> parse_sha256_sidecar_text(std::string_view text);

}  // namespace corvanta::updates
