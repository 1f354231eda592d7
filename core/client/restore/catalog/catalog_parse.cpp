#include "core/client/restore/catalog/catalog.hpp"

#include <algorithm>
#include <string>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/client/restore/catalog/catalog_store.hpp"

namespace corvanta::restore {

namespace {

constexpr std::string_view kDefaultArchive = "root.pxar";

}  // namespace

// ---- reading a dump ----------------------------------------------------------------------------

std::string combine_catalog_output(std::string_view stdout_text, std::string_view stderr_text) {
    std::string out;
    if (!text::trim_whitespace(stdout_text).empty()) {
        out.reserve(stdout_text.size() + stderr_text.size() + 1);
        out.append(stdout_text);
        if (!out.ends_with('\n')) out += '\n';
    }
    if (!text::trim_whitespace(stderr_text).empty()) out.append(stderr_text);
    return out;
}

namespace catalog {
namespace {

// h b c p s: the other entries the client lists (hard link, block and character device, FIFO,
// socket); like files they are not folders. The client always writes a blank after them, and only
// that form is read, so that a log line starting with such a letter is not taken for an entry.
bool is_other_entry_char(char c) { return c == 'h' || c == 'b' || c == 'c' || c == 'p' || c == 's'; }

// d D: folder. f F l L -: file, symbolic link. And the other entries above.
bool is_type_char(char c) {
    return c == 'd' || c == 'D' || c == 'f' || c == 'F' || c == 'l' || c == 'L' || c == '-' || is_other_entry_char(c);
}

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// Undoes the backslash escapes the client writes inside quoted paths: \\ \" \' \n \t \r \0,
// \u{...} for a code point and \xNN for an ASCII byte. Anything else stays as written.
void unescape(std::string_view quoted, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        if (c != '\\' || i + 1 >= quoted.size()) {
            out += c;
            continue;
        }
        const char n = quoted[i + 1];
        switch (n) {
            case '\\':
            case '"':
            case '\'':
                out += n;
                ++i;
                continue;
            case 'n':
                out += '\n';
                ++i;
                continue;
            case 't':
                out += '\t';
                ++i;
                continue;
            case 'r':
                out += '\r';
                ++i;
                continue;
            case '0':
                out += '\0';
                ++i;
                continue;
            default: break;
        }
        if (n == 'x' && i + 3 < quoted.size() && text::hex_digit_value(quoted[i + 2]) >= 0 &&
            text::hex_digit_value(quoted[i + 3]) >= 0) {
            const int v = text::hex_digit_value(quoted[i + 2]) * 16 + text::hex_digit_value(quoted[i + 3]);
            if (v < 0x80) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        if (n == 'u' && i + 2 < quoted.size() && quoted[i + 2] == '{') {
            const std::size_t close = quoted.find('}', i + 3);
            if (close != std::string_view::npos && close > i + 3 && close - (i + 3) <= 6) {
                std::uint32_t cp = 0;
                bool ok = true;
                for (std::size_t k = i + 3; k < close; ++k) {
                    const int h = text::hex_digit_value(quoted[k]);
                    if (h < 0) ok = false;
                    cp = cp * 16 + static_cast<std::uint32_t>(h < 0 ? 0 : h);
                }
                if (ok && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
                    text::append_utf8(out, cp);
                    i = close;
                    continue;
                }
            }
        }
        out += c;
    }
}

enum class LineOutcome { Blank, Rejected, Dropped, Entry, ArchiveRoot };

// One line of a dump. On Entry, `archive` and `path` hold the entry (views into the line, the
// fallback name or `scratch`); on ArchiveRoot, `archive` names the archive whose own entry it is.
//
// The grammar: the line is trimmed; a leading "INFO:", "INFO ", "WARN:", "WARN ", "ERROR:" or
// "ERROR " is removed (each at most once, in that order). A line that does not already start with a
// type letter and a blank may carry other text first: it then starts at the first " d ", " f ",
// " l ", " h ", " b ", " c ", " p " or " s " (tried in that order) before any quote. The type letter
// is one of d D (folder) f F l L - h b c p s (not a folder; the last five only with a blank after
// them). The path follows: quoted with ' or " (escapes undone, it ends at the matching
// quote) or unquoted (up to the first blank, trimmed of quotes at both ends). A leading "./" goes.
// "ARCHIVE.didx/PATH" names the archive; other paths belong to the fallback archive. A folder at
// the dump's root named "ARCHIVE.didx" is the archive's own entry, known by its place alone: the
// client lists each archive so before what it holds, and everything below it is the user's,
// whatever its name ("ARCHIVE.didx/other.pxar.didx" is a user's folder).
LineOutcome parse_line(std::string_view line, std::string_view fallback, std::string& scratch,
                       std::string_view& archive, std::string_view& path, bool& is_dir) {
    line = text::trim_whitespace(line);
    if (line.empty()) return LineOutcome::Blank;
    for (std::string_view prefix : {"INFO:", "INFO ", "WARN:", "WARN ", "ERROR:", "ERROR "}) {
        if (line.starts_with(prefix)) line = text::trim_whitespace(line.substr(prefix.size()));
    }
    const bool starts_typed = line.size() >= 2 && is_type_char(line[0]) && is_blank_char(line[1]);
    if (!starts_typed) {
        const std::size_t quote = line.find_first_of("\"'");
        const std::string_view head = line.substr(0, quote);
        std::size_t marker = std::string_view::npos;
        for (std::string_view m : {" d ", " f ", " l ", " h ", " b ", " c ", " p ", " s "}) {
            marker = head.find(m);
            if (marker != std::string_view::npos) break;
        }
        if (marker != std::string_view::npos) line = line.substr(marker + 1);
    }
    if (line.empty() || !is_type_char(line[0]) || line.size() == 1) return LineOutcome::Rejected;
    if (is_other_entry_char(line[0]) && !is_blank_char(line[1])) return LineOutcome::Rejected;
    is_dir = line[0] == 'd' || line[0] == 'D';
    const std::string_view rest = text::trim_whitespace(line.substr(1));
    if (rest.empty()) return LineOutcome::Rejected;

    std::string_view raw;
    if (rest[0] == '"' || rest[0] == '\'') {
        const char q = rest[0];
        bool escaped = false;
        std::size_t end = std::string_view::npos;
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                escaped = true;
                ++i;
            } else if (rest[i] == q) {
                end = i;
                break;
            }
        }
        if (end == std::string_view::npos || end == 1) return LineOutcome::Rejected;
        raw = rest.substr(1, end - 1);
        if (escaped) {
            unescape(raw, scratch);
            raw = scratch;
        }
        // A quoted path is exact: blanks and quotes at its ends belong to the name.
    } else {
        std::size_t end = 0;
        while (end < rest.size() && text::white_space_len(rest.substr(end)) == 0) ++end;
        raw = text::trim_whitespace(rest.substr(0, end));
        raw = text::strip_char(text::strip_char(raw, '"'), '\'');
    }
    if (raw.starts_with("./")) raw.remove_prefix(2);

    const std::size_t didx = raw.find(".didx/");
    if (didx != std::string_view::npos) {
        archive = text::strip_slashes(raw.substr(0, didx));
        path = text::strip_slashes(raw.substr(didx + 6));
        if (archive.empty()) return LineOutcome::Dropped;
        if (path.empty())
            return is_dir && archive.find('/') == std::string_view::npos ? LineOutcome::ArchiveRoot
                                                                         : LineOutcome::Dropped;
    } else if (const std::string_view root = text::strip_slashes(raw);
               is_dir && root.ends_with(".didx") && root.find('/') == std::string_view::npos) {
        archive = root.substr(0, root.size() - 5);
        return archive.empty() ? LineOutcome::Dropped : LineOutcome::ArchiveRoot;
    } else {
        path = text::strip_slashes(raw);
        if (path.empty()) return LineOutcome::Dropped;
        archive = fallback.empty() ? kDefaultArchive : fallback;
    }
    return LineOutcome::Entry;
}

}  // namespace

DumpReader::DumpReader(std::string_view fallback_archive) : fallback_(fallback_archive) {}

bool DumpReader::line(std::string_view text) {
    std::string_view archive;
    std::string_view path;
    bool is_dir = false;
    switch (parse_line(text, fallback_, scratch_, archive, path, is_dir)) {
        case LineOutcome::Entry: builder_.add(archive, path, is_dir); return true;
        case LineOutcome::ArchiveRoot: builder_.add_archive(archive); return false;
        case LineOutcome::Rejected: ++unparsed_; return false;
        case LineOutcome::Blank:
        case LineOutcome::Dropped: return false;
    }
    return false;
}

Catalog DumpReader::finish() {
    Catalog out = builder_.finish(true);
    if (log::enabled(log::Level::Debug, kCatalogLogTarget)) {
        std::string names;
        for (const auto& a : out.archives()) {
            if (!names.empty()) names += ',';
            names += a;
        }
        log::debug(kCatalogLogTarget, "parsed catalog dump",
                   {{"fallback_archive", fallback_},
                    {"entries", out.size()},
                    {"unparsed_lines", unparsed_},
                    {"archives", names}});
    }
    return out;
}

Catalog parse_catalog_dump_parts(const std::vector<std::string_view>& texts, std::string_view fallback_archive) {
    DumpReader reader(fallback_archive);
    std::size_t lines = 0;
    for (std::string_view t : texts) lines += static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) + 1;
    reader.reserve(lines);
    for (std::string_view t : texts) {
        text::for_each_line(t, [&](std::string_view line) { (void)reader.line(line); });
    }
    return reader.finish();
}

Catalog parse_catalog_dump(std::string_view text, std::string_view fallback_archive) {
    return parse_catalog_dump_parts({text}, fallback_archive);
}

}  // namespace catalog

}  // namespace corvanta::restore
