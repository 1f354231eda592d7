// The desktop program's start-up decisions: the hand scan, the help text, the failure lines and
// the program file a restart starts.
#include "gui/app/app_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::app {
namespace {

namespace fs = std::filesystem;

// An argument counts only if it equals a flag as a whole.
TEST(HandScan, ExactMatchesOnly) {
    struct Case {
        std::vector<std::string> args;
        Flags expected;
    };
    // Joined short flags ("-dh"), a value after "=", and a different case are ignored without an
    // error, and a repeated flag has the same effect as one. In the case with all three flags the
    // expected value is positional and so follows the member order of Flags.
    const Case cases[] = {
        {{"corvanta"}, {}},
        {{"corvanta", "-d"}, {.debug = true}},
        {{"corvanta", "--debug"}, {.debug = true}},
        {{"corvanta", "-h"}, {.help = true}},
        {{"corvanta", "--help"}, {.help = true}},
        {{"corvanta", "--background"}, {.background = true}},
        {{"corvanta", "--help", "--debug", "--background"}, {true, true, true}},
        {{"corvanta", "--debug", "--debug", "-d"}, {.debug = true}},
        {{"corvanta", "-dh"}, {}},
        {{"corvanta", "--debug=1"}, {}},
        {{"corvanta", "--Help"}, {}},
        {{"corvanta", "--background=yes", "-x"}, {}},
        // The program name takes part in the scan too.
        {{"--help"}, {.help = true}},
    };
    for (const auto& c : cases) {
        // The joined arguments serve only as the label of a failing case.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(scan_arguments(c.args), c.expected);
    }
}

TEST(HelpText, IsExactlyTheFifteenLines) {
    // Untranslated (this test binds no catalogue): the English message ids.
    const std::vector<std::string> expected = {
        "Corvanta GUI",
        "",
        "Options:",
        "  --background    Tray mode without a window (autostart)",
        "  --debug, -d     Verbose logs on stderr (UI, D-Bus, service)",
        "  --help, -h      This help",
        "",
        "Examples:",
        "  CORVANTA_BACKTRACE=1 corvanta --debug",
        "  CORVANTA_LOG=corvanta=trace corvanta --debug",
        "",
        "Background service:",
        "  systemctl --user start corvanta-daemon.service",
        "  busctl --user call org.freedesktop.DBus /org/freedesktop/DBus \\",
        "    org.freedesktop.DBus NameHasOwner s ch.quillfern.corvanta.daemon",
    };
    // Compares the whole list, so blank lines, indentation and order count as well as the wording.
    EXPECT_EQ(help_lines(), expected);
}

TEST(HelpText, BusctlExampleIsValidSyntax) {
    // busctl reads the signature and the value as separate words; "s:name" would be refused.
    const auto lines = help_lines();
    // The busctl command runs over two lines, and its signature and value stand on the second.
    // That must stay the last line of the help, because back() is what gets checked.
    EXPECT_EQ(lines.back().find("s:"), std::string::npos);
    EXPECT_NE(lines.back().find(" s ch.quillfern.corvanta.daemon"), std::string::npos);
}

TEST(FailureLines, NameTheStatus) {
    EXPECT_EQ(application_failure_line(2), "corvanta: application exited with status 2 (GTK/GApplication failure)");
    EXPECT_EQ(application_failure_line(255),
              "corvanta: application exited with status 255 (GTK/GApplication failure)");
}

TEST(RestartExecutable, FollowsAnUpgradedProgramFile) {
    struct Case {
        const char* name;
        std::optional<std::string> link;
        std::vector<std::string> files;   // paths that exist as files
        std::optional<fs::path> on_path;  // what the PATH lookup finds
        std::optional<fs::path> expected;
        bool path_consulted;
    };
    // Linux adds " (deleted)" to a process's executable link once the file is unlinked, as happens
    // when a package replaces it. Only that ending is cut off; inside a folder name it is part of
    // the path. A plain link is taken without looking for the file. After the cut, the old path
    // wins if a file is there again, and PATH is tried only if not. A link that is missing or
    // empty gives no result, even with a program on PATH.
    const Case cases[] = {
        {"plain link", "/usr/bin/corvanta", {}, "/opt/bin/corvanta", fs::path("/usr/bin/corvanta"), false},
        {"replaced, new file present", "/usr/bin/corvanta (deleted)", {"/usr/bin/corvanta"}, "/opt/bin/corvanta",
         fs::path("/usr/bin/corvanta"), false},
        {"replaced, moved away", "/usr/bin/corvanta (deleted)", {}, "/opt/bin/corvanta", fs::path("/opt/bin/corvanta"),
         true},
        {"replaced, nowhere", "/usr/bin/corvanta (deleted)", {}, std::nullopt, std::nullopt, true},
        {"unreadable link", std::nullopt, {"/usr/bin/corvanta"}, "/opt/bin/corvanta", std::nullopt, false},
        {"empty link", std::string(), {}, "/opt/bin/corvanta", std::nullopt, false},
        {"suffix inside the name only", "/home/u/corvanta (deleted)/corvanta", {}, std::nullopt,
         fs::path("/home/u/corvanta (deleted)/corvanta"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool consulted = false;
        // Both lookups are passed in, so no real file system or PATH is touched. The second also
        // records that it was called, as a right result alone would not show that PATH was left
        // alone.
        auto result = executable_for_restart(
            c.link,
            [&](const fs::path& p) {
                for (const auto& f : c.files) {
                    if (p == f) return true;
                }
                return false;
            },
            [&] {
                consulted = true;
                return c.on_path;
            });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(consulted, c.path_consulted);
    }
}

}  // namespace
}  // namespace corvanta::app

namespace corvanta::app {
namespace {

TEST(RestartCommand, PassesTheArgumentsButTheProgramNameAndRenewsTheDisplay) {
    std::map<std::string, std::string> env = {{"DISPLAY", ":7"}, {"XAUTHORITY", "/run/user/1000/xauth"}};
    // Stands in for the real environment lookup and, like it, returns null for an unset name. It
    // captures the map by reference, so the erasures further down are seen by the second call.
    auto getenv = [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    auto cmd = restart_command("/usr/bin/corvanta", {"/old/corvanta", "--debug", "--background", "x y"}, getenv);
    EXPECT_EQ(cmd.program, std::filesystem::path("/usr/bin/corvanta"));
    // The first argument is the old program name and is dropped, or the new process would receive
    // it as an option. "x y" stays one argument and is not split at the space.
    EXPECT_EQ(cmd.args, (std::vector<std::string>{"--debug", "--background", "x y"}));
    EXPECT_EQ(cmd.env, (std::vector<std::pair<std::string, std::string>>{{"DISPLAY", ":7"},
                                                                          {"XAUTHORITY", "/run/user/1000/xauth"}}));
    // Unset variables must be left out of the list, not passed on as empty values.
    env.erase("XAUTHORITY");
    env.erase("DISPLAY");
    // An empty argument list has no program name to drop and must still give a command without
    // arguments.
    cmd = restart_command("/usr/bin/corvanta", {}, getenv);
    EXPECT_TRUE(cmd.args.empty());
    EXPECT_TRUE(cmd.env.empty());
}

}  // namespace
}  // namespace corvanta::app
