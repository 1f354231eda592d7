/*
 * Checks the table-driven JSON reader and writer on small records declared here, and the untyped
 * Value beside them. Enum specialisations give the texts of variants, and Record specialisations
 * list fields with a write rule and a default; from_json and to_json are exercised through those
 * tables. Reader tests compare whole messages, line and column included, so a changed wording or a
 * shifted position fails them. Further tests cover defaults, nesting depth, escapes, a round trip
 * and the text form of doubles.
 */
#include "core/base/json/json.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/base/json_value.hpp"

namespace corvanta::json {

enum class Color { Red, Green, Blue };
enum class Depth { Quick, Full };
template <>
struct Enum<Color> {
    // The names stand in the order of the enumerators, and position is the only link between the
    // two here: green is entry 1, as Color::Green is 1.
    static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};
template <>
struct Enum<Depth> {
    // Two names give an error that ends in "expected quick or full", while the three colors give
    // "expected one of" and a list. Both wordings are tested below.
    static constexpr std::array<std::string_view, 2> names{"quick", "full"};
};

namespace {

// The records sit in an unnamed namespace that closes before their Record specialisations, because
// a specialisation has to stand in a namespace enclosing the template.
struct Inner {
    // Eight bits wide, so 256 is out of range and the message names u8.
    std::uint8_t weekday = 0;
    std::optional<std::string> time;
    Color color = Color::Red;
    Depth depth = Depth::Quick;
};

struct Outer {
    std::int64_t id = 0;
    std::string name;
    bool enabled = false;
    bool flagged = false;
    std::vector<std::string> paths;
    // This field and the next are both optional but are written differently: an unset ns comes out
    // as null, an unset limit is left out.
    std::optional<std::string> ns;
    std::optional<std::uint32_t> limit;
    Inner inner;
    std::uint32_t count = 0;
    time::Timestamp at;
};

// Defaults that value-initialisation would not give, for the keys the table leaves to the struct.
struct Kept {
    std::uint32_t retries = 3;
    std::string label = "none";
    // Each member differs from Inner's own initialisers (0, unset, red, quick), so a test can see
    // which of the two sets was used.
    Inner inner{4, "06:00", Color::Blue, Depth::Full};
};

// Every key optional, so the syntax cases below reach the tokenizer.
struct Loose {
    std::optional<std::int64_t> a;
    std::optional<std::string> b;
};

}  // namespace

// Inner's weekday and color and Outer's inner and count read other defaults than their structs
// give, so the tests can tell the table's defaults from the struct's.
template <>
struct Record<Inner> {
    // Type errors quote this name: null for the key inner gives "expected struct Inner".
    static constexpr std::string_view name = "Inner";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("weekday", &Inner::weekday, Write::Always, defaults_to<std::uint8_t>(1)),
                                              field("time", &Inner::time, Write::WhenSet, keep_default),
                                              field("color", &Inner::color, Write::Always, defaults_to(Color::Green)),
                                              field("depth", &Inner::depth, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<Outer> {
    static constexpr std::string_view name = "Outer";
    static const auto& fields() {
        // The order of this tuple counts twice. Keys are written in it, and of the required keys
        // still absent the first one is reported: an empty object names id, while one with id,
        // name and enabled names at.
        static const auto t = std::make_tuple(
            field("id", &Outer::id, Write::Always, required), field("name", &Outer::name, Write::Always, required),
            field("enabled", &Outer::enabled, Write::Always, required),
            field("flagged", &Outer::flagged, Write::WhenTrue, keep_default),
            field("paths", &Outer::paths, Write::WhenNotEmpty, keep_default), field("ns", &Outer::ns, Write::Always, keep_default),
            field("limit", &Outer::limit, Write::WhenSet, keep_default),
            field("inner", &Outer::inner, Write::Always, defaults_to(Inner{2, std::nullopt, Color::Blue, Depth::Full})),
            field("count", &Outer::count, Write::Always, defaults_to<std::uint32_t>(7)),
            field("at", &Outer::at, Write::Always, required));
        return t;
    }
};

template <>
struct Record<Kept> {
    static constexpr std::string_view name = "Kept";
    static const auto& fields() {
        // With keep_default an absent key leaves the member as the struct's initialiser set it, so
        // retries stays 3.
        static const auto t = std::make_tuple(field("retries", &Kept::retries, Write::Always, keep_default),
                                              field("label", &Kept::label, Write::Always, keep_default),
                                              field("inner", &Kept::inner, Write::Always, keep_default));
        return t;
    }
};

template <>
struct Record<Loose> {
    static constexpr std::string_view name = "Loose";
    static const auto& fields() {
        // Neither key is called x, which lets the tests use x for a value that has to be skipped.
        static const auto t = std::make_tuple(field("a", &Loose::a, Write::WhenSet, keep_default),
                                              field("b", &Loose::b, Write::WhenSet, keep_default));
        return t;
    }
};

namespace {

// Returns the message of a failed read. A text that is wrongly accepted gives a marker equal to no
// expected message, so it shows up as an ordinary mismatch.
template <class T>
std::string error_of(std::string_view text) {
    auto r = from_json<T>(text);
    if (r) return "<no error>";
    return r.error().text();
}

struct ErrorCase {
    const char* what;
    std::string input;
    std::string message;
};

TEST(JsonReaderTest, RecordFailuresNameTheFieldAndPosition) {
    // The column is that of the last byte taken. In {"id":1.5} the number ends at column 9, and a
    // missing key is noticed at the closing brace. A list or map of the wrong type is reported
    // before its opening bracket is taken, which is why [1] given for a record yields column 0.
    const ErrorCase cases[] = {
        {"empty object names the first required key", "{}", "missing field `id` at line 1 column 2"},
        {"missing later key after earlier ones", R"({"id":1,"name":"n","enabled":true})",
         "missing field `at` at line 1 column 34"},
        {"missing key with blanks before the brace", "{\"id\":1 \n }", "missing field `name` at line 2 column 2"},
        {"duplicate known key", R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
        {"fraction for an integer", R"({"id":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
        {"exponent for an integer", R"({"id":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 9"},
        {"minus zero", R"({"id":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 8"},
        {"beyond i64", R"({"id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
        {"beyond u64 becomes a float", R"({"id":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 26"},
        {"string for an integer", R"({"id":"7"})", "invalid type: string \"7\", expected i64 at line 1 column 9"},
        {"null for a required integer", R"({"id":null})", "invalid type: null, expected i64 at line 1 column 10"},
        {"integer for a flag", R"({"id":1,"name":"x","enabled":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 30"},
        {"sequence for a text", R"({"id":1,"name":[1]})", "invalid type: sequence, expected a string at line 1 column 15"},
        {"map for a list", R"({"id":1,"name":"x","enabled":true,"paths":{}})",
         "invalid type: map, expected a sequence at line 1 column 42"},
        {"null for a list", R"({"id":1,"name":"x","enabled":true,"paths":null})",
         "invalid type: null, expected a sequence at line 1 column 46"},
        {"null for a nested record", R"({"inner":null})", "invalid type: null, expected struct Inner at line 1 column 13"},
        {"negative count", R"({"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
        {"weekday 256", R"({"inner":{"weekday":256}})", "invalid value: integer `256`, expected u8 at line 1 column 23"},
        {"capitalised variant", R"({"inner":{"color":"Red"}})",
         "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 23"},
        {"two-name variant", R"({"inner":{"depth":"deep"}})",
         "unknown variant `deep`, expected `quick` or `full` at line 1 column 24"},
        {"variant given as null", R"({"inner":{"color":null}})",
         "invalid type: null, expected variant identifier at line 1 column 22"},
        {"variant given as number", R"({"inner":{"color":1}})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 19"},
        {"variant given as boolean", R"({"inner":{"color":true}})",
         "invalid type: boolean `true`, expected variant identifier at line 1 column 22"},
        {"variant given as list", R"({"inner":{"color":[]}})",
         "invalid type: sequence, expected variant identifier at line 1 column 18"},
        {"bad date", R"({"at":"2024-13-01T00:00:00Z"})", "input is out of range at line 1 column 28"},
        {"date of the wrong type", R"({"at":5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 7"},
        {"record given as text", R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
        {"record given as array", "[1]", "invalid type: sequence, expected struct Outer at line 1 column 0"},
        {"error on a later line", "{\n  \"id\": true\n}", "invalid type: boolean `true`, expected i64 at line 2 column 12"},
    };
    // Reading stops at the first failure, so a row such as {"count":-1} can leave out the required
    // id: its absence would come up only at the closing brace. For integers, 9223372036854775808
    // is one above the i64 maximum but fits u64 and stays an integer, while 18446744073709551616
    // is one above the u64 maximum and becomes a double.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of<Outer>(c.input), c.message) << c.input;
    }
}

TEST(JsonReaderTest, MapsRefuseARepeatedKey) {
    using Map = std::map<std::string, std::string>;
    auto ok = from_json<Map>(R"({"3":"warning","12":"critical"})");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok, (Map{{"3", "warning"}, {"12", "critical"}}));
    auto twice = from_json<Map>(R"({"3":"warning","3":"critical"})");
    ASSERT_FALSE(twice);
    // The report stands on the colon after the repeated key, column 19. A record's duplicate is
    // reported one step earlier, on the closing quote of the key.
    EXPECT_EQ(twice.error().text(), "duplicate key `3` at line 1 column 19");
}

TEST(JsonReaderTest, SyntaxFailures) {
    // A text that ends too early gets an EOF message, while a wrong byte gets a message placed at
    // that byte. A minus as the last byte fails at column 6; with a brace after it, the brace at
    // column 7 is an invalid number.
    const ErrorCase cases[] = {
        {"empty text", "", "EOF while parsing a value at line 1 column 0"},
        {"only blanks", "  \n ", "EOF while parsing a value at line 2 column 1"},
        {"open object", "{", "EOF while parsing an object at line 1 column 1"},
        {"key without colon at end", R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"missing comma", R"({"a":1 "b":"x"})", "expected `,` or `}` at line 1 column 8"},
        {"trailing comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"comma first", "{,}", "key must be a string at line 1 column 2"},
        {"number key", "{1:2}", "key must be a string at line 1 column 2"},
        {"value missing", R"({"a":})", "expected value at line 1 column 6"},
        {"open string", R"({"b":"abc)", "EOF while parsing a string at line 1 column 9"},
        {"bad escape", R"({"b":"\x"})", "invalid escape at line 1 column 8"},
        {"bad hex escape", R"({"b":"\u12g4"})", "invalid escape at line 1 column 12"},
        {"short hex escape", R"({"b":"\u12)", "EOF while parsing a string at line 1 column 10"},
        {"lone trailing surrogate", R"({"b":"\ude00"})", "lone leading surrogate in hex escape at line 1 column 12"},
        {"leading surrogate alone", R"({"b":"\ud83dx"})", "unexpected end of hex escape at line 1 column 13"},
        {"leading surrogate then other escape", R"({"b":"\ud83d\n"})", "unexpected end of hex escape at line 1 column 14"},
        {"two leading surrogates", R"({"b":"\ud83d\ud83d"})", "lone leading surrogate in hex escape at line 1 column 18"},
        {"raw line break in string", "{\"b\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"invalid utf-8 in string", "{\"b\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
        {"truncated utf-8 in string", "{\"b\":\"\xc3\"}", "invalid unicode code point at line 1 column 8"},
        {"invalid utf-8 outside strings", "\xff", "expected value at line 1 column 1"},
        {"trailing characters", "{} x", "trailing characters at line 1 column 4"},
        {"second value", "{}{}", "trailing characters at line 1 column 3"},
        {"leading zero", R"({"a":01})", "invalid number at line 1 column 7"},
        {"bare minus", R"({"a":-})", "invalid number at line 1 column 7"},
        {"minus at end", R"({"a":-)", "EOF while parsing a value at line 1 column 6"},
        {"dot without digits", R"({"a":1.})", "invalid number at line 1 column 8"},
        {"dot at end", R"({"a":1.)", "EOF while parsing a value at line 1 column 7"},
        {"exponent without digits", R"({"a":1e})", "invalid number at line 1 column 8"},
        {"huge exponent", R"({"a":1e400})", "number out of range at line 1 column 10"},
        {"misspelt literal", R"({"a":nul})", "expected ident at line 1 column 9"},
        {"literal cut off", R"({"a":tr)", "EOF while parsing a value at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of<Loose>(c.input), c.message) << c.input;
    }
}

TEST(JsonReaderTest, SkippedValuesAreCheckedButNotKept) {
    // Skipped values give other messages than read ones for a trailing comma: the skipped list
    // says "expected value" and the skipped object "key must be a string", where a record being
    // read says "trailing comma".
    const ErrorCase cases[] = {
        {"bad literal inside", R"({"x":[1,tru]})", "expected ident at line 1 column 12"},
        {"trailing comma in skipped array", R"({"x":[1,]})", "expected value at line 1 column 9"},
        {"trailing comma in skipped object", R"({"x":{"y":1,}})", "key must be a string at line 1 column 13"},
        {"missing comma in skipped array", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {"open skipped array", R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        {"control character in skipped string", "{\"x\":\"\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of<Loose>(c.input), c.message) << c.input;
    }
    // Unknown keys of any shape, repeated, are read over.
    auto r = from_json<Loose>(R"({"x":{"y":[1,{"z":null}],"w":-1.5e3},"x":2,"b":"kept","x":[]})");
    ASSERT_TRUE(r) << r.error().text();
    // The unknown x stands before and after b, three times in all. Neither the repetition nor the
    // values' shapes disturb b, although a repeated known key is an error.
    EXPECT_EQ(r->b, "kept");
    EXPECT_FALSE(r->a);
}

// A depth of 2 gives [[]], so the depth is also the column of the innermost opening bracket.
std::string nested_arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(JsonReaderTest, NestingBudget) {
    // 127 levels are allowed. Reading stops at the bracket that would open level 128, so 128 and
    // 129 levels fail at the same column.
    EXPECT_TRUE(parse_value(nested_arrays(127)));
    EXPECT_EQ(parse_value(nested_arrays(128)).error().text(), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(parse_value(nested_arrays(129)).error().text(), "recursion limit exceeded at line 1 column 128");
    // Skipped values take levels too: the record itself is the first one.
    std::string skipped = R"({"x":)" + nested_arrays(126) + "}";
    // The record takes one level and the arrays 126, which makes exactly the 127 allowed.
    EXPECT_TRUE(from_json<Loose>(skipped));
    skipped = R"({"x":)" + nested_arrays(127) + "}";
    // The text before the arrays fills columns 1 to 5. Bracket 127 opens level 128, since the
    // record is level 1, and stands at column 5 + 127 = 132.
    EXPECT_EQ(from_json<Loose>(skipped).error().text(), "recursion limit exceeded at line 1 column 132");
    // Very deep input fails cleanly rather than exhausting the stack.
    std::string deep(100000, '[');
    EXPECT_FALSE(parse_value(deep));
    EXPECT_FALSE(from_json<Loose>(R"({"x":)" + deep));
}

TEST(JsonReaderTest, DefaultsAndAbsentValues) {
    auto r = from_json<Outer>(R"({"id":-4,"name":"n","enabled":true,"ns":null,"at":"2024-05-01T12:00:00.5+02:00"})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->id, -4);
    EXPECT_FALSE(r->ns);
    EXPECT_TRUE(r->paths.empty());
    // The 7 comes from Outer's table; the struct's own initialiser would give 0.
    EXPECT_EQ(r->count, 7u);
    // An absent nested record takes the record-level default, a present one its own key defaults.
    EXPECT_EQ(r->inner.weekday, 2);
    EXPECT_EQ(r->inner.color, Color::Blue);
    // 12:00 at an offset of two hours is 10:00 in UTC, and the half second is printed with three
    // digits.
    EXPECT_EQ(time::format_rfc3339_z(r->at), "2024-05-01T10:00:00.500Z");

    auto r2 = from_json<Outer>(R"({"inner":{},"id":1,"name":"n","enabled":false,"at":"2024-05-01T10:00:00Z"})");
    ASSERT_TRUE(r2) << r2.error().text();
    // An empty object counts as present, so Inner's table answers with weekday 1 and green, not
    // Outer's default record with 2 and blue.
    EXPECT_EQ(r2->inner.weekday, 1);
    EXPECT_EQ(r2->inner.color, Color::Green);
}

TEST(JsonReaderTest, AbsentKeysKeepTheStructDefaults) {
    auto r = from_json<Kept>(R"({"retries":5})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->retries, 5u);
    EXPECT_EQ(r->label, "none");
    // With the key inner absent, the whole record from Kept's initialiser stays, so weekday is 4
    // and not the 1 of Inner's table.
    EXPECT_EQ(r->inner.weekday, 4);
    EXPECT_EQ(r->inner.time, "06:00");
    EXPECT_EQ(r->inner.depth, Depth::Full);

    // A nested record that is given is read by its own table from its own struct's defaults,
    // whatever the enclosing record's initializer put there.
    auto r2 = from_json<Kept>(R"({"inner":{"color":"red"}})");
    ASSERT_TRUE(r2) << r2.error().text();
    // Only color was given. Weekday takes the 1 from Inner's table, while time and depth keep what
    // Inner's struct gives, unset and quick; nothing of 4, 06:00 and full is left.
    EXPECT_EQ(r2->inner.weekday, 1);
    EXPECT_FALSE(r2->inner.time);
    EXPECT_EQ(r2->inner.color, Color::Red);
    EXPECT_EQ(r2->inner.depth, Depth::Quick);
}

TEST(JsonReaderTest, StringsWithEscapes) {
    auto r = from_json<Loose>(R"({"b":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00 \u0041"})");
    ASSERT_TRUE(r) << r.error().text();
    // The two surrogates join into one character: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which
    // is the four bytes f0 9f 98 80. The slash loses its backslash.
    EXPECT_EQ(*r->b, "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80 A");
    // Raw UTF-8 passes unchanged; escaped keys match their plain form.
    auto r2 = from_json<Loose>("{\"\\u0062\":\"Gr\xc3\xbc\xc3\x9f\x65\"}");
    ASSERT_TRUE(r2) << r2.error().text();
    // The last letter is written as \x65 because a plain e after \x9f would be read as one more
    // hex digit of that escape.
    EXPECT_EQ(*r2->b, "Gr\xc3\xbc\xc3\x9f\x65");
}

TEST(JsonWriterTest, CompactFormFollowsTheTable) {
    Outer o;
    o.id = 5;
    o.name = "q\"\\\x01\x1f/\xc3\xa9";
    o.enabled = true;
    o.inner.weekday = 3;
    o.inner.time = "08:30";
    // Zero has to be written even though it looks like an empty value: left out, count would read
    // back as the table's default of 7.
    o.count = 0;
    o.at = *time::parse_rfc3339("2024-05-01T10:00:00.123456Z");
    // Three keys are missing on purpose: flagged is false, paths is empty and limit is unset, and
    // their write rules drop them. The unset ns still appears as null.
    EXPECT_EQ(to_json(o),
              R"({"id":5,"name":"q\"\\\u0001\u001f/)"
              "\xc3\xa9"
              R"(","enabled":true,"ns":null,"inner":{"weekday":3,"time":"08:30","color":"red","depth":"quick"},"count":0,"at":"2024-05-01T10:00:00.123456Z"})");
    o.flagged = true;
    o.paths = {"/a"};
    o.limit = 10;
    o.ns = "n";
    auto again = from_json<Outer>(to_json(o));
    ASSERT_TRUE(again) << again.error().text();
    // Comparing the two texts covers the written fields without an equality operator on Outer.
    EXPECT_EQ(to_json(*again), to_json(o));
    // The keys that were dropped before now appear, in the order of the table: ns comes before
    // limit, although it was assigned last.
    EXPECT_NE(to_json(o).find(R"("flagged":true,"paths":["/a"],"ns":"n","limit":10)"), std::string::npos);
}

// Callers that write a literal themselves ask needs_escape(); it must say yes for exactly the
// bytes the writer changes, wherever they stand.
TEST(JsonWriterTest, NeedsEscapeAgreesWithTheWriter) {
    // The counter is an int because an eight-bit one could not reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) {
        for (const std::string& s :
             {std::string(1, static_cast<char>(b)), "name " + std::string(1, static_cast<char>(b)) + " end"}) {
            std::string literal;
            escape_string(literal, s);
            // escape_string() adds the surrounding quotes as well, so a text it leaves alone
            // equals the input between two quotes. Any other result means a byte was changed, and
            // needs_escape() must then have said yes.
            EXPECT_EQ(needs_escape(s), literal != "\"" + s + "\"") << "byte " << b;
        }
    }
    EXPECT_FALSE(needs_escape(""));
}

TEST(JsonWriterTest, PrettyForm) {
    Value v = Value(Value::Object{});
    v.set("a", Value::from_int(1));
    v.set("b", Value(Value::Array{Value("x"), Value(Value::Object{})}));
    v.set("c", Value(Value::Object{}));
    v.set("d", Value(Value::Array{}));
    v.set("e", Value::from_double(0.5));
    // Each level is indented by two blanks, with one blank after a colon. Empty objects and lists
    // stay closed on their line, whether nested or not.
    EXPECT_EQ(to_json_pretty(v), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    {}\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": 0.5\n}");
    EXPECT_EQ(to_json(v), R"({"a":1,"b":["x",{}],"c":{},"d":[],"e":0.5})");
}

TEST(JsonValueTest, ReadsAnyShape) {
    auto v = parse_value(R"({"n":null,"t":true,"i":-3,"u":18446744073709551615,"f":2.5,"s":"x","a":[1,"2"],"o":{"k":1},"k2":1,"k2":2})");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_TRUE(v->get("n")->is_null());
    EXPECT_EQ(v->get("t")->as_bool(), true);
    EXPECT_EQ(v->get("i")->as_i64(), -3);
    // The accessors don't convert out of range. -3 has no unsigned form, the largest u64 has no
    // i64 form and 2.5 is no integer, so each of these comes back empty.
    EXPECT_FALSE(v->get("i")->as_u64());
    EXPECT_EQ(v->get("u")->as_u64(), UINT64_MAX);
    EXPECT_FALSE(v->get("u")->as_i64());
    EXPECT_EQ(v->get("f")->as_f64(), 2.5);
    EXPECT_FALSE(v->get("f")->as_i64());
    EXPECT_EQ(v->get("s")->as_str(), "x");
    EXPECT_EQ(v->get("a")->at(1)->as_str(), "2");
    EXPECT_EQ(v->get("o")->get("k")->as_i64(), 1);
    // A Value accepts a repeated key, unlike a map or a record's known key: the later value wins.
    EXPECT_EQ(v->get("k2")->as_i64(), 2);
    EXPECT_EQ(v->get("missing"), nullptr);
    // Asking a text for a member gives a null pointer, the same answer as for a key that is
    // absent.
    EXPECT_EQ(v->get("s")->get("x"), nullptr);
    // Keys come out in the order they were read, not sorted, and the repeated k2 is written once
    // with its last value.
    EXPECT_EQ(to_json(*v), R"({"n":null,"t":true,"i":-3,"u":18446744073709551615,"f":2.5,"s":"x","a":[1,"2"],"o":{"k":1},"k2":2})");
}

TEST(JsonFormatTest, DoublesUseTheShortestForm) {
    // The rows fix where the form changes: 1e-5 and 1e15 are still written out in digits, 1e-6 and
    // 1e16 use an exponent. A whole number written in digits keeps .0, which marks it as floating
    // point, and negative zero keeps its sign.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"}, {1.5, "1.5"}, {-2.25, "-2.25"}, {100.0, "100.0"}, {0.001, "0.001"}, {0.0001, "0.0001"},
        {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e17, "1.5e17"}, {1.5e300, "1.5e300"},
        {0.1, "0.1"}, {123456.789, "123456.789"}, {-0.0, "-0.0"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(format_double(v), text);
}

}  // namespace
}  // namespace corvanta::json
