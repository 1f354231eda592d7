// The line reader on its own: bytes fed in chunks of any size give the same lines and kept text.
#include "core/base/line_reader.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::process {
namespace {

const std::string kReplacementChar = "\xEF\xBF\xBD";

struct Read {
    std::vector<std::string> lines;
    std::string text;
};

// Feeds `bytes` in two chunks split at `split`, then ends the stream.
Read read_split(std::string_view bytes, std::size_t split, bool keep = true) {
    Read out;
    const LineCallback callback = [&](std::string_view line) { out.lines.emplace_back(line); };
    LineReader reader(callback, keep);
    reader.feed(bytes.data(), split);
    reader.feed(bytes.data() + split, bytes.size() - split);
    reader.finish();
    out.text = reader.take_text();
    return out;
}

TEST(LineReaderTest, WhereTheChunksEndDoesNotMatter) {
    // Every rule of the splitting at once: CRLF and LF, an empty line, only one '\r' removed, and a
    // last line without '\n' that loses its '\r' too.
    const std::string bytes = "a\r\nb\n\nx\r\r\nlast\r";
    const std::vector<std::string> want = {"a", "b", "", "x\r", "last"};
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        SCOPED_TRACE(split);
        const Read r = read_split(bytes, split);
        EXPECT_EQ(r.lines, want);
        EXPECT_EQ(r.text, bytes);  // the kept text is untouched
    }
    EXPECT_TRUE(read_split("", 0).lines.empty());
    EXPECT_EQ(read_split("\n", 1).lines, std::vector<std::string>{""});
}

TEST(LineReaderTest, InvalidUtf8IsReplacedInLinesAndInTheKeptText) {
    const std::string bytes =
        "ok\n\xFF"
        "bad\xC3\n"
        "after \xC3\xA9\n";
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        SCOPED_TRACE(split);
        const Read r = read_split(bytes, split);
        const std::vector<std::string> want = {"ok", kReplacementChar + "bad" + kReplacementChar, "after \xC3\xA9"};
        EXPECT_EQ(r.lines, want);
        EXPECT_EQ(r.text, "ok\n" + kReplacementChar + "bad" + kReplacementChar + "\nafter \xC3\xA9\n");
    }
}

TEST(LineReaderTest, KeepingAndCallingAreIndependent) {
    const Read lines_only = read_split("a\nb", 1, false);
    EXPECT_EQ(lines_only.lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lines_only.text, "");

    const LineCallback none;
    LineReader reader(none, true);
    reader.feed("a\nb", 3);
    reader.finish();
    EXPECT_EQ(reader.take_text(), "a\nb");
    EXPECT_EQ(reader.take_text(), "");  // handed over once
}

}  // namespace
}  // namespace corvanta::process
