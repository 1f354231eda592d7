// Start at login against a sandboxed home and configuration folder, the real service on a private
// bus and the systemctl stand-in (it logs its arguments; the real one is never run).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/paths.hpp"
#include "core/store/app_settings.hpp"
#include "gui/desktop/autostart.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        sandbox().env().unset("CORVANTA_FAKE_SYSTEMCTL_EXIT");
        sandbox().env().unset("CORVANTA_FAKE_SYSTEMCTL_STDERR");
        // The programs the files name: found in the sandbox, never the machine's.
        daemon_program_ = Sandbox::write_file(sandbox().home() / ".local/bin/corvanta-daemon", "#!/bin/sh\n");
        gui_program_ = sandbox().add_script("corvanta", "exit 0\n");
    }
    std::vector<std::string> systemctl_calls() const {
        if (!fs::exists(fake_log_dir() / "systemctl.log")) return {};
        return lines_of(read_file(fake_log_dir() / "systemctl.log"));
    }
    fs::path entry() { return sandbox().config_home() / "autostart/ch.quillfern.corvanta.desktop"; }
    fs::path units() { return sandbox().config_home() / "systemd/user"; }
    fs::path activation() {
        return sandbox().home() / ".local/share/dbus-1/services/ch.quillfern.corvanta.daemon.service";
    }
    fs::path script() { return sandbox().home() / ".local/libexec/corvanta-gui-launch.sh"; }
    bool gui_found_in_sandbox() const { return autostart::resolve_gui_binary() == gui_program_; }

    fs::path daemon_program_, gui_program_;
};

TEST_F(AutostartTest, OnWritesEveryFileAndEnablesTheUnitsThenOffRemovesThem) {
    if (fs::exists("/usr/libexec/corvanta-gui-launch.sh")) GTEST_SKIP() << "a packaged launch script is installed";
    auto failed = autostart::set_start_at_login(true);
    ASSERT_FALSE(failed.has_value()) << *failed;

    EXPECT_TRUE(app_settings::load_app_settings_for_query().start_at_login);
    EXPECT_EQ(read_file(script()), std::string(autostart::launch_script_text()));
    EXPECT_EQ(fs::status(script()).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    const std::string bin = (sandbox().home() / ".local/bin").string();
    EXPECT_EQ(read_file(units() / "corvanta-daemon.service"),
              autostart::service_unit_text(daemon_program_.string(), bin));
    if (gui_found_in_sandbox()) {
        EXPECT_EQ(read_file(units() / "corvanta-gui.service"),
                  autostart::gui_unit_text(script().string(), gui_program_.string(), bin));
        // The unit is enabled: the entry steps aside for it in sessions run by systemd.
        EXPECT_EQ(read_file(entry()), autostart::native_entry_text(gui_program_.string(), true));
    }
    EXPECT_EQ(read_file(activation()), autostart::activation_file_text(daemon_program_.string()));
    // The service is on the bus already: enabled without --now; the desktop unit never started.
    EXPECT_EQ(systemctl_calls(),
              (std::vector<std::string>{"--user daemon-reload", "--user enable corvanta-daemon.service",
                                        "--user enable corvanta-gui.service"}));
    EXPECT_TRUE(autostart::autostart_desktop_is_valid());
    EXPECT_TRUE(autostart::entry_steps_aside());
    EXPECT_TRUE(autostart::start_at_login_active());

    fs::remove(fake_log_dir() / "systemctl.log");
    failed = autostart::set_start_at_login(false);
    ASSERT_FALSE(failed.has_value()) << *failed;
    EXPECT_FALSE(app_settings::load_app_settings_for_query().start_at_login);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(fs::exists(units() / "corvanta-daemon.service"));
    EXPECT_FALSE(fs::exists(units() / "corvanta-gui.service"));
    EXPECT_FALSE(fs::exists(activation()));
    EXPECT_TRUE(fs::exists(script()));  // the launch script stays
    EXPECT_EQ(systemctl_calls(), (std::vector<std::string>{"--user disable corvanta-daemon.service",
                                                           "--user disable corvanta-gui.service"}));
    EXPECT_FALSE(autostart::start_at_login_active());
}

TEST_F(AutostartTest, AFailingSystemctlIsReportedAndTheSettingStaysOff) {
    sandbox().env().set("CORVANTA_FAKE_SYSTEMCTL_EXIT", "1");
    auto failed = autostart::set_start_at_login(true);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, "systemctl failed: exit code 1");
    EXPECT_FALSE(app_settings::load_app_settings_for_query().start_at_login);
    // Without an enabled unit the entry is the only way in: it does not step aside.
    EXPECT_FALSE(autostart::entry_steps_aside());

    sandbox().env().set("CORVANTA_FAKE_SYSTEMCTL_STDERR", "Failed to connect to bus");
    EXPECT_EQ(autostart::set_start_at_login(true).value_or(""), "systemctl failed: Failed to connect to bus");
}

TEST_F(AutostartTest, WithoutHomeNothingIsWritten) {
    sandbox().env().unset("HOME");
    auto failed = autostart::set_start_at_login(true);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, "Start at login needs the HOME variable set to your home folder, and it is not set.");
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(systemctl_calls().empty());
    EXPECT_FALSE(app_settings::load_app_settings_for_query().start_at_login);
}

TEST_F(AutostartTest, WithoutTheServiceProgramNothingIsWritten) {
    fs::remove(daemon_program_);
    if (paths::find_executable("corvanta-daemon")) GTEST_SKIP() << "corvanta-daemon is installed here";
    auto failed = autostart::set_start_at_login(true);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, "corvanta-daemon was not found. Install it to ~/.local/bin or /usr/bin first.");
    EXPECT_FALSE(fs::exists(units() / "corvanta-daemon.service"));
    EXPECT_FALSE(app_settings::load_app_settings_for_query().start_at_login);
}

TEST_F(AutostartTest, StartUpRepairRewritesALinkedOrOutdatedEntry) {
    ASSERT_FALSE(autostart::set_start_at_login(true).has_value());
    // An entry without background mode, then one that is a symbolic link: each is rewritten.
    Sandbox::write_file(entry(), "[Desktop Entry]\nExec=corvanta\n");
    EXPECT_FALSE(autostart::autostart_desktop_is_valid());
    autostart::ensure_autostart_from_settings();
    EXPECT_TRUE(autostart::autostart_desktop_is_valid());

    const fs::path target = sandbox().root() / "elsewhere.desktop";
    Sandbox::write_file(target, "Exec=corvanta --background\n");
    fs::remove(entry());
    fs::create_symlink(target, entry());
    EXPECT_FALSE(autostart::autostart_desktop_is_valid());
    autostart::ensure_autostart_from_settings();
    EXPECT_FALSE(fs::is_symlink(entry()));
    EXPECT_TRUE(autostart::autostart_desktop_is_valid());
    EXPECT_EQ(read_file(target), "Exec=corvanta --background\n");  // the link's target is left alone

    // An entry of an earlier release, which did not step aside for the unit, is rewritten too.
    Sandbox::write_file(entry(), autostart::native_entry_text(autostart::resolve_gui_binary().string()));
    EXPECT_TRUE(autostart::autostart_desktop_is_valid());
    EXPECT_FALSE(autostart::entry_steps_aside());
    autostart::ensure_autostart_from_settings();
    EXPECT_TRUE(autostart::entry_steps_aside());
}

}  // namespace
}  // namespace corvanta::testing
