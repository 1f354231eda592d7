#include "core/store/pbs_install_result.hpp"

#include <system_error>

#include "core/base/files.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace corvanta::pbs_install_result {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "corvanta::pbs_install_result";

enum class ReadOutcome { Text, NotRegular, Unusable };

// Reads the whole file when it is a regular file of at most kMaxResultFileBytes of UTF-8.
// Something swapped in for the file in the meantime (a FIFO, say) is left alone.
ReadOutcome read_result_text(const fs::path& path, std::string& out) {
    auto text = files::read_regular_file(path, kMaxResultFileBytes, files::FollowLinks::Yes);
    if (!text) return files::is_not_regular_file(text.error()) ? ReadOutcome::NotRegular : ReadOutcome::Unusable;
    if (!text::is_valid_utf8(*text)) return ReadOutcome::Unusable;
    out = std::move(*text);
    return ReadOutcome::Text;
}

// Deletes the file; true when it is gone (also when someone else removed it first).
bool delete_result_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return true;
    log::warn(kLogTarget, "could not delete the client-install result file",
              {{"path", path}, {"error", ec.message()}});
    return false;
}

}  // namespace

fs::path install_result_path() { return paths::data_dir() / kResultFileName; }

tl::expected<PbsInstallResult, JsonFailure> parse_install_result(std::string_view text) {
    return json::from_json<PbsInstallResult>(text);
}

std::optional<PbsInstallResult> consume_install_result_file() {
    const fs::path path = install_result_path();
    if (!paths::is_file(path)) return std::nullopt;

    std::string text;
    switch (read_result_text(path, text)) {
        case ReadOutcome::NotRegular:
            return std::nullopt;
        case ReadOutcome::Unusable:
            (void)delete_result_file(path);
            return std::nullopt;
        case ReadOutcome::Text:
            break;
    }
    // Deleted before parsing, so a broken file is dropped for good. A result whose file stays is
    // not handed out: every activity listing would record it again.
    if (!delete_result_file(path)) return std::nullopt;
    auto parsed = parse_install_result(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace corvanta::pbs_install_result
