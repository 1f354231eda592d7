#include "core/client/pbs/client_output.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvanta::pbs {

namespace {

// A decimal floating-point word, with an optional leading "+".
std::optional<double> parse_number_word(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
    return value;
}

std::uint64_t saturating_u64(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// An amount with its unit word in bytes; none for a unit that is not known. Units are told by
// their beginning: "tib", "gib"/"gb", "mib"/"mb", "kib"/"kb", "b" (the client writes binary units).
std::optional<std::uint64_t> amount_in_bytes(double number, std::string_view unit_word) {
    const std::string unit = text::lower_ascii(unit_word);
    constexpr double kKiB = 1024.0;
    double factor = 0;
    if (unit.starts_with("tib")) {
        factor = kKiB * kKiB * kKiB * kKiB;
    } else if (unit.starts_with("gib") || unit.starts_with("gb")) {
        factor = kKiB * kKiB * kKiB;
    } else if (unit.starts_with("mib") || unit.starts_with("mb")) {
        factor = kKiB * kKiB;
    } else if (unit.starts_with("kib") || unit.starts_with("kb")) {
        factor = kKiB;
    } else if (unit.starts_with("b")) {
        factor = 1.0;
    } else {
        return std::nullopt;
    }
    return saturating_u64(number * factor);
}

bool qualifies_as_time(std::string_view token) {
    while (!token.empty() && token.back() == 'Z') token.remove_suffix(1);
    if (token.size() < 19) return false;
    if (token[4] != '-' || token[7] != '-' || token[10] != 'T' || token[13] != ':' || token[16] != ':') return false;
    return std::all_of(token.begin(), token.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> parse_pbs_progress_line(std::string_view line) {
    std::string_view kept = text::trim_whitespace(line);
    if (kept.empty()) return std::nullopt;
    if (const auto pos = kept.rfind(": "); pos != std::string_view::npos) {
        kept = text::trim_whitespace(kept.substr(pos + 2));
    }
    const std::string lower = text::lower_ascii(kept);
    // "processed … uploaded …" is the running figure of newer clients, "had to backup …" the
    // per-archive summary every client prints (and the only one of older clients).
    if ((text::contains(lower, "processed") && text::contains(lower, "upload")) ||
        text::contains_any(lower,
                           {"creating backup", "create new backup", "uploading", "backup snapshot", "had to backup"})) {
        return std::string(kept);
    }
    return std::nullopt;
}

std::uint64_t parse_bytes_uploaded(std::string_view text) {
    // Archives are uploaded one after another. Each ends with its "had to backup" summary, which
    // holds what that archive sent; the running "uploaded" figures before it count only within
    // the archive. So the amount is the sum of the summaries plus the largest running figure since
    // the last summary (an archive cut short, or a client that prints no summary).
    std::uint64_t summed = 0;
    std::uint64_t running = 0;
    text::for_each_line(text, [&](std::string_view line) {
        const std::string lower = text::lower_ascii(line);
        if (const auto at = lower.find("had to backup "); at != std::string::npos) {
            const auto words = text::split_ascii_whitespace(line.substr(at + 14));
            if (words.size() >= 2) {
                if (const auto n = parse_number_word(words[0])) {
                    if (const auto amount = amount_in_bytes(*n, words[1])) {
                        summed = summed > UINT64_MAX - *amount ? UINT64_MAX : summed + *amount;
                        running = 0;
                        return;
                    }
                }
            }
        }
        if (!text::contains(lower, "upload")) return;
        const auto words = text::split_ascii_whitespace(line);
        for (std::size_t i = 0; i + 2 < words.size(); ++i) {
            if (!text::lower_ascii(words[i]).ends_with("uploaded")) continue;
            const auto number = parse_number_word(words[i + 1]);
            if (!number) return;
            const auto amount = amount_in_bytes(*number, words[i + 2]);
            if (!amount) continue;
            running = std::max(running, *amount);
            return;
        }
    });
    return summed > UINT64_MAX - running ? UINT64_MAX : summed + running;
}

std::optional<std::string> parse_snapshot_id_from_stderr(std::string_view stderr_text, std::string_view backup_id) {
    const std::string_view id = text::trim_whitespace(backup_id);
    if (id.empty()) return std::nullopt;
    std::optional<std::string> found;
    text::for_each_line(stderr_text, [&](std::string_view raw) {
        const std::string_view line = text::trim_whitespace(raw);
        if (!text::contains(line, id)) return;
        std::size_t start = 0;
        while (start <= line.size()) {
            const auto end = line.find_first_of(" /[", start);
            const std::string_view token = text::trim_whitespace(
                end == std::string_view::npos ? line.substr(start) : line.substr(start, end - start));
            if (qualifies_as_time(token)) found = token.ends_with('Z') ? std::string(token) : std::string(token) + "Z";
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    });
    return found;
}

std::optional<std::string> pbs_client_error_message(std::string_view output) {
    std::vector<std::string> collected;
    text::for_each_line(output, [&](std::string_view raw) {
        const std::string_view line = text::trim_whitespace(raw);
        if (line.size() < 3) return false;
        if (line.starts_with("Usage:")) return true;  // the rest is the usage text
        if (line.starts_with("Error:")) {
            collected.emplace_back(text::trim_whitespace(line.substr(6)));
        } else if (line.starts_with("- '") || line.starts_with("Caused by:")) {
            collected.emplace_back(line);
        }
        return false;
    });
    if (!collected.empty()) return fmt::format("{}", fmt::join(collected, " \u2014 "));
    const std::string_view trimmed = text::trim_whitespace(output);
    if (trimmed.empty()) return std::nullopt;
    return std::string(text::trim_whitespace(trimmed.substr(0, trimmed.find('\n'))));
}

std::vector<std::string> unknown_client_options(std::string_view output) {
    static constexpr std::string_view kUnknown = "': schema does not allow additional properties";
    std::vector<std::string> names;
    std::size_t at = 0;
    while ((at = output.find(kUnknown, at)) != std::string_view::npos) {
        // The name is quoted: from the quote before it, which stays on the same line.
        const std::string_view before = output.substr(0, at);
        const std::size_t open = before.find_last_of("'\n");
        if (open != std::string_view::npos && before[open] == '\'' && open + 1 < at) {
            std::string name(before.substr(open + 1));
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        }
        at += kUnknown.size();
    }
    return names;
}

}  // namespace corvanta::pbs
