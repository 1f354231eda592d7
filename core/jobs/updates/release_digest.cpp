#include "core/jobs/updates/release_digest.hpp"

#include "core/base/text.hpp"

namespace corvanta::updates {

namespace {

std::optional<std::string> sha256_word(std::string_view word) {
    if (word.size() != 64) return std::nullopt;
    for (char c : word) {
        if (text::hex_digit_value(c) < 0) return std::nullopt;
    }
    return text::lower_ascii(word);
}

}  // namespace

std::optional<std::string> sha256_in_line(std::string_view line) {
    if (!text::contains(text::lower_ascii(line), "sha256")) return std::nullopt;
    const auto first = line.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view piece = line.substr(first + 1);
    if (const auto second = piece.find(':'); second != std::string_view::npos) piece = piece.substr(0, second);
    return sha256_word(text::trim_whitespace(piece));
}

std::optional<std::string> parse_sha256_from_description(const std::optional<std::string>& description) {
    if (!description) return std::nullopt;
    std::optional<std::string> found;
    text::for_each_line(*description, [&](std::string_view line) {
        found = sha256_in_line(line);
        return found.has_value();
    });
    return found;
}

std::optional<std::string> parse_sha256_sidecar_text(std::string_view text) {
    std::optional<std::string> found;
    text::for_each_line(text, [&](std::string_view line) {
        const auto words = text::split_whitespace(line);
        if (words.empty()) return true;  // an empty line ends the search
        found = sha256_word(words.front());
        return found.has_value();
    });
    return found;
}

}  // namespace corvanta::updates
