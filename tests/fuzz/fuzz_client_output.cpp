// Fuzzes the readers of the backup client's error output: the progress lines, the uploaded amount
// and snapshot time of the summary, and the failure texts stored with a run or shown for a
// refused command. The input is the output; its first line also serves as the backup id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/client/pbs/client_output.hpp"
#include "core/model/health.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

bool is_one_trimmed_line(std::string_view s) {
    return !s.empty() && s.find('\n') == std::string_view::npos && corvanta::text::trim_whitespace(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanta;
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    text::for_each_line(output, [](std::string_view line) {
        if (const auto progress = pbs::parse_pbs_progress_line(line)) FUZZ_CHECK(is_one_trimmed_line(*progress));
    });
    (void)pbs::parse_bytes_uploaded(output);
    const std::string_view backup_id = output.substr(0, output.find('\n'));
    if (const auto snapshot = pbs::parse_snapshot_id_from_stderr(output, backup_id)) {
        FUZZ_CHECK(snapshot->ends_with('Z'));
        FUZZ_CHECK(snapshot->find_first_of(" /[\n") == std::string::npos);
    }
    (void)health::is_pbs_backup_lock_error(output);
    if (const auto error = health::extract_last_pbs_error_line(output)) FUZZ_CHECK(is_one_trimmed_line(*error));
    if (const auto stored = health::stored_backup_failure_message(output)) FUZZ_CHECK(!stored->empty());
    // A bare "Error:" line counts as a (blank) message line, so a message may be empty.
    if (const auto message = pbs::pbs_client_error_message(output))
        FUZZ_CHECK(message->find('\n') == std::string::npos);
    for (const auto& option : pbs::unknown_client_options(output)) FUZZ_CHECK(!option.empty());
    return 0;
}
