#include "core/jobs/updates/semver.hpp"

#include <fmt/format.h>

namespace corvanta::updates {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return !s.empty();
}

// A description of a character for error texts: 'x', or its code for a control character.
std::string describe(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) return fmt::format("byte 0x{:02x}", u);
    return fmt::format("'{}'", c);
}

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    tl::expected<std::uint64_t, std::string> number(std::string_view what) {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
        if (pos_ == start) {
            if (pos_ == s_.size()) return tl::unexpected(fmt::format("unexpected end of input while parsing {}", what));
            return tl::unexpected(fmt::format("unexpected character {} while parsing {}", describe(s_[pos_]), what));
        }
        const std::string_view digits = s_.substr(start, pos_ - start);
        if (digits.size() > 1 && digits[0] == '0') return tl::unexpected(fmt::format("invalid leading zero in {}", what));
        std::uint64_t v = 0;
        for (char c : digits) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (v > (UINT64_MAX - d) / 10) return tl::unexpected(fmt::format("value of {} exceeds the largest 64-bit number", what));
            v = v * 10 + d;
        }
        return v;
    }

    tl::expected<void, std::string> dot(std::string_view after) {
        if (pos_ == s_.size()) return tl::unexpected(fmt::format("unexpected end of input after {}", after));
        if (s_[pos_] != '.') {
            return tl::unexpected(fmt::format("unexpected character {} after {}", describe(s_[pos_]), after));
        }
        ++pos_;
        return {};
    }

    // Dot-separated identifiers up to the end or to `stop`.
    tl::expected<std::vector<std::string>, std::string> identifiers(std::string_view what, char stop, bool numeric_rule) {
        std::vector<std::string> out;
        while (true) {
            const std::size_t start = pos_;
            while (pos_ < s_.size() && is_ident_char(s_[pos_])) ++pos_;
            const std::string_view id = s_.substr(start, pos_ - start);
            if (id.empty()) {
                if (pos_ == s_.size() || s_[pos_] == '.' || s_[pos_] == stop) {
                    return tl::unexpected(fmt::format("empty identifier segment in {}", what));
                }
                return tl::unexpected(fmt::format("unexpected character {} in {}", describe(s_[pos_]), what));
            }
            if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) {
                return tl::unexpected(fmt::format("invalid leading zero in {} identifier", what));
            }
            out.emplace_back(id);
            if (pos_ == s_.size() || s_[pos_] == stop) return out;
            if (s_[pos_] != '.') return tl::unexpected(fmt::format("unexpected character {} in {}", describe(s_[pos_]), what));
            ++pos_;
        }
    }

    [[nodiscard]] bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    [[nodiscard]] bool done() const { return pos_ == s_.size(); }
    [[nodiscard]] char peek() const { return s_[pos_]; }
    void skip() { ++pos_; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Numbers compare by value (their digits by length, then text: no overflow for long ones), numbers
// before words, words by ASCII.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = all_digits(a);
    const bool bn = all_digits(b);
    if (an && bn) {
        // Leading zeros only occur in build metadata; they do not change the value.
        const auto strip = [](std::string_view s) {
            const auto nz = s.find_first_not_of('0');
            return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
        };
        const std::string_view sa = strip(a);
        const std::string_view sb = strip(b);
        if (sa.size() != sb.size()) return sa.size() <=> sb.size();
        if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
        return a.size() <=> b.size();
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    return a.size() <=> b.size();
}

}  // namespace

tl::expected<SemVer, std::string> parse_semver(std::string_view text) {
    if (text.empty()) return tl::unexpected(std::string("empty string, expected a semantic version"));
    Parser p(text);
    SemVer v;
    auto major = p.number("major version number");
    if (!major) return tl::unexpected(major.error());
    if (auto d = p.dot("major version number"); !d) return tl::unexpected(d.error());
    auto minor = p.number("minor version number");
    if (!minor) return tl::unexpected(minor.error());
    if (auto d = p.dot("minor version number"); !d) return tl::unexpected(d.error());
    auto patch = p.number("patch version number");
    if (!patch) return tl::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (p.at('-')) {
        p.skip();
        auto pre = p.identifiers("pre-release", '+', true);
        if (!pre) return tl::unexpected(pre.error());
        v.pre = std::move(*pre);
    }
    if (p.at('+')) {
        p.skip();
        auto build = p.identifiers("build metadata", '\0', false);
        if (!build) return tl::unexpected(build.error());
        v.build = std::move(*build);
    }
    if (!p.done()) {
        return tl::unexpected(fmt::format("unexpected character {} after patch version number", describe(p.peek())));
    }
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (const auto c = a.major <=> b.major; c != 0) return c;
    if (const auto c = a.minor <=> b.minor; c != 0) return c;
    if (const auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (const auto c = compare_lists(a.pre, b.pre); c != 0) return c;
    return compare_lists(a.build, b.build);
}

}  // namespace corvanta::updates
