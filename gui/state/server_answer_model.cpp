/*
 * Words a failed snapshot listing for the user. The cases are tried in order: a timeout, a missing
 * secret, then any other failure with a one-line reason. The host is taken out of the repository
 * text and the reason out of the error text; each falls back to the whole text when nothing better
 * is found.
 */
#include "gui/state/server_answer_model.hpp"

#include <optional>

#include "core/base/text.hpp"
#include "core/model/auth_id.hpp"
#include "core/model/pbs_repository.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::server_answer {

std::string server_text(std::string_view repository) {
    auto parts = pbs_repository::PbsRepositoryParts::parse(repository);
    if (!parts) return std::string(repository);
    return parts->host;
}

std::string summarize_pbs_error(std::string_view text) {
    constexpr std::size_t kMaxBytes = 240;
    std::optional<std::string_view> found;
    std::string_view rest = text;
    while (!found) {
        const auto nl = rest.find('\n');
        // For the last line `nl` is npos, and substr then runs to the end, so a text without a
        // newline is looked at too.
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim_whitespace(line);
        // From "Usage: x", "--repo" and "Error: no permission" on three lines, the third is taken.
        if (!line.empty() && !line.starts_with("Usage:") && !line.starts_with("Optional parameters:") &&
            !line.starts_with("--") && !line.starts_with("<")) {
            found = line;
        }
        // Must come before the step to the next line: npos + 1 wraps to 0, nothing would be
        // removed, and the loop would read the same line forever.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (!found) return std::string(text);
    if (found->size() <= kMaxBytes) return std::string(*found);
    // The text is longer than 240 bytes, so byte 240 exists. If a two-byte character fills bytes
    // 239 and 240, the cut moves back to 239 and drops it whole. The "…" comes on top of the
    // limit.
    std::size_t cut = kMaxBytes;
    // Never cut a character in two: step back over UTF-8 continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>((*found)[cut]) & 0xC0U) == 0x80U) --cut;
    return std::string(found->substr(0, cut)) + "…";
}

std::string listing_failure(std::string_view profile_name, std::string_view repository,
                            const dbus_client::DbusClientError& error, std::chrono::milliseconds limit) {
    const std::string server = server_text(repository);
    if (error.is_timeout()) {
        // Whole seconds, rounded up: a limit of 1.5 s is never told as "1 second".
        const auto seconds = static_cast<unsigned long>((limit.count() + 999) / 1000);
        return i18n::tr_n("«{profile}» was not asked: its server {server} did not answer within {count} second.",
                          "«{profile}» was not asked: its server {server} did not answer within {count} seconds.",
                          seconds, {{"count", std::to_string(seconds)}, {"server", server}, {"profile", profile_name}});
    }
    // Shortened before the search below, so the missing-secret sentence is recognised only within
    // this one line.
    std::string reason = summarize_pbs_error(error.display());
    // Refused before any client ran: the server was never reached, so it is not named.
    if (reason.find(auth_id::secret_missing_sentence()) != std::string::npos) {
        // Gives the bare sentence, without whatever the error's line had around it.
        return i18n::tr_fmt("«{profile}» was not asked: {reason}",
                            {{"reason", auth_id::secret_missing_sentence()}, {"profile", profile_name}});
    }
    return i18n::tr_fmt("«{profile}» was not asked: its server {server} could not list the snapshots: {reason}",
                        {{"server", server}, {"reason", std::move(reason)}, {"profile", profile_name}});
}

}  // namespace corvanta::server_answer
