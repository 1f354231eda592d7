#include "core/jobs/updates/release.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/jobs/updates/release_digest.hpp"

namespace corvanta::updates {

std::string user_agent() { return fmt::format("Corvanta/{}", kProgramVersion); }

std::string release_page_url(std::string_view tag) { return fmt::format("{}/releases/tag/{}", kRepositoryPageUrl, tag); }

std::optional<std::string> release_notes(const std::optional<std::string>& body) {
    if (!body) return std::nullopt;
    // The checksum line is for the download's verification, not a note for the reader; the rest
    // stays as written, line breaks and surrounding white space included.
    std::string notes;
    std::string_view rest = *body;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
        rest.remove_prefix(line.size());
        if (!sha256_in_line(text::trim_whitespace(line))) notes.append(line);
    }
    if (text::trim_whitespace(notes).empty()) return std::nullopt;
    return notes;
}

}  // namespace corvanta::updates
