/*
 * Holds the scalar-level rules of profile documents: how a string is written so that it reads back
 * unchanged, how one node becomes a typed value, and which texts are refused before a tree is
 * built. The node readers share a convention: true with the out-parameters set, or false with a
 * message left in the Walk and the out-parameters untouched. Booleans and integers must be plain
 * scalars, while strings and enumeration values may be quoted. refuse_expansion does not use the
 * Walk; it listens to the parser's events, counts nodes and stops at the first refusal by
 * throwing.
 */
#include "core/store/profile_yaml/yaml_text.hpp"

#include <yaml-cpp/eventhandler.h>

#include <fmt/format.h>

#include <array>
#include <sstream>
#include <vector>

#include "core/base/text.hpp"

namespace corvanta::profile_yaml::yaml {

namespace {

// What a node is, for "invalid type" messages.
std::string describe(const YAML::Node& node) {
    // A scalar is called a string whatever it looks like, since yaml-cpp gives plain 42 and quoted
    // "42" the same node type.
    switch (node.Type()) {
        case YAML::NodeType::Null: return "null";
        case YAML::NodeType::Sequence: return "sequence";
        case YAML::NodeType::Map: return "map";
        case YAML::NodeType::Scalar: return "string " + text::debug_quote(node.Scalar());
        case YAML::NodeType::Undefined: break;
    }
    return "nothing";
}

// The texts YAML 1.1 readers take as a boolean or null (YAML 1.2 takes a subset): never plain.
bool is_reserved_word(std::string_view s) {
    // Compared in lower case, so "Yes" and "NO" match too. The null sign "~" needs no entry,
    // because plain_is_safe already refuses it as a first character.
    static constexpr std::array<std::string_view, 9> words{"y", "n", "yes", "no", "true", "false", "on", "off", "null"};
    const std::string lower = text::lower_ascii(s);
    for (auto word : words) {
        if (lower == word) return true;
    }
    return false;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A plain scalar that every reader takes back as this very text: it starts with a letter, "_" or
// "/" (so it can be no number, date, time, indicator, alias or tag), holds only letters, digits,
// single inner blanks and a few marks that mean nothing inside a block scalar, and is no word a
// reader turns into a boolean or null.
bool plain_is_safe(std::string_view s) {
    // An empty plain scalar would read back as null, and a reader would strip a trailing blank.
    if (s.empty() || s.back() == ' ') return false;
    const char first = s.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' || first == '/'))
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (is_ascii_alnum(c)) continue;
        // s[i - 1] is in range: the first character was checked above and is no blank, so i is at
        // least 1 here. "a  b" fails at its second blank and is quoted.
        if (c == ' ' && s[i - 1] != ' ') continue;
        // ":" and "#" are left out because ": " marks a mapping value and " #" starts a comment.
        // Bytes of non-ASCII characters match nothing here, so such text is quoted as well.
        if (std::string_view("_./-@!+=,()").find(c) != std::string_view::npos) continue;
        return false;
    }
    return !is_reserved_word(s);
}

// The length of the UTF-8 sequence at `s[i]` and its code point (the text is valid UTF-8).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    // The lead byte gives the length, and each following byte adds six bits. For C3 A9: C3 & 1F is
    // 3, shifted by six 192, plus 29 hex gives E9. Invalid text could make this read past the end,
    // which is why scalar_text checks it first.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

std::string double_quoted(std::string_view s) {
    std::string out = "\"";
    // The index moves by whole sequences, so a multi-byte character is escaped or copied as a
    // unit. U+0085 takes two bytes in UTF-8 but becomes the one escape \x85, as YAML's \x names a
    // code point.
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    // Controls, DEL and the C1 range (NEL among them) are not printable in YAML.
                    out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
                } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
                    // Line and paragraph separators would be folded, the others are not printable.
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace

// The first message wins, so outer callers passing a failure up cannot cover the innermost cause.
// The constant false lets a reader fail and return in one statement.
bool Walk::fail(std::string message) {
    if (failure_.empty()) failure_ = std::move(message);
    return false;
}

bool Walk::fail_at(const YAML::Node& node, std::string message) {
    const YAML::Mark mark = node.Mark();
    // A node that came from no text, like the empty one added for a text without profiles, has a
    // null mark and gets no place.
    if (!mark.is_null()) message += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
    return fail(std::move(message));
}

bool Walk::invalid_type(const YAML::Node& node, std::string_view expected) {
    return fail_at(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", which is how true and "true"
// are told apart.
bool is_plain(const YAML::Node& node) { return node.IsScalar() && node.Tag() == "?"; }

IntegerText parse_integer(std::string_view s) {
    IntegerText result;
    unsigned base = 10;
    std::string_view digits = s;
    // "0x1F" gives 31 and "0o17" gives 15, but "017" is decimal 17. A sign and a prefix do not
    // combine: in "-0x10" the "x" is met as a decimal digit and the text is no integer.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
        base = s[1] == 'o' ? 8 : 16;
        digits = s.substr(2);
    } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        result.negative = s[0] == '-';
        digits = s.substr(1);
    }
    if (digits.empty()) return result;
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        const int d = text::hex_digit_value(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) return result;
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a decimal 5
        // still fits, being exactly the 64-bit maximum, and a 6 does not. The loop goes on after
        // that, so a later bad character still makes the text no integer; the wrapped magnitude
        // has no meaning when the kind is TooLarge.
        if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) too_large = true;
        value = value * base + static_cast<unsigned>(d);
    }
    result.kind = too_large ? IntegerText::Kind::TooLarge : IntegerText::Kind::Ok;
    result.magnitude = value;
    return result;
}

bool read_bool(Walk& w, const YAML::Node& node, bool& out) {
    // Words such as "yes" or "on" are refused here, although the writer quotes them for the sake
    // of other readers.
    if (is_plain(node)) {
        const std::string& s = node.Scalar();
        if (s == "true" || s == "True" || s == "TRUE") {
            out = true;
            return true;
        }
        if (s == "false" || s == "False" || s == "FALSE") {
            out = false;
            return true;
        }
    }
    return w.invalid_type(node, "a boolean");
}

bool read_text(Walk& w, const YAML::Node& node, std::string& out) {
    // Plain 42 is accepted as the text "42", but a plain null or "~" is a Null node, not a scalar,
    // and is refused.
    if (!node.IsScalar()) return w.invalid_type(node, "a string");
    out = node.Scalar();
    return true;
}

bool read_integer(Walk& w, const YAML::Node& node, std::int64_t min, std::uint64_t max, std::string_view type_name,
                  bool& negative, std::uint64_t& magnitude) {
    const IntegerText parsed = is_plain(node) ? parse_integer(node.Scalar()) : IntegerText{};
    if (parsed.kind == IntegerText::Kind::NotInteger) return w.invalid_type(node, type_name);
    // Adding 1 before negating keeps the smallest int64 from overflowing: -128 becomes 127 + 1 =
    // 128. With a minimum of 0 the only negative spelling let through is a zero such as "-0".
    const auto min_magnitude = min < 0 ? static_cast<std::uint64_t>(-(min + 1)) + 1 : 0;
    const bool in_range = parsed.kind == IntegerText::Kind::Ok &&
                          (parsed.negative ? parsed.magnitude <= min_magnitude : parsed.magnitude <= max);
    if (!in_range) {
        return w.fail_at(node, fmt::format("invalid value: integer `{}`, expected {}", node.Scalar(), type_name));
    }
    // "-0" is handed on as plain zero, so callers never see a negative zero.
    negative = parsed.negative && parsed.magnitude != 0;
    magnitude = parsed.magnitude;
    return true;
}

bool read_enum(Walk& w, const YAML::Node& node, const std::string_view* names, std::size_t count, std::size_t& index) {
    if (!node.IsScalar()) return w.invalid_type(node, "an enumeration value");
    const std::string& s = node.Scalar();
    // The match is exact, including case, and index is the position in names, so the order of that
    // list must agree with the enumeration's values.
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == s) {
            index = i;
            return true;
        }
    }
    std::string expected;
    for (std::size_t i = 0; i < count; ++i) expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
    return w.fail_at(node, fmt::format("unknown variant `{}`, expected one of {}", s, expected));
}

std::optional<std::string> scalar_text(std::string_view value) {
    // Has to come first, because double_quoted decodes without checking.
    if (!text::is_valid_utf8(value)) return std::nullopt;
    if (plain_is_safe(value)) return std::string(value);
    return double_quoted(value);
}

namespace {

// Thrown from the event handler to end the pass at the first refusal (yaml-cpp has no other way).
struct Refused {
    // Refused is not derived from std::exception, so the handler for syntax errors cannot swallow
    // it.
    std::string message;
};

std::string at(const YAML::Mark& mark, std::string_view what) {
    return fmt::format("{} at line {} column {}", what, mark.line + 1, mark.column + 1);
}

class ExpansionCheck : public YAML::EventHandler {
public:
    explicit ExpansionCheck(std::size_t max_nodes) : max_nodes_(max_nodes) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, false); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        throw Refused{at(mark, "aliases are not supported in a profile file")};
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string& value) override {
        // Only a plain "<<" or one tagged as a merge counts; a quoted "<<" is ordinary text.
        // Whether it stands as a key is decided in node().
        node(mark, value == "<<" && (tag == "?" || tag == "tag:yaml.org,2002:merge"));
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        // Counted before the new level is pushed, so that the container itself takes a place in
        // its parent. Pushed first, it would be counted as its own child and shift the keys and
        // values of the parent map.
        node(mark, false);
        in_map_.push_back(false);
        counts_.push_back(0);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        node(mark, false);
        in_map_.push_back(true);
        counts_.push_back(0);
    }
    void OnMapEnd() override { close(); }

private:
    // One node opens inside the innermost container: a key when it is at an even place of a map.
    void node(const YAML::Mark& mark, bool merge_text) {
        // Keys and values alternate in a map: in {a: 1, b: 2} the counts before each node are 0,
        // 1, 2 and 3, so a and b are keys. A container used as a value counts as one place,
        // whatever it holds.
        const bool is_key = !in_map_.empty() && in_map_.back() && counts_.back() % 2 == 0;
        if (merge_text && is_key) throw Refused{at(mark, "merge keys (<<) are not supported in a profile file")};
        if (!counts_.empty()) ++counts_.back();
        if (++nodes_ > max_nodes_)
            throw Refused{at(mark, fmt::format("more than {} values in a profile file", max_nodes_))};
    }
    void close() {
        in_map_.pop_back();
        counts_.pop_back();
    }

    std::size_t max_nodes_;
    // Never reset between documents, so the limit covers the whole text.
    std::size_t nodes_ = 0;
    // in_map_ and counts_ are stacks of equal depth, one entry per open container; push and pop
    // them together. Both are empty at a document's root.
    std::vector<bool> in_map_;
    std::vector<std::size_t> counts_;
};

}  // namespace

std::optional<std::string> refuse_expansion(std::string_view text, std::size_t max_nodes) {
    std::istringstream in{std::string(text)};
    ExpansionCheck check(max_nodes);
    try {
        YAML::Parser parser(in);
        // Goes through every document, and no node tree is built on the way. No refusal does not
        // mean the text is well-formed, only that nothing was refused up to its end or its first
        // syntax error.
        while (parser.HandleNextDocument(check)) {}
    } catch (const Refused& refused) {
        return refused.message;
    } catch (const std::exception&) {
        // A syntax error: the reader's own pass reports it with its message.
    }
    return std::nullopt;
}

}  // namespace corvanta::profile_yaml::yaml
