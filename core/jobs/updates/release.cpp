#include "core/jobs/updates/release.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvanta::updates {

std::string user_agent() { return fmt::format("Corvanta/{}", kProgramVersion); }

std::string release_page_url(std::string_view tag) { return fmt::format("{}/releases/tag/{}", kRepositoryPageUrl, tag); }

std::optional<std::string> release_notes(const std::optional<std::string>& body) {
    if (!body || text::trim_whitespace(*body).empty()) return std::nullopt;
    return *body;
}

}  // namespace corvanta::updates
