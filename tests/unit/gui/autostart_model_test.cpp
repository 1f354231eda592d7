/*
 * Checks the files that start the program and its daemon at login: systemd units, the D-Bus
 * activation file, desktop entries and the launch script. Most tests compare a generated text with
 * the exact expected one, since each format has its own rules for quoting a path. Others cover the
 * checks around those texts, such as which paths may be written and whether an existing entry is
 * current. The last test writes the launch script to a sandbox and runs it with sh against real
 * Unix sockets, to see which bus address it hands to the program.
 */
#include "gui/desktop/autostart_model.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/process.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::autostart {
namespace {

namespace fs = std::filesystem;

TEST(AutostartTexts, ServiceUnitWithAPlainPath) {
    // A path without special characters is written bare. The user's own bin folder goes at the end
    // of PATH, so the system folders are searched first.
    EXPECT_EQ(service_unit_text("/usr/bin/corvanta-daemon", "/home/ann/.local/bin"),
              "[Unit]\n"
              "Description=Corvanta background service\n"
              "After=dbus.service\n"
              "\n"
              "[Service]\n"
              "Type=dbus\n"
              "BusName=ch.quillfern.corvanta.daemon\n"
              "ExecStart=/usr/bin/corvanta-daemon\n"
              "Environment=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/snap/bin:"
              "/home/ann/.local/bin\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "\n"
              "[Install]\n"
              "WantedBy=default.target\n");
}

TEST(AutostartTexts, GuiUnitQuotesPathsWithSpacesQuotesAndPercent) {
    // In a unit file a space would end the value, so the path or the whole NAME=value pair is put
    // in double quotes and an inner quote becomes \". "%" starts a specifier in systemd, so
    // "corvanta%1" is written as "corvanta%%1". The unit starts the script and passes the real
    // program in CORVANTA_GUI.
    EXPECT_EQ(gui_unit_text("/home/a b/.local/libexec/corvanta-gui-launch.sh", "/opt/my \"app\"/corvanta%1",
                            "/home/a b/.local/bin"),
              "[Unit]\n"
              "Description=Corvanta tray and notifications\n"
              "After=graphical-session.target dbus.service\n"
              "PartOf=graphical-session.target\n"
              "Wants=corvanta-daemon.service\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/home/a b/.local/libexec/corvanta-gui-launch.sh\"\n"
              "Environment=\"CORVANTA_GUI=/opt/my \\\"app\\\"/corvanta%%1\"\n"
              "Environment=\"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/snap/bin:"
              "/home/a b/.local/bin\"\n"
              "PassEnvironment=WAYLAND_DISPLAY DISPLAY XAUTHORITY XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS\n"
              "Restart=on-failure\n"
              "RestartSec=15\n"
              "\n"
              "[Install]\n"
              "WantedBy=graphical-session.target\n");
}

TEST(AutostartTexts, ActivationFileQuotesAsAShellWord) {
    EXPECT_EQ(activation_file_text("/usr/bin/corvanta-daemon"),
              "[D-BUS Service]\nName=ch.quillfern.corvanta.daemon\nExec=/usr/bin/corvanta-daemon\n");
    // Single quotes can't hold an apostrophe, so the word is closed, an escaped apostrophe is
    // added and the word is opened again: ann's becomes ann'\''s.
    EXPECT_EQ(activation_file_text("/home/ann's files/bin/corvanta-daemon"),
              "[D-BUS Service]\nName=ch.quillfern.corvanta.daemon\nExec='/home/ann'\\''s files/bin/corvanta-daemon'\n");
}

TEST(AutostartTexts, NativeEntry) {
    // The keys after Exec and TryExec are the same in the three cases below, so only the lines
    // that depend on the path are spelled out each time.
    const std::string tail =
        "Icon=ch.quillfern.corvanta\n"
        "Terminal=false\n"
        "Categories=Utility;\n"
        "StartupNotify=false\n"
        "Hidden=false\n"
        "DBusActivatable=false\n"
        "X-GNOME-Autostart-enabled=true\n"
        "X-GNOME-Autostart-Delay=3\n"
        "X-GNOME-Autostart-systemd=corvanta-gui\n";
    const std::string head =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.1\n"
        "Name=Corvanta\n"
        "Comment=Corvanta tray and scheduled backups\n";
    EXPECT_EQ(native_entry_text("/usr/bin/corvanta"),
              head + "Exec=/usr/bin/corvanta --background\nTryExec=/usr/bin/corvanta\n" + tail);
    // Exec quoting ("$" and "\" escaped inside the quotes), "%%", then the string escaping of "\".
    EXPECT_EQ(native_entry_text("/home/a b/$x\\y%z/corvanta"),
              head + "Exec=\"/home/a b/\\\\$x\\\\\\\\y%%z/corvanta\" --background\n" +
                  "TryExec=/home/a b/$x\\\\y%z/corvanta\n" + tail);
    // Once the desktop unit is enabled, GNOME's session and systemd's autostart generator leave
    // the entry to the unit.
    EXPECT_EQ(native_entry_text("/usr/bin/corvanta", true),
              head + "Exec=/usr/bin/corvanta --background\nTryExec=/usr/bin/corvanta\n" + tail +
                  "X-GNOME-HiddenUnderSystemd=true\nX-systemd-skip=true\n");
}

TEST(AutostartTexts, FlatpakEntryPutsTheCommandBeforeTheAppId) {
    // flatpak hands everything after the app id to the program. --command therefore has to stand
    // before the id, and --background after it.
    EXPECT_EQ(flatpak_entry_text("ch.quillfern.corvanta"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.1\n"
              "Name=Corvanta\n"
              "Comment=Corvanta tray and scheduled backups\n"
              "Exec=/usr/bin/flatpak run --user --command=corvanta ch.quillfern.corvanta --background\n"
              "Icon=ch.quillfern.corvanta\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartTexts, FlatpakAppIdTable) {
    // An id that is absent, empty or not well formed is replaced by the program's own id. The id
    // goes unquoted into the Exec line, so one with spaces would add options to the flatpak call.
    struct Case {
        std::optional<std::string_view> id;
        std::string expected;
    } cases[] = {
        {std::nullopt, "ch.quillfern.corvanta"},
        {"", "ch.quillfern.corvanta"},
        {"org.example.Corvanta_Dev", "org.example.Corvanta_Dev"},
        {"bad id --command=sh", "ch.quillfern.corvanta"},
        {"\xff\xfe", "ch.quillfern.corvanta"},
    };
    for (const auto& c : cases) EXPECT_EQ(flatpak_app_id(c.id), c.expected);
}

TEST(AutostartTexts, PathsWithControlCharactersAreRefused) {
    // Spaces, "%", "$" and letters outside ASCII are allowed, since they can be quoted or written
    // as they are. Control characters, DEL (0x7f) included, are refused: these files are read line
    // by line, and a newline in a path would begin a new key.
    EXPECT_TRUE(path_is_writable("/home/a b/ünï%$/corvanta"));
    EXPECT_FALSE(path_is_writable("/home/a\nExec=/bin/evil"));
    EXPECT_FALSE(path_is_writable(std::string("/home/a\tb")));
    EXPECT_FALSE(path_is_writable(std::string("/x\x7f")));
}

TEST(AutostartTexts, EntryChecks) {
    // An entry is current if it starts the program with --background and has no
    // X-GNOME-Autostart-Phase key; either condition alone is not enough.
    EXPECT_TRUE(entry_text_is_current("Exec=corvanta --background\n"));
    EXPECT_FALSE(entry_text_is_current("Exec=corvanta\n"));
    EXPECT_FALSE(entry_text_is_current("Exec=corvanta --background\nX-GNOME-Autostart-Phase=Applications\n"));
    EXPECT_TRUE(entry_text_hides_under_systemd(native_entry_text("/usr/bin/corvanta", true)));
    EXPECT_FALSE(entry_text_hides_under_systemd(native_entry_text("/usr/bin/corvanta")));
    EXPECT_FALSE(entry_text_hides_under_systemd(flatpak_entry_text("ch.quillfern.corvanta")));
}

TEST(AutostartTexts, SystemctlFailureTexts) {
    // The error output is trimmed first, so output of blanks only counts as none and the exit code
    // is reported in its place.
    EXPECT_EQ(systemctl_failure_text("  Unit not found.\n", 1), "systemctl failed: Unit not found.");
    EXPECT_EQ(systemctl_failure_text("", 1), "systemctl failed: exit code 1");
    EXPECT_EQ(systemctl_failure_text(" \n", -1), "systemctl failed: exit code -1");
}

TEST(AutostartTexts, LaunchScriptStartsAndEndsAsWritten) {
    const std::string_view script = launch_script_text();
    EXPECT_TRUE(script.starts_with("#!/bin/sh\n# Starts Corvanta tray/GUI"));
    EXPECT_TRUE(script.ends_with("exec \"${GUI_BIN}\" --background \"$@\"\n"));
    EXPECT_NE(script.find(kLaunchMarker), std::string_view::npos);
}

// A listening Unix socket at `path` (what a bus socket looks like to the script's test); closed
// when the test ends.
class ListeningSocket {
public:
    // A constructor can't use the ASSERT macros, which return from the function, so the outcome is
    // kept in ok_ for the test to check.
    explicit ListeningSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; as the struct starts out zeroed, the
        // path always ends in a null byte.
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // The steps must run in this order, and the first failure stops the rest, so ok_ is true
        // only for a socket that is really listening.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(fd_, 1) == 0;
    }
    ~ListeningSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns the descriptor; a copy would close the same number a second time.
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

class LaunchScript : public testing::SandboxTest {};

// The script run for real with a stand-in program that prints the bus address it was given: a
// usable address from the session is taken as it is (no wait for the runtime folder's socket,
// which none of these cases has unless it says so); without one the runtime folder's bus is used.
TEST_F(LaunchScript, TakesAUsableSessionBusAddress) {
    const fs::path script =
        testing::Sandbox::write_file(sandbox().root() / "launch.sh", std::string(launch_script_text()));
    // Prints the bus address it received and then its arguments, so one line of output shows both
    // what the script chose and what it passed on.
    const fs::path program = testing::Sandbox::write_file(sandbox().root() / "program",
                                                          "#!/bin/sh\necho \"$DBUS_SESSION_BUS_ADDRESS $*\"\n");
    // The script ends by running the program with exec, which needs the execute permission.
    fs::permissions(program, fs::perms::owner_all);
    const fs::path session_bus = sandbox().root() / "session-bus";
    ListeningSocket session(session_bus);
    ASSERT_TRUE(session.ok());
    // One runtime folder has no "bus" socket and the other has one, so the printed address shows
    // whether the script fell back to the folder.
    const fs::path runtime = sandbox().root() / "runtime";
    const fs::path runtime_with_bus = sandbox().root() / "runtime-bus";
    fs::create_directories(runtime);
    fs::create_directories(runtime_with_bus);
    ListeningSocket user_bus(runtime_with_bus / "bus");
    ASSERT_TRUE(user_bus.ok());

    struct Case {
        const char* name;
        std::optional<std::string> address;
        fs::path runtime;
        std::string printed;
    };
    // The ",guid=" part is there because an address may carry more keys after the path. The script
    // has to find the socket without them and still pass the address on unchanged.
    const std::string given = "unix:path=" + session_bus.string() + ",guid=0123";
    const Case cases[] = {
        {"a socket path that exists", given, runtime, given},
        {"an abstract socket", std::string("unix:abstract=/tmp/dbus-x"), runtime, "unix:abstract=/tmp/dbus-x"},
        {"no runtime folder at all", given, sandbox().root() / "missing", given},
        {"no address", std::nullopt, runtime_with_bus, "unix:path=" + (runtime_with_bus / "bus").string()},
        {"a socket path that is gone", "unix:path=" + (runtime / "gone").string(), runtime_with_bus,
         "unix:path=" + (runtime_with_bus / "bus").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // --extra is an argument of the script itself and should come out after --background,
        // where the script puts "$@".
        process::Command cmd("sh", {script.string(), "--extra"});
        cmd.env = {{"CORVANTA_GUI", program.string()},
                   {"XDG_RUNTIME_DIR", c.runtime.string()},
                   {"DISPLAY", ":9"},
                   {"DBUS_SESSION_BUS_ADDRESS", c.address}};
        const auto out = process::run(cmd);
        // The run's result must be checked before it is read below, as it holds an error and no
        // output if sh could not be run.
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_TRUE(out->success()) << out->stderr_text;
        EXPECT_EQ(out->stdout_text, c.printed + " --background --extra\n");
    }
}

}  // namespace
}  // namespace corvanta::autostart
