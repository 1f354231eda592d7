#include "core/jobs/reset.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/undeletable.hpp"

namespace corvanta::reset {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::Sandbox;
using corvanta::testing::SandboxTest;
using corvanta::testing::UndeletableGuard;

// Uses symlink_status so that a link to an empty folder does not pass: the reset has to leave a
// real directory.
bool is_empty_dir(const fs::path& p) { return fs::is_directory(fs::symlink_status(p)) && fs::is_empty(p); }

// Does not follow links, so a dangling link still counts as present. Plain fs::exists would report
// it as gone.
bool exists_at_all(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// The full expected log, daemon before GUI. Comparing the whole list also catches an extra,
// missing or reordered call.
const std::vector<std::string> kDisableCalls = {"--user disable corvanta-daemon.service",
                                                "--user disable corvanta-gui.service"};

// Gives each test its own log folder and an empty catalog cache. The cache is reached through free
// functions and outlives a single test, so it is cleared on both sides.
class ResetTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // The log lies outside the two folders being wiped, so it can still be read after the
        // reset.
        log_dir_ = sandbox().root() / "fake-log";
        sandbox().env().set("CORVANTA_FAKE_LOG_DIR", log_dir_.string());
        // Settings for the fake's exit status and message would otherwise carry over from the
        // surrounding environment and make it fail in tests that expect a normal run.
        sandbox().env().unset("CORVANTA_FAKE_SYSTEMCTL_EXIT");
        sandbox().env().unset("CORVANTA_FAKE_SYSTEMCTL_STDERR");
        restore::clear_all_catalog_cache();
    }
    void TearDown() override {
        restore::clear_all_catalog_cache();
        SandboxTest::TearDown();
    }

    fs::path data() { return sandbox().data_home() / "corvanta"; }
    fs::path config() { return sandbox().config_home() / "corvanta"; }

    // The six desktop-integration files, spelled out from the sandbox's folders.
    std::vector<fs::path> integration_files() {
        // The order is part of the contract, as other tests pick files by index: 0 to 2 are the
        // current files, 3 and 4 the legacy ones inside the application's own configuration
        // folder, 5 the D-Bus activation file. The paths are written out instead of taken from the
        // code under test, so a wrong path there cannot confirm itself.
        return {
            sandbox().config_home() / "autostart/ch.quillfern.corvanta.desktop",
            sandbox().config_home() / "systemd/user/corvanta-daemon.service",
            sandbox().config_home() / "systemd/user/corvanta-gui.service",
            config() / "autostart/ch.quillfern.corvanta.desktop",
            config() / "systemd/user/corvanta-daemon.service",
            sandbox().home() / ".local/share/dbus-1/services/ch.quillfern.corvanta.daemon.service",
        };
    }

    // Each line holds the arguments of one call, in the order the calls were made.
    std::vector<std::string> systemctl_calls() {
        return corvanta::testing::lines_of(corvanta::testing::read_file(log_dir_ / "systemctl.log"));
    }

    fs::path log_dir_;
};

TEST_F(ResetTest, DesktopIntegrationFilesAreTheSixInOrder) {
    EXPECT_EQ(desktop_integration_files(), integration_files());
    // Ties the two legacy positions to the path helpers, so the list and the helpers cannot drift
    // apart unnoticed.
    EXPECT_EQ(desktop_integration_files()[3], paths::legacy_autostart_desktop_path());
    EXPECT_EQ(desktop_integration_files()[4], paths::legacy_systemd_unit_path());
}

TEST_F(ResetTest, ActivationFileFallsBackToTheCurrentFolderWithoutHome) {
    // Without HOME the path becomes relative to the working directory instead of causing an error.
    // Only the last entry, the activation file, is checked.
    sandbox().env().unset("HOME");
    EXPECT_EQ(desktop_integration_files().back(),
              fs::path(".") / ".local/share/dbus-1/services/ch.quillfern.corvanta.daemon.service");
}

TEST_F(ResetTest, WipeOfAFreshSetupCreatesBothFoldersEmpty) {
    // Confirms that the sandbox did not create the folders beforehand; otherwise the test would
    // not show that the wipe makes them.
    ASSERT_FALSE(exists_at_all(data()));
    ASSERT_FALSE(exists_at_all(config()));
    ASSERT_TRUE(wipe_all_local_data().has_value());
    EXPECT_TRUE(is_empty_dir(data()));
    EXPECT_TRUE(is_empty_dir(config()));
    // The services are disabled even though no unit file exists: the calls do not depend on
    // finding one.
    EXPECT_EQ(systemctl_calls(), kDisableCalls);
}

TEST_F(ResetTest, WipeEmptiesBothFoldersAndRemovesTheListedFiles) {
    Sandbox::write_file(data() / "corvanta.db", "db");
    // A nested path, because removing only the top-level files would leave this one behind.
    Sandbox::write_file(data() / "profiles/7/staging/file.txt", "x");
    Sandbox::write_file(data() / "pbs-client-install-result.json", "{}");
    Sandbox::write_file(config() / "app-settings.json", "{}");
    Sandbox::write_file(config() / "vault/secret", "s");
    // Entries 3 and 4 land inside the configuration folder and would vanish with it anyway; the
    // other four lie outside both folders and go only if they are removed by name.
    for (const auto& f : integration_files()) Sandbox::write_file(f, "[Unit]\n");
    // Files beside the listed ones belong to other programs and stay.
    const fs::path foreign_autostart = Sandbox::write_file(sandbox().config_home() / "autostart/other.desktop", "o");
    const fs::path foreign_unit = Sandbox::write_file(sandbox().config_home() / "systemd/user/other.service", "o");
    const fs::path foreign_dbus =
        Sandbox::write_file(sandbox().home() / ".local/share/dbus-1/services/org.example.service", "o");

    restore::catalog_cache::store(restore::catalog_cache_key(1, "host/a/2024-01-01T00:00:00Z", "root.pxar", std::nullopt),
                                  std::make_shared<const restore::Catalog>(
                                      std::vector<restore::CatalogLine>{{"root.pxar", "etc", true}}));
    // Proves that the entry was really cached. Without this the later check for zero would pass
    // even if nothing had been stored.
    ASSERT_EQ(restore::catalog_cache::size(), 1U);

    ASSERT_TRUE(wipe_all_local_data().has_value());

    EXPECT_TRUE(is_empty_dir(data()));
    EXPECT_TRUE(is_empty_dir(config()));
    for (const auto& f : integration_files()) EXPECT_FALSE(exists_at_all(f)) << f;
    EXPECT_TRUE(fs::exists(foreign_autostart));
    EXPECT_TRUE(fs::exists(foreign_unit));
    EXPECT_TRUE(fs::exists(foreign_dbus));
    // Cached catalogs live in memory, so deleting folders does not touch them; the wipe has to
    // clear them as a separate step.
    EXPECT_EQ(restore::catalog_cache::size(), 0U);
    EXPECT_EQ(systemctl_calls(), kDisableCalls);
}

TEST_F(ResetTest, ArtifactRemovalDeletesOnlyWhatExistsAndIgnoresTheRest) {
    struct Case {
        std::string label;
        std::vector<std::size_t> present;  // indexes into integration_files()
    };
    // The rows show that each file is removed on its own account. With {3}, five of the six are
    // missing, and their absence must not stop the removal of the remaining one.
    const std::vector<Case> cases = {
        {"only the legacy autostart entry", {3}},
        {"only the activation file", {5}},
        {"the three current files", {0, 1, 2}},
        {"none", {}},
        {"all six", {0, 1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        for (std::size_t i : c.present) Sandbox::write_file(integration_files()[i], "x");
        // Calls are appended to the log, so without this the second row would find four lines
        // where two are expected.
        fs::remove(log_dir_ / "systemctl.log");
        remove_autostart_artifacts();
        for (const auto& f : integration_files()) EXPECT_FALSE(exists_at_all(f)) << c.label << ": " << f;
        EXPECT_EQ(systemctl_calls(), kDisableCalls) << c.label;
    }
}

TEST_F(ResetTest, ArtifactRemovalLeavesFoldersAndLinkTargetsAlone) {
    const auto files = integration_files();
    // A folder in the place of the autostart entry is no regular file.
    fs::create_directories(files[0]);
    // The content makes the folder non-empty, and its survival below shows that nothing was
    // deleted recursively.
    Sandbox::write_file(files[0] / "inside", "x");
    // A link to a regular file counts as a file: the link goes, its target stays.
    const fs::path target = Sandbox::write_file(sandbox().root() / "shared/corvanta-gui.service", "[Unit]\n");
    fs::create_directories(files[2].parent_path());
    // The check for a regular file follows the link, but the deletion acts on the link itself.
    // That difference is why this link goes while its target stays.
    fs::create_symlink(target, files[2]);
    // A dangling link is no regular file.
    fs::create_directories(files[5].parent_path());
    fs::create_symlink(sandbox().root() / "nowhere", files[5]);

    remove_autostart_artifacts();

    EXPECT_TRUE(fs::is_directory(files[0]));
    EXPECT_TRUE(fs::exists(files[0] / "inside"));
    EXPECT_FALSE(exists_at_all(files[2]));
    EXPECT_TRUE(fs::exists(target));
    // Following this link leads to no file, so it fails the regular-file check and is left in
    // place, though its path is on the list.
    EXPECT_TRUE(fs::is_symlink(files[5]));
}

TEST_F(ResetTest, FailingOrMissingSystemctlDoesNotStopTheWipe) {
    struct Case {
        std::string label;
        std::function<void(Sandbox&)> setup;
        // Whether the fake ran at all. A call that exits with status 1 is still logged, while an
        // unreachable systemctl leaves no log file.
        bool logged;
    };
    // The two rows fail at different points: in the first the program starts and reports an error,
    // in the second PATH holds only the sandbox's bin folder and no program is found.
    const std::vector<Case> cases = {
        {"exit status 1 with a message",
         [](Sandbox& s) {
             s.env().set("CORVANTA_FAKE_SYSTEMCTL_EXIT", "1");
             s.env().set("CORVANTA_FAKE_SYSTEMCTL_STDERR", "Failed to connect to bus");
         },
         true},
        {"no systemctl on PATH", [](Sandbox& s) { s.env().set("PATH", s.bin().string()); }, false},
    };
    for (const auto& c : cases) {
        // A separate sandbox for each row, so that files or a log from the first row cannot
        // satisfy the checks of the second.
        Sandbox box;
        // Has to be set again, because the fixture's value points into the outer sandbox, while
        // the log check below looks in this one.
        box.env().set("CORVANTA_FAKE_LOG_DIR", (box.root() / "fake-log").string());
        c.setup(box);
        Sandbox::write_file(box.data_home() / "corvanta/corvanta.db", "db");
        Sandbox::write_file(box.config_home() / "autostart/ch.quillfern.corvanta.desktop", "x");

        ASSERT_TRUE(wipe_all_local_data().has_value()) << c.label;
        EXPECT_TRUE(is_empty_dir(box.data_home() / "corvanta")) << c.label;
        EXPECT_TRUE(is_empty_dir(box.config_home() / "corvanta")) << c.label;
        EXPECT_FALSE(exists_at_all(box.config_home() / "autostart/ch.quillfern.corvanta.desktop")) << c.label;
        EXPECT_EQ(fs::exists(box.root() / "fake-log/systemctl.log"), c.logged) << c.label;
    }
}

TEST_F(ResetTest, UndeletableDataFolderStopsTheWipeBeforeTheConfiguration) {
    const fs::path stuck = Sandbox::write_file(data() / "profiles/3/stuck.bin", "x");
    const fs::path settings = Sandbox::write_file(config() / "app-settings.json", R"({"x":1})");
    const fs::path vault = Sandbox::write_file(config() / "vault/key", "k");
    // Lies inside the configuration folder, yet is expected to disappear while its neighbours
    // stay. That tells the cleanup by name apart from the wipe of the folder.
    const fs::path legacy_unit = Sandbox::write_file(paths::legacy_systemd_unit_path(), "[Unit]\n");

    // The lambda limits the guard to the wipe itself: the result is computed while the file is
    // protected, and the guard ends before the checks and the fixture's clean-up. An empty outer
    // optional means the guard had no effect, as opposed to a wipe that returned an error.
    auto result = [&] {
        UndeletableGuard guard(stuck);
        if (!guard.active()) return std::optional<Result<void>>();
        return std::optional<Result<void>>(wipe_all_local_data());
    }();
    // Where the protection does not work, the wipe would simply succeed, so the test is skipped
    // instead of failing.
    if (!result) GTEST_SKIP() << "cannot make a file undeletable here";

    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(result->error().is<CoreError::Io>()) << result->error().display();
    EXPECT_TRUE(fs::exists(stuck));
    // The configuration folder is untouched, settings and all.
    EXPECT_EQ(corvanta::testing::read_file(settings), R"({"x":1})");
    EXPECT_TRUE(fs::exists(vault));
    // The desktop-integration cleanup ran before the folders, so the legacy unit is already gone.
    EXPECT_FALSE(exists_at_all(legacy_unit));
}

TEST_F(ResetTest, DataFolderThatIsALinkIsRemovedAsALink) {
    const fs::path elsewhere = sandbox().root() / "other-disk/corvanta-data";
    const fs::path kept = Sandbox::write_file(elsewhere / "corvanta.db", "db");
    fs::create_directories(data().parent_path());
    // Stands for a user who moved the data to another disk and left a link behind.
    fs::create_directory_symlink(elsewhere, data());

    ASSERT_TRUE(wipe_all_local_data().has_value());
    EXPECT_TRUE(is_empty_dir(data()));
    EXPECT_FALSE(fs::is_symlink(data()));
    // The wipe replaces the link with a real, empty folder and does not follow it, so the database
    // at the link's target survives.
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(ResetTest, FolderCreationFailureIsReported) {
    // The data home is a regular file: the data folder cannot be created below it.
    fs::remove_all(sandbox().data_home());
    // A regular file as parent makes creating the folder fail with ENOTDIR, which is error 20 on
    // Linux and appears in the text expected below.
    Sandbox::write_file(sandbox().data_home(), "not a folder");
    auto r = wipe_all_local_data();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<CoreError::Io>());
    EXPECT_EQ(r.error().display(), "io error: Not a directory (os error 20)");
}

}  // namespace
}  // namespace corvanta::reset
