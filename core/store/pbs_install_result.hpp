// The result file the desktop program's backup-client installer leaves in the data folder, and its
// one-time consumption: read, delete, then parse, so a file is reported at most once and a broken
// one is dropped silently.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json/json.hpp"

namespace corvanta::pbs_install_result {

// Name of the result file inside the data folder.
inline constexpr std::string_view kResultFileName = "pbs-client-install-result.json";
// Larger files are no result the installer wrote; they are deleted unread.
inline constexpr std::size_t kMaxResultFileBytes = 1024 * 1024;

enum class PbsInstallResultStatus { Success, Failed };

// {"status": "success" | "failed", "message": text or null (optional)}; other keys are ignored.
struct PbsInstallResult {
    PbsInstallResultStatus status = PbsInstallResultStatus::Failed;
    std::optional<std::string> message;

    friend bool operator==(const PbsInstallResult&, const PbsInstallResult&) = default;
};

// data folder / "pbs-client-install-result.json".
[[nodiscard]] std::filesystem::path install_result_path();

// Parses the file's text; fails on malformed JSON, a missing or unknown "status", a key given twice
// or a "message" that is neither text nor null.
[[nodiscard]] tl::expected<PbsInstallResult, JsonFailure> parse_install_result(std::string_view text);

// Consumes the result file: none when it is not a regular file; otherwise it is read and deleted,
// and the parsed result is the answer (none when it could not be read, was not valid UTF-8, was too
// large or did not parse). When the file cannot be deleted the answer is none as well, so that the
// same result is never handed out twice. Never fails; nothing is logged except a failed deletion.
[[nodiscard]] std::optional<PbsInstallResult> consume_install_result_file();

}  // namespace corvanta::pbs_install_result

namespace corvanta::json {

template <>
struct Enum<pbs_install_result::PbsInstallResultStatus> {
    static constexpr std::array<std::string_view, 2> names{"success", "failed"};
};

template <>
struct Record<pbs_install_result::PbsInstallResult> {
    using T = pbs_install_result::PbsInstallResult;
    static constexpr std::string_view name = "PbsInstallResult";
    static const auto& fields() {
        static const auto table = std::make_tuple(field("status", &T::status, Write::Always, required),
                                                  field("message", &T::message, Write::WhenSet, keep_default));
        return table;
    }
};

}  // namespace corvanta::json
