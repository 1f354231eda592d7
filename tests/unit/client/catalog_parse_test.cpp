// Reading catalog dumps: the line grammar, folders added for ancestors, and joining the two streams.
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/client/restore/catalog/catalog.hpp"

namespace corvanta::restore {
namespace {

using catalog::parse_catalog_dump;

std::vector<std::string> plain_names(const std::vector<CatalogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

std::vector<CatalogLine> parse(std::string_view text, std::string_view fallback = "fb.pxar") {
    return parse_catalog_dump(text, fallback).lines();
}

// Debug events of the catalog reader while alive.
class DebugEvents {
public:
    DebugEvents() { log::init(log::Filter::parse("corvanta=debug"), log::Output::CaptureOnly); }
    ~DebugEvents() { log::init(log::Filter::parse("warn"), log::Output::Stdout); }
    DebugEvents(const DebugEvents&) = delete;
    DebugEvents& operator=(const DebugEvents&) = delete;
    log::CaptureSink sink;
};

TEST(CatalogGrammar, OneLine) {
    struct Case {
        const char* line;
        std::vector<CatalogLine> lines;
    };
    const std::vector<Case> cases = {
        {R"(d "./root.pxar.didx/etc")", {{"root.pxar", "etc", true}}},
        {R"(f "./root.pxar.didx/etc/hosts")", {{"root.pxar", "etc", true}, {"root.pxar", "etc/hosts", false}}},
        // An archive's own entry, at the dump's root, is no line (see TheRootLinesAreTheArchives).
        {R"(d "./root.pxar.didx")", {}},
        {R"(d "./root.pxar.didx/other.pxar.didx")", {{"root.pxar", "other.pxar.didx", true}}},
        {R"(INFO: f 'home/a b.txt')", {{"fb.pxar", "home", true}, {"fb.pxar", "home/a b.txt", false}}},
        {R"(INFO: f home/a b.txt)", {{"fb.pxar", "home", true}, {"fb.pxar", "home/a", false}}},
        {R"(WARN: ERROR F ./x)", {{"fb.pxar", "x", false}}},
        {R"(l "./root.pxar.didx/bin" )", {{"root.pxar", "bin", false}}},
        {R"(L x)", {{"fb.pxar", "x", false}}},
        {R"(- x)", {{"fb.pxar", "x", false}}},
        {R"(D x)", {{"fb.pxar", "x", true}}},
        {"dx", {{"fb.pxar", "x", true}}},
        // Hard links, devices, FIFOs and sockets are entries that are not folders.
        {R"(h "./root.pxar.didx/etc/hostlink")", {{"root.pxar", "etc", true}, {"root.pxar", "etc/hostlink", false}}},
        {R"(b "./root.pxar.didx/dev/sda")", {{"root.pxar", "dev", true}, {"root.pxar", "dev/sda", false}}},
        {R"(c "./root.pxar.didx/dev/null")", {{"root.pxar", "dev", true}, {"root.pxar", "dev/null", false}}},
        {R"(p "./root.pxar.didx/fifo")", {{"root.pxar", "fifo", false}}},
        {R"(s "./root.pxar.didx/sock")", {{"root.pxar", "sock", false}}},
        {R"(2024-05-01 10:00:00 s "./root.pxar.didx/sock")", {{"root.pxar", "sock", false}}},
        // ... but only with a blank after the letter, unlike d, f and l.
        {"hx", {}},
        {"syncing done", {}},
        // What the client prints after a file's path is not part of it.
        {R"(f "./root.pxar.didx/etc/hosts" 220 2024-05-01T10:00:00Z)",
         {{"root.pxar", "etc", true}, {"root.pxar", "etc/hosts", false}}},
        {R"(f ./usr.pxar.didx/bin/[ size=55720 mtime=2025-06-04T15:14:05Z)",
         {{"usr.pxar", "bin", true}, {"usr.pxar", "bin/[", false}}},
        // Text before the entry: it starts at the first type marker that stands before any quote.
        {R"(2024-05-01 10:00:00 d "./root.pxar.didx/etc")", {{"root.pxar", "etc", true}}},
        {R"(catalog: l "./root.pxar.didx/a f b")", {{"root.pxar", "a f b", false}}},
        // A line that starts with its type keeps its path whole, marker-like text and all.
        {R"(f "./root.pxar.didx/docs/Plan f 2024.pdf")",
         {{"root.pxar", "docs", true}, {"root.pxar", "docs/Plan f 2024.pdf", false}}},
        {R"(d "./root.pxar.didx/x d y")", {{"root.pxar", "x d y", true}}},
        // Escapes inside quotes are undone; the quote they protect does not end the path.
        {R"(f "./root.pxar.didx/say \"hi\" \\ now")", {{"root.pxar", "say \"hi\" \\ now", false}}},
        {R"(f "./root.pxar.didx/tab\there\u{e9}\x41")",
         {{"root.pxar",
           "tab\there\xC3\xA9"
           "A",
           false}}},
        {R"(f 'it\'s')", {{"fb.pxar", "it's", false}}},
        {R"(f "./root.pxar.didx/odd\q")", {{"root.pxar", "odd\\q", false}}},
        // Quoted paths are exact at their ends too.
        {R"(f "./root.pxar.didx/notes' ")", {{"root.pxar", "notes' ", false}}},
        {R"(f ./x.pxar.didx/'quoted')", {{"x.pxar", "'quoted", false}}},
        {R"(f 'x.pxar.didx/a''b)", {{"x.pxar", "a", false}}},
        {R"(f "/abs//path/")", {{"fb.pxar", "abs", true}, {"fb.pxar", "abs/", true}, {"fb.pxar", "abs//path", false}}},
        // Lines without a usable archive or path are dropped.
        {R"(d "./.didx/x")", {}},
        {R"(d "./root.pxar.didx/")", {}},
        {R"(d "/")", {}},
        // Rejected lines.
        {R"(x "./root.pxar.didx/etc")", {}},
        {"d", {}},
        {"d   ", {}},
        {R"(f "./root.pxar.didx/etc)", {}},
        {R"(f "")", {}},
        {R"(junk "a d b")", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.line), c.lines) << c.line;
    EXPECT_EQ(parse("f x", ""), (std::vector<CatalogLine>{{"root.pxar", "x", false}}));
}

TEST(CatalogGrammar, WholeDumps) {
    // Folder wins over file; CRLF line ends; duplicates merge; lines from several archives sort.
    const auto lines = parse(
        "f \"./root.pxar.didx/a\"\r\nd \"./root.pxar.didx/a\"\r\n\r\n"
        "f \"./etc.pxar.didx/hosts\"\nf \"./root.pxar.didx/a\"\n");
    EXPECT_EQ(lines, (std::vector<CatalogLine>{{"etc.pxar", "hosts", false}, {"root.pxar", "a", true}}));

    const auto tree =
        parse_catalog_dump("f \"./r.pxar.didx/a/b/c.txt\"\nf \"./r.pxar.didx/a-b\"\nd \"./r.pxar.didx/a\"", "");
    EXPECT_EQ(
        tree.lines(),
        (std::vector<CatalogLine>{
            {"r.pxar", "a", true}, {"r.pxar", "a-b", false}, {"r.pxar", "a/b", true}, {"r.pxar", "a/b/c.txt", false}}));
    EXPECT_EQ(tree.archives(), std::vector<std::string>{"r.pxar"});
}

// A folder "{archive}.didx" at the dump's root is that archive's own entry: it names the archive,
// also one without files, and is no file or folder of any archive. Every line below an archive is
// the user's, whatever its name: a folder "other.pxar.didx" of the user's, empty or not, is listed.
TEST(CatalogGrammar, TheRootLinesAreTheArchives) {
    struct Case {
        const char* what;
        const char* dump;
        std::vector<std::string> archives;
        std::vector<CatalogLine> lines;
    };
    const Case cases[] = {
        {"an archive with a file",
         "d \"./docs.pxar.didx\"\nf \"./docs.pxar.didx/a.txt\"\n",
         {"docs.pxar"},
         {{"docs.pxar", "a.txt", false}}},
        {"an archive without files", "d \"./docs.pxar.didx\"\nd \"./etc.pxar.didx/\"\n", {"docs.pxar", "etc.pxar"}, {}},
        {"a user's empty folder named like an archive's entry",
         "d \"./docs.pxar.didx\"\nd \"./docs.pxar.didx/other.pxar.didx\"\n",
         {"docs.pxar"},
         {{"docs.pxar", "other.pxar.didx", true}}},
        {"a user's empty folder of its own archive's entry name",
         "d \"./docs.pxar.didx\"\nd \"./docs.pxar.didx/docs.pxar.didx\"\n",
         {"docs.pxar"},
         {{"docs.pxar", "docs.pxar.didx", true}}},
        {"a user's folder of another listed archive's entry name",
         "d \"./docs.pxar.didx\"\nd \"./etc.pxar.didx\"\nd \"./docs.pxar.didx/etc.pxar.didx\"\n",
         {"docs.pxar", "etc.pxar"},
         {{"docs.pxar", "etc.pxar.didx", true}}},
        {"deeper down",
         "d \"./docs.pxar.didx\"\nd \"./docs.pxar.didx/a/b.pxar.didx\"\n",
         {"docs.pxar"},
         {{"docs.pxar", "a", true}, {"docs.pxar", "a/b.pxar.didx", true}}},
        // A file at the root is no archive's entry: the lines without an archive are the fallback's.
        {"a file at the root", "f \"./disk.didx\"\n", {"fb.pxar"}, {{"fb.pxar", "disk.didx", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Catalog parsed = parse_catalog_dump(c.dump, "fb.pxar");
        EXPECT_EQ(parsed.archives(), c.archives);
        EXPECT_EQ(parsed.lines(), c.lines);
    }
    const Catalog user = parse_catalog_dump("d \"./docs.pxar.didx\"\nd \"./docs.pxar.didx/other.pxar.didx\"\n", "");
    EXPECT_EQ(plain_names(catalog::list_children(user, "", "docs.pxar")), std::vector<std::string>{"other.pxar.didx"});
    EXPECT_TRUE(catalog::has_entries(user));
}

// A dump line for `path` of `archive`: folders are the paths that another path lies below.
std::string dump_line(std::string_view archive, const std::string& path, const std::vector<std::string>& all) {
    const bool dir =
        std::any_of(all.begin(), all.end(), [&](const std::string& p) { return p.starts_with(path + "/"); });
    return std::string(dir ? "d" : "f") + " \"./" + std::string(archive) + ".didx/" + path + "\"\n";
}

// The order the client lists a catalog in: each folder's names in byte order, a folder followed by
// what it holds (so "a/b" before "a-b", unlike byte order of the whole paths).
bool client_less(const std::string& a, const std::string& b) {
    std::string x = a;
    std::string y = b;
    std::replace(x.begin(), x.end(), '/', '\x01');
    std::replace(y.begin(), y.end(), '/', '\x01');
    return x < y;
}

// Two archives' dumps (each its own entry first, then its lines in `order`) one after the other.
std::string dump_in_order(std::vector<std::string> root, std::vector<std::string> etc,
                          const std::function<void(std::vector<std::string>&)>& order) {
    std::string text;
    for (auto [archive, paths] : {std::pair{"root.pxar", root}, std::pair{"etc.pxar", etc}}) {
        const std::vector<std::string> all = paths;
        order(paths);
        text += "d \"./" + std::string(archive) + ".didx\"\n";
        for (const auto& p : paths) text += dump_line(archive, p, all);
    }
    return text;
}

TEST(CatalogGrammar, TheSameCatalogInWhateverOrderTheDumpComes) {
    // Names continuing with bytes below '/' beside folders of the same start, mixed case and
    // non-ASCII names, files whose folders have no line of their own, and a folder large enough
    // that putting its lines in order moves many of them.
    std::vector<std::string> root = {"a",         "a/b",   "a/b/c.txt", "a-b",     "a-b/x",    "a.txt", "a0",
                                     "B",         "b",     "b/Zeta",    "b/alpha", "b/Éclair", "b/été", "b/Beta",
                                     "c/d/e.txt", "c.d/f", "big",       "big.tar", "z"};
    for (int i = 0; i < 300; ++i) root.push_back("big/file " + std::to_string(i));
    for (int i = 0; i < 20; ++i) root.push_back("big-" + std::to_string(i));
    const std::vector<std::string> etc = {"hosts", "ssh", "ssh/sshd_config", "ssh.bak", "ssh-keys"};

    struct Case {
        std::string name;
        std::function<void(std::vector<std::string>&)> order;
    };
    const std::vector<Case> cases = {
        {"the client's order", [](auto& v) { std::sort(v.begin(), v.end(), client_less); }},
        {"byte order", [](auto& v) { std::sort(v.begin(), v.end()); }},
        {"reversed", [](auto& v) { std::sort(v.rbegin(), v.rend()); }},
        {"shuffled", [](auto& v) { std::shuffle(v.begin(), v.end(), std::mt19937(52)); }},
    };
    std::vector<CatalogLine> expected;
    for (const auto& p : root) expected.push_back({"root.pxar", p, false});
    for (const auto& p : etc) expected.push_back({"etc.pxar", p, false});
    expected.push_back({"root.pxar", "c", true});
    expected.push_back({"root.pxar", "c/d", true});
    expected.push_back({"root.pxar", "c.d", true});
    // The archives' own entries name the archives and are no lines.
    for (auto& l : expected) {
        const auto& all = l.archive == "etc.pxar" ? etc : root;
        l.is_dir = l.is_dir || std::any_of(all.begin(), all.end(),
                                           [&](const std::string& p) { return p.starts_with(l.path + "/"); });
    }
    std::sort(expected.begin(), expected.end(),
              [](const auto& x, const auto& y) { return std::tie(x.archive, x.path) < std::tie(y.archive, y.path); });

    for (const auto& c : cases) {
        const Catalog cat = parse_catalog_dump(dump_in_order(root, etc, c.order), "root.pxar");
        EXPECT_EQ(cat.lines(), expected) << c.name;
        EXPECT_EQ(cat.archives(), (std::vector<std::string>{"etc.pxar", "root.pxar"})) << c.name;
        EXPECT_EQ(
            plain_names(catalog::list_children(cat, "", "root.pxar")),
            (std::vector<std::string>{"a",      "a-b",    "b",      "big",    "c",      "c.d",     "a.txt",  "a0",
                                      "B",      "big-0",  "big-1",  "big-10", "big-11", "big-12",  "big-13", "big-14",
                                      "big-15", "big-16", "big-17", "big-18", "big-19", "big-2",   "big-3",  "big-4",
                                      "big-5",  "big-6",  "big-7",  "big-8",  "big-9",  "big.tar", "z"}))
            << c.name;
        EXPECT_EQ(plain_names(catalog::list_children(cat, "b", "root.pxar")),
                  (std::vector<std::string>{"alpha", "Beta", "Zeta", "Éclair", "été"}))
            << c.name;
        EXPECT_EQ(catalog::list_children(cat, "big", "root.pxar").size(), 300U) << c.name;
        EXPECT_EQ(plain_names(catalog::list_children(cat, "", "etc.pxar")),
                  (std::vector<std::string>{"ssh", "hosts", "ssh-keys", "ssh.bak"}))
            << c.name;
    }
}

TEST(CatalogGrammar, CountsRejectedLinesInItsDebugEvent) {
    DebugEvents events;
    (void)parse_catalog_dump("x foo\nd\n\n   \nd \"./.didx/x\"\nf \"./r.pxar.didx/a\"\n", "fb.pxar");
    EXPECT_TRUE(
        events.sink.contains("parsed catalog dump fallback_archive=fb.pxar entries=1 unparsed_lines=2 archives=r.pxar"))
        << (events.sink.lines().empty() ? "" : events.sink.lines().back());
}

TEST(CatalogOutput, JoiningTheTwoStreams) {
    EXPECT_EQ(combine_catalog_output("a", "b"), "a\nb");
    EXPECT_EQ(combine_catalog_output("a\n", "b\n"), "a\nb\n");
    EXPECT_EQ(combine_catalog_output("  \n", " b"), " b");
    EXPECT_EQ(combine_catalog_output(" a ", "\t"), " a \n");
    EXPECT_EQ(combine_catalog_output("", ""), "");
}

}  // namespace
}  // namespace corvanta::restore
