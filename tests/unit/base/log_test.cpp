/*
 * Tests the logger from the rules that choose events to the bytes that leave the process. The
 * first tests work on plain values: directive text becomes a Filter, and a time, level, target,
 * message and fields become one line. Later tests send events through the process-wide logger and
 * read them back from a CaptureSink or from a child's standard output. Filter, output and thread
 * details are state shared by the whole process, so tests that change them reset them at the end.
 * The concurrency tests take lines apart with parse_stress_line, which builds on has_line_shape.
 */
#include "core/base/log.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <pthread.h>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

// POSIX leaves it to the program to declare this variable. run_emitter passes it on, so the child
// gets the environment of the test process.
extern char** environ;

namespace corvanta::log {
namespace {

using corvanta::testing::lines_of;
using std::chrono::microseconds;
using std::chrono::system_clock;

// 2026-12-13T18:32:57.123456Z
const system_clock::time_point kTime = system_clock::time_point(microseconds(1797186777123456LL));

// Compares the char directly. std::isdigit is undefined for negative values, which the bytes of
// UTF-8 text can have where char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `line` has the shape of an event line: timestamp, padded level, target and ": ".
bool has_line_shape(std::string_view line) {
    // A 'd' stands for one digit and any other character for itself, 27 characters in all.
    constexpr std::string_view kTimeShape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    // The 9 covers the seven characters of the level column and the two of ": ". It keeps the
    // indexing below in range and makes remove_prefix(7) valid, which would be undefined on a
    // shorter view.
    if (line.size() < kTimeShape.size() + 9) return false;
    for (std::size_t i = 0; i < kTimeShape.size(); ++i) {
        if (kTimeShape[i] == 'd' ? !is_digit(line[i]) : line[i] != kTimeShape[i]) return false;
    }
    std::string_view rest = line.substr(kTimeShape.size());
    // Each entry is seven characters wide: a space, the level right-aligned to five, and a space.
    // INFO and WARN therefore start with two spaces.
    const std::string_view levels[] = {" TRACE ", " DEBUG ", "  INFO ", "  WARN ", " ERROR "};
    if (std::find(std::begin(levels), std::end(levels), rest.substr(0, 7)) == std::end(levels)) return false;
    rest.remove_prefix(7);
    // The "::" inside a target does not match, because no space follows it. In "corvanta::db:
    // opened" the first match is the one after "db".
    const std::size_t colon = rest.find(": ");
    if (colon == 0 || colon == std::string_view::npos) return false;
    // A space before the colon means that the match lies in the message or a field, so the line
    // has no proper target.
    if (rest.substr(0, colon).find(' ') != std::string_view::npos) return false;
    return line.find('\n') == std::string_view::npos;
}

// The thread and sequence numbers of a line written by the concurrency tests, when the line is
// exactly `format` (with {thread} and {seq} put in) after its timestamp.
std::optional<std::pair<int, int>> parse_stress_line(const std::string& line, std::string_view format) {
    // Besides rejecting malformed lines, this guarantees at least 27 characters, without which
    // substr(27) below could throw.
    if (!has_line_shape(line)) return std::nullopt;
    // Reads the digits right after the first occurrence of `key`. A missing key or a key without
    // digits gives nullopt, so std::stoi is not called on an empty string.
    const auto number_after = [&](std::string_view key) -> std::optional<int> {
        const std::size_t at = line.find(key);
        if (at == std::string::npos) return std::nullopt;
        std::size_t end = at + key.size();
        while (end < line.size() && is_digit(line[end])) ++end;
        if (end == at + key.size()) return std::nullopt;
        return std::stoi(line.substr(at + key.size(), end - at - key.size()));
    };
    const auto t = number_after(" thread=");
    const auto i = number_after(" seq=");
    if (!t || !i) return std::nullopt;
    // Rebuilds the whole line from the two numbers, so that a lost, doubled or foreign byte
    // anywhere in the text shows up, not just damage near the numbers. fmt::runtime is needed
    // because the format is not known at compile time.
    const std::string expected = fmt::format(fmt::runtime(format), fmt::arg("thread", *t), fmt::arg("seq", *i));
    // 27 is the length of the timestamp, the one part that cannot be predicted.
    if (line.substr(27) != expected) return std::nullopt;
    return std::pair{*t, *i};
}

// ---- Filter ----

struct FilterCase {
    // The complete comma-separated text, handed to Filter::parse in one piece.
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
};

// Each row asks one question of a freshly parsed filter. In "corvanta=trace,corvanta::db=error"
// the target corvanta::db is covered by both directives. The longer one decides, so Warn is
// refused although corvanta alone would let it through.
TEST(LogFilterTest, DirectiveTable) {
    const FilterCase cases[] = {
        // A bare level applies to every target.
        {"info", Level::Info, "corvanta::db", true},
        {"info", Level::Debug, "corvanta::db", false},
        {"info", Level::Error, "anything", true},
        {"TRACE", Level::Trace, "x", true},
        // A target covers itself and its children, on whole segments only.
        {"corvanta=debug", Level::Debug, "corvanta", true},
        {"corvanta=debug", Level::Debug, "corvanta::db::schema", true},
        {"corvanta=debug", Level::Error, "corvantax", false},
        {"corvanta=debug", Level::Error, "corvantax::db", false},
        {"corvanta::db=debug", Level::Error, "corvanta", false},
        {"corvanta::db=debug", Level::Error, "corvanta::dbx", false},
        // The longest covering target wins, whatever the order of the directives.
        {"corvanta=warn,corvanta::db=trace", Level::Trace, "corvanta::db::pool", true},
        {"corvanta::db=trace,corvanta=warn", Level::Trace, "corvanta::db", true},
        {"corvanta::db=trace,corvanta=warn", Level::Info, "corvanta::ui", false},
        {"corvanta=trace,corvanta::db=error", Level::Warn, "corvanta::db", false},
        // A bare level only fills in for targets no directive covers.
        {"trace,corvanta=error", Level::Warn, "corvanta::db", false},
        {"trace,corvanta=error", Level::Trace, "gtk", true},
        // off silences a subtree.
        {"info,corvanta::secret=off", Level::Error, "corvanta::secret::vault", false},
        {"info,corvanta::secret=off", Level::Info, "corvanta::secrets", true},
        {"off", Level::Error, "corvanta", false},
        // Nothing covers the target: disabled.
        {"", Level::Error, "corvanta", false},
        {"corvanta=info", Level::Error, "other", false},
        // Case, blanks and invalid items.
        {"  corvanta = DeBuG  ,  ", Level::Debug, "corvanta::db", true},
        {"corvanta=loud,warn", Level::Warn, "corvanta", true},
        {"corvanta=loud,warn", Level::Info, "corvanta", false},
        {"=debug,verbose,a b=trace,,corvanta=info", Level::Info, "corvanta", true},
        {"=debug,verbose,a b=trace,,corvanta=info", Level::Debug, "corvanta", false},
        {"a b=trace", Level::Error, "a b", false},
        {"corvanta=info=debug", Level::Error, "corvanta", false},
        // A later directive for the same target replaces the earlier one.
        {"corvanta=trace,corvanta=error", Level::Warn, "corvanta", false},
        {"debug,error", Level::Warn, "x", false},
    };
    for (const auto& c : cases) {
        // All rows fail at the same source line, so the trace is what tells them apart.
        SCOPED_TRACE(::testing::Message() << "directives='" << c.directives << "' level=" << level_name(c.level)
                                        << " target=" << c.target);
        // Parsing has no failure result to check: invalid items are dropped and the valid ones
        // around them still count, as the rows with "loud" and "verbose" show.
        EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.enabled);
    }
}

// The steps run on one filter, so their order matters and each `after` builds on the rows before
// it. A replaced directive keeps its place in the text, a new one goes to the end, and a rejected
// one changes nothing.
TEST(LogFilterTest, AddDirectiveReplacesAndRejects) {
    struct Step {
        const char* directive;
        bool accepted;
        const char* after;  // to_string() after the step
    };
    const Step steps[] = {
        {"corvanta=info", true, "corvanta=info"},
        {"warn", true, "corvanta=info,warn"},
        {" corvanta::db = TRACE ", true, "corvanta=info,warn,corvanta::db=trace"},
        {"corvanta=off", true, "corvanta=off,warn,corvanta::db=trace"},
        {"Error", true, "corvanta=off,error,corvanta::db=trace"},
        {"corvanta=loud", false, "corvanta=off,error,corvanta::db=trace"},
        {"=info", false, "corvanta=off,error,corvanta::db=trace"},
        {"", false, "corvanta=off,error,corvanta::db=trace"},
        {"a,b=info", false, "corvanta=off,error,corvanta::db=trace"},
        {"corvanta", false, "corvanta=off,error,corvanta::db=trace"},
    };
    Filter f;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.directive);
        EXPECT_EQ(f.add_directive(s.directive), s.accepted);
        EXPECT_EQ(f.to_string(), s.after);
    }
    // The filter now holds corvanta=off, error and corvanta::db=trace. The ui target falls under
    // off, db has its own longer directive, and gtk is left to the bare level.
    EXPECT_FALSE(f.enabled(Level::Error, "corvanta::ui"));
    EXPECT_TRUE(f.enabled(Level::Trace, "corvanta::db"));
    EXPECT_TRUE(f.enabled(Level::Error, "gtk"));
}

// A default survives only when no directive of the variable covers its target. With
// "corvanta=debug" set, both corvanta=info and corvanta::db=warn go; with "corvanta::db=trace"
// set, corvanta=info stays, because a deeper target does not cover its parent. The variable's
// directives come first in the result.
TEST(LogFilterTest, EnvironmentAndDefaultsMerge) {
    struct Case {
        const char* name;
        std::optional<std::string> env;  // none: CORVANTA_LOG unset
        const char* defaults;
        const char* merged;
    };
    const Case cases[] = {
        {"unset: defaults alone", std::nullopt, "corvanta=info", "corvanta=info"},
        {"blank: defaults alone", "  \t", "corvanta=info,warn", "corvanta=info,warn"},
        {"nothing valid: defaults alone", "verbose", "corvanta=info", "corvanta=info"},
        {"same target: the variable wins", "corvanta=trace", "corvanta=info", "corvanta=trace"},
        {"deeper target: default kept", "corvanta::db=trace", "corvanta=info", "corvanta::db=trace,corvanta=info"},
        {"enclosing target: default dropped", "corvanta=debug", "corvanta=info,corvanta::db=warn", "corvanta=debug"},
        {"bare level covers every target", "debug", "corvanta=info,warn", "debug"},
        {"default bare level kept", "corvanta::db=trace", "warn", "corvanta::db=trace,warn"},
        {"off from the variable wins", "corvanta=off", "corvanta=info", "corvanta=off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::EnvGuard env;
        if (c.env) {
            env.set("CORVANTA_LOG", *c.env);
        } else {
            // Unset explicitly, so that a value from the shell that started the tests cannot
            // change the result.
            env.unset("CORVANTA_LOG");
        }
        EXPECT_EQ(filter_from_env(c.defaults).to_string(), c.merged);
    }
}

// The service lays its own level on top of the variable: a bare level such as "warn" leaves its
// info events visible, a directive naming the service's target (or one below it) gets its way.
TEST(LogFilterTest, AddedDirectivesOnTopOfTheEnvironment) {
    // Unlike the defaults above, an added directive that names a target is not displaced by a bare
    // level: "warn" plus corvanta=info keeps both. It does give way to a directive for the same
    // target, as "corvanta=warn" shows.
    struct Case {
        const char* name;
        std::optional<std::string> env;  // none: CORVANTA_LOG unset
        const char* merged;
        Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {"unset: the added directive alone", std::nullopt, "corvanta=info", Level::Info, "corvanta::daemon", true},
        {"warnings only: service info kept", "warn", "warn,corvanta=info", Level::Info, "corvanta::daemon", true},
        {"warnings only: others stay at warn", "warn", "warn,corvanta=info", Level::Info, "quillbus", false},
        {"error only: service info kept", "ERROR", "error,corvanta=info", Level::Info, "corvanta::service", true},
        {"bare off: service info kept", "off", "off,corvanta=info", Level::Info, "corvanta", true},
        {"same target: the variable wins", "corvanta=warn", "corvanta=warn", Level::Info, "corvanta::daemon", false},
        {"same target raised", "corvanta=debug", "corvanta=debug", Level::Debug, "corvanta::daemon", true},
        {"deeper target wins below it", "warn,corvanta::daemon::service=warn",
         "warn,corvanta::daemon::service=warn,corvanta=info", Level::Info, "corvanta::daemon::service", false},
        {"deeper target: the rest keeps info", "warn,corvanta::daemon::service=warn",
         "warn,corvanta::daemon::service=warn,corvanta=info", Level::Info, "corvanta::db", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::EnvGuard env;
        if (c.env) {
            env.set("CORVANTA_LOG", *c.env);
        } else {
            env.unset("CORVANTA_LOG");
        }
        const Filter f = filter_from_env_with_added("corvanta=info");
        EXPECT_EQ(f.to_string(), c.merged);
        // Checks the decision as well as the text. In
        // "warn,corvanta::daemon::service=warn,corvanta=info" the service target is held at warn
        // by the longest match, while corvanta::db still gets info.
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled);
    }
    // An added bare level gives way only to a bare level of the caller's.
    EXPECT_EQ(Filter::with_added("corvanta=debug", "warn").to_string(), "corvanta=debug,warn");
    // The caller's bare level stays even though the added one would let more through.
    EXPECT_EQ(Filter::with_added("error", "warn").to_string(), "error");
}

// ---- Line format ----

TEST(LogFormatTest, Timestamp) {
    // The time before 1970 needs rounding down to whole seconds: -1 microsecond is second -1 plus
    // 999999, while cutting toward zero would leave a negative fraction. The third value falls on
    // a leap day in a century year.
    const std::pair<system_clock::time_point, const char*> cases[] = {
        {kTime, "2026-12-13T18:32:57.123456Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
        {system_clock::time_point(microseconds(951782400000001LL)), "2000-02-29T00:00:00.000001Z"},
        {system_clock::time_point(microseconds(-1)), "1969-12-31T23:59:59.999999Z"},
        // Finer than a microsecond is cut, not rounded.
        {system_clock::time_point(std::chrono::nanoseconds(1999)), "1970-01-01T00:00:00.000001Z"},
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(format_timestamp(time), text);
}

// Compares complete lines, so spacing, order and escaping are all fixed by the expected text.
TEST(LogFormatTest, LineLayout) {
    struct Case {
        const char* name;
        Level level;
        const char* target;
        std::string message;
        std::vector<Field> fields;
        std::string line;
    };
    const std::string t = "2026-12-13T18:32:57.123456Z";
    // A field value is quoted when it is empty or holds a space, quote, '=' or control character.
    // Backslashes are doubled only inside quotes, so C:\dir stays as it is. Messages are not
    // quoted; just their control characters are escaped. The literal "\x01" "e" is split because
    // the compiler would otherwise read the e as another hex digit.
    const Case cases[] = {
        {"info with a path", Level::Info, "corvanta::db", "database opened", {{"path", "/tmp/x.db"}},
         t + "  INFO corvanta::db: database opened path=/tmp/x.db"},
        {"trace is full width", Level::Trace, "corvanta", "m", {}, t + " TRACE corvanta: m"},
        {"debug", Level::Debug, "corvanta", "m", {}, t + " DEBUG corvanta: m"},
        {"warn padded", Level::Warn, "corvanta", "m", {}, t + "  WARN corvanta: m"},
        {"error", Level::Error, "corvanta", "m", {}, t + " ERROR corvanta: m"},
        {"fields in order", Level::Info, "corvanta::engine", "run", {{"b", 2}, {"a", 1}, {"c", true}},
         t + "  INFO corvanta::engine: run b=2 a=1 c=true"},
        {"quoted values", Level::Info, "c", "m",
         {{"space", "a b"}, {"quote", "say \"hi\""}, {"newline", "one\ntwo"}, {"empty", ""}, {"eq", "k=v"}},
         t + R"(  INFO c: m space="a b" quote="say \"hi\"" newline="one\ntwo" empty="" eq="k=v")"},
        {"escapes inside quotes", Level::Info, "c", "m",
         {{"mix", std::string("a\\b\tc\rd\x01" "e\x7f")}, {"c1", "x\xc2\x85y"}},
         t + R"(  INFO c: m mix="a\\b\tc\rd\u{01}e\u{7f}" c1="x\u{85}y")"},
        {"plain values stay plain", Level::Info, "c", "m", {{"bs", "C:\\dir"}, {"utf8", "caf\xc3\xa9"}, {"n", -5}},
         t + R"(  INFO c: m bs=C:\dir utf8=café n=-5)"},
        {"message newline escaped", Level::Error, "c", "first\nsecond\r\tthird\x1b", {},
         t + R"( ERROR c: first\nsecond\r\tthird\u{1b})"},
        {"message keeps quotes and backslashes", Level::Info, "c", "a \"b\" c\\d", {},
         t + R"(  INFO c: a "b" c\d)"},
        {"bad key characters replaced", Level::Info, "c", "m", {{"a b=c\"d\n", 1}, {"", 2}},
         t + "  INFO c: m a_b_c_d_=1 _=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = format_line(kTime, c.level, c.target, c.message, c.fields);
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // Also shows that the shape check accepts real lines, which the event tests below depend
        // on.
        EXPECT_TRUE(has_line_shape(line));
    }
}

// Fields keep the raw text of a value: the path with a space and the empty string have no quotes
// here, since format_line adds them.
TEST(LogFieldTest, Conversions) {
    const std::string owned = "owned";
    const std::string_view view = "view";
    // A null C string must become an empty value; building a std::string from it would be
    // undefined.
    const char* null_text = nullptr;
    // Covers types that overloads easily confuse: a literal must not turn into a bool, true must
    // not print as 1, and an int8_t must print as a number, not as a character.
    const Field cases[] = {
        {"s", owned},
        {"sv", view},
        {"lit", "literal"},
        {"null", null_text},
        {"rvalue", std::string("moved")},
        {"path", std::filesystem::path("/tmp/a b")},
        {"t", true},
        {"f", false},
        {"i", -42},
        {"u64", std::numeric_limits<std::uint64_t>::max()},
        {"i64", std::numeric_limits<std::int64_t>::min()},
        {"i8", static_cast<std::int8_t>(-3)},
        {"sz", std::size_t{7}},
        {"d", 0.5},
        {"fl", 2.25f},
        {"big", 1e20},
        {"err", CoreError::profile_not_found(42)},
        field("helper", 3),
    };
    const std::pair<const char*, const char*> expected[] = {
        {"s", "owned"},      {"sv", "view"},       {"lit", "literal"},
        {"null", ""},        {"rvalue", "moved"},  {"path", "/tmp/a b"},
        {"t", "true"},       {"f", "false"},       {"i", "-42"},
        {"u64", "18446744073709551615"},           {"i64", "-9223372036854775808"},
        {"i8", "-3"},        {"sz", "7"},          {"d", "0.5"},
        {"fl", "2.25"},      {"big", "1e+20"},     {"err", "ProfileNotFound(42)"},
        {"helper", "3"},
    };
    // Stops the test here on a mismatch, because the loop uses one index for both arrays.
    ASSERT_EQ(std::size(cases), std::size(expected));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].key, expected[i].first);
        EXPECT_EQ(cases[i].value, expected[i].second) << cases[i].key;
    }
}

// ---- Events through the process-wide logger ----

// Each test installs its own filter with standard output detached, and leaves the start-up state
// (bare "warn", standard output) behind.
class LogEventTest : public ::testing::Test {
protected:
    // CaptureOnly keeps the events of these tests out of the test program's own output.
    static void use(std::string_view directives) { init(Filter::parse(directives), Output::CaptureOnly); }
    // GoogleTest runs this even when an ASSERT has ended the test body early, so the next test
    // does not inherit the filter.
    void TearDown() override { init(Filter::parse("warn"), Output::Stdout); }
};

TEST_F(LogEventTest, FilteredEventsNeverReachTheSink) {
    struct Emit {
        Level level;
        const char* target;
        const char* message;
        // Expected both from enabled() and from what arrives in the sink.
        bool written;
    };
    struct Case {
        const char* directives;
        std::vector<Emit> emits;
    };
    const Case cases[] = {
        {"corvanta=info",
         {{Level::Debug, "corvanta::db", "db debug", false},
          {Level::Info, "corvanta::db", "db info", true},
          {Level::Error, "corvantax", "neighbour error", false},
          {Level::Error, "gtk", "foreign error", false}}},
        {"warn,corvanta::pbs=off",
         {{Level::Error, "corvanta::pbs", "pbs error", false},
          {Level::Error, "corvanta::pbs::run", "pbs run error", false},
          {Level::Warn, "corvanta::db", "db warn", true},
          {Level::Info, "corvanta::db", "db info", false}}},
        {"off", {{Level::Error, "corvanta", "silenced", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        use(c.directives);
        // Lives for one round of the loop, so lines from an earlier case cannot be counted again.
        CaptureSink sink;
        std::size_t expected_lines = 0;
        for (const auto& e : c.emits) {
            EXPECT_EQ(enabled(e.level, e.target), e.written) << e.message;
            // Sent without asking enabled() first, so event() has to apply the filter itself.
            event(e.level, e.target, e.message, {{"secret", "hunter2"}});
            if (e.written) ++expected_lines;
        }
        const auto lines = sink.lines();
        EXPECT_EQ(lines.size(), expected_lines);
        // The line count alone would not notice a wrong event in place of a right one. The
        // messages within a case differ, so each can be looked up by its text.
        for (const auto& e : c.emits) EXPECT_EQ(sink.contains(e.message), e.written) << e.message;
        for (const auto& l : lines) EXPECT_TRUE(has_line_shape(l)) << l;
    }
}

TEST_F(LogEventTest, ShorthandsWriteTheirLevelAndGuardedFieldsStayOut) {
    use("corvanta=info");
    CaptureSink sink;
    trace("corvanta::a", "t");
    debug("corvanta::a", "d");
    info("corvanta::a", "i", {{"n", 1}});
    warn("corvanta::a", "w");
    error("corvanta::a", "e", {{"err", CoreError::pbs_client_missing()}});
    // The condition is false at info, so the call is skipped and its fields are not even built.
    if (enabled(Level::Debug, "corvanta::auth")) debug("corvanta::auth", "login", {{"password", "s3cret"}});

    const auto lines = sink.lines();
    // Trace and debug lie below info, so three of the five calls leave a line, in the order they
    // were made.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("  INFO corvanta::a: i n=1"), std::string::npos);
    EXPECT_NE(lines[1].find("  WARN corvanta::a: w"), std::string::npos);
    EXPECT_NE(lines[2].find(" ERROR corvanta::a: e err=PbsClientMissing"), std::string::npos);
    EXPECT_FALSE(sink.contains("s3cret"));
    // Braces in messages are text, not formatting.
    info("corvanta::a", "{} {:d} {");
    // Taken as a format string, this text would be an error: it has no arguments and ends in an
    // unmatched brace.
    EXPECT_TRUE(sink.contains("corvanta::a: {} {:d} {"));
}

// Sinks that overlap in time all receive an event. The outer one gets before, during and after,
// three lines, while the inner one gets just the event sent during its own life.
TEST_F(LogEventTest, EachSinkSeesOnlyItsOwnLifetime) {
    use("trace");
    CaptureSink outer;
    info("corvanta", "before");
    {
        CaptureSink inner;
        info("corvanta", "during");
        EXPECT_EQ(inner.lines().size(), 1u);
        EXPECT_TRUE(inner.contains("during"));
        EXPECT_FALSE(inner.contains("before"));
    }
    info("corvanta", "after");
    EXPECT_EQ(outer.lines().size(), 3u);
    // Emptied first, so that the check after the re-init can fail only through the event sent
    // there.
    outer.clear();
    EXPECT_TRUE(outer.lines().empty());
    // Re-init replaces the filter.
    use("error");
    info("corvanta", "dropped");
    EXPECT_TRUE(outer.lines().empty());
}

TEST_F(LogEventTest, ConcurrentEventsGiveWholeLines) {
    use("trace");
    CaptureSink sink;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 250;
    // Long fields make it likelier that lines written at the same time would show a mix-up.
    const std::string padding(120, 'p');
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // The number is copied because t changes as the loop goes on. The padding can be a
        // reference, since it outlives the threads joined below.
        workers.emplace_back([t, &padding] {
            for (int i = 0; i < kPerThread; ++i) {
                info("corvanta::stress", "line\nbreak", {{"thread", t}, {"seq", i}, {"padding", padding}});
            }
        });
    }
    // After the joins every event has been sent, so the sink can be read as a complete result.
    for (auto& w : workers) w.join();

    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // The doubled backslash is the escaped newline of the message, which must not split the event
    // into two lines.
    const std::string format = "  INFO corvanta::stress: line\\nbreak thread={thread} seq={seq} padding=" + padding;
    std::set<std::pair<int, int>> seen;
    std::map<int, int> last_seq;
    for (const auto& l : lines) {
        const auto parsed = parse_stress_line(l, format);
        ASSERT_TRUE(parsed) << l;
        const auto [t, i] = *parsed;
        // emplace reports false for a pair already seen, so a line delivered twice fails here.
        EXPECT_TRUE(seen.emplace(t, i).second) << l;
        // One thread's events keep their order.
        auto [it, fresh] = last_seq.try_emplace(t, i);
        // The first line of a thread just sets the starting value; each later one must carry a
        // higher number than the one before.
        if (!fresh) {
            EXPECT_LT(it->second, i);
            it->second = i;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// ---- What reaches standard output, from a separate process ----

class LogStdoutTest : public testing::SandboxTest {
protected:
    // Runs the log emitter with `args`, its standard output sent to a file; returns that output.
    std::string run_emitter(std::vector<std::string> args) {
        const auto out_path = sandbox().tmp() / "stdout.txt";
        const std::string program = (testing::helpers_dir() / "log_emitter").string();
        // By convention argv[0] names the program. It is inserted before any pointers are taken,
        // because the insertion moves the strings.
        args.insert(args.begin(), program);
        // The pointers lead into `args`, which must stay unchanged until the spawn has returned.
        // The list ends with a null pointer, as posix_spawn requires.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file is opened in the child as its descriptor 1, so the test's own standard output
        // is not touched. O_TRUNC drops the output of an earlier run.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns a string.
        EXPECT_EQ(rc, 0) << program;
        // Without a child there is no pid to wait for, and waitpid with 0 would wait for any child
        // of the process group.
        if (rc != 0) return {};
        int status = 0;
        // The file is read after the child has ended, when its output is complete.
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a
        // child killed by a signal fails too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        return testing::read_file(out_path);
    }
};

TEST_F(LogStdoutTest, BeforeInitOnlyWarningsAndErrorsAreWritten) {
    const auto lines = lines_of(run_emitter({"pre-init"}));
    // Without an init call the start-up filter applies, the bare "warn" that LogEventTest also
    // restores.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("  WARN corvanta::probe: probe level=WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" ERROR corvanta::probe: probe level=ERROR"), std::string::npos) << lines[1];
    for (const auto& l : lines) EXPECT_TRUE(has_line_shape(l)) << l;
}

TEST_F(LogStdoutTest, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 300;
    const std::string out = run_emitter({"threads", std::to_string(kThreads), std::to_string(kPerThread)});
    // Must stop here when nothing was written, since back() on an empty string is undefined.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // The note value appears in quotes because it contains a space.
    std::string format =
        "  INFO corvanta::stress: first part\\nsecond part thread={thread} seq={seq} "
        "note=\"a b\" padding=";
    format.append(200, 'x');
    std::set<std::pair<int, int>> seen;
    for (const auto& l : lines) {
        const auto parsed = parse_stress_line(l, format);
        ASSERT_TRUE(parsed) << l;
        seen.insert(*parsed);
    }
    // 6 threads times 300 events give 1800 lines. With as many distinct pairs, none was lost or
    // written twice.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace corvanta::log

namespace corvanta::log {
namespace {

// Not part of the LogEventTest fixture, so it installs and resets the filter itself.
TEST(LogThreadDetails, AppendedOnlyWhileTurnedOn) {
    init(Filter::parse("corvanta=info"), Output::CaptureOnly);
    CaptureSink sink;
    info("corvanta::t", "plain");
    set_thread_details(true);
    // A thread of its own, so that the new name does not stick to the test's main thread. It is
    // joined before the details are turned off, which ensures that its event is written while they
    // are on.
    std::thread([] {
        ::pthread_setname_np(::pthread_self(), "worker one");
        info("corvanta::t", "detailed");
    }).join();
    set_thread_details(false);
    info("corvanta::t", "plain again");
    auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].find("thread_id="), std::string::npos);
    EXPECT_NE(lines[1].find(" thread_id="), std::string::npos) << lines[1];
    // The name holds a space, so it is quoted like any other field value.
    EXPECT_NE(lines[1].find(" thread_name=\"worker one\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("corvanta::t: detailed"), std::string::npos);
    EXPECT_EQ(lines[2].find("thread_id="), std::string::npos);
    init(Filter::parse("warn"));
}

}  // namespace
}  // namespace corvanta::log
