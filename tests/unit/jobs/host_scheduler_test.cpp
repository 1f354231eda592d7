#include "core/jobs/host_scheduler.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace corvanta::host_scheduler {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::Sandbox;
using corvanta::testing::SandboxTest;

TEST(HostSchedulerStem, SanitisesNames) {
    struct Case {
        const char* name;
        const char* stem;  // nullptr: the name cannot be used
    };
    const Case cases[] = {
        {"Nightly Backup", "corvanta-backup-nightly-backup"},
        {"My Docs.2024", "corvanta-backup-my-docs-2024"},
        {"Fotos für Oma", "corvanta-backup-fotos-fr-oma"},
        {"a  ..  b", "corvanta-backup-a-b"},
        {"a..b", "corvanta-backup-a-b"},
        {"a--b", "corvanta-backup-a--b"},
        {"a - b", "corvanta-backup-a--b"},
        {"  --Edge--  ", "corvanta-backup-edge"},
        {"..hidden.", "corvanta-backup-hidden"},
        {"Under_Score", "corvanta-backup-under_score"},
        {"tab\tand\nline", "corvanta-backup-tab-and-line"},
        {"no\u00a0break\u2003em", "corvanta-backup-no-break-em"},
        {"a/b;c$(d)", "corvanta-backup-abcd"},
        {"MiXeD", "corvanta-backup-mixed"},
        {"!!!", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"ÄÖÜ", nullptr},
        {" . - . ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stem = unit_stem_for_profile(c.name);
        if (c.stem == nullptr) {
            ASSERT_FALSE(stem);
            EXPECT_EQ(stem.error(), "profile name cannot be used for a systemd unit");
        } else {
            ASSERT_TRUE(stem) << stem.error();
            EXPECT_EQ(*stem, c.stem);
        }
    }
}

TEST(HostSchedulerStem, SharedStemsOfDistinctNames) {
    EXPECT_TRUE(stem_shared_with("My Docs", {"Other", "my.docs"}));
    EXPECT_TRUE(stem_shared_with("My Docs", {"MY  DOCS"}));
    EXPECT_FALSE(stem_shared_with("My Docs", {"My-Docs2", "Docs"}));
    EXPECT_FALSE(stem_shared_with("My Docs", {}));
    // A name without a stem has no units to share.
    EXPECT_FALSE(stem_shared_with("!!!", {"???"}));
}

class HostSchedulerTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        log_dir_ = sandbox().root() / "fake-log";
        sandbox().env().set("CORVANTA_FAKE_LOG_DIR", log_dir_.string());
        sandbox().env().unset("CORVANTA_FAKE_SYSTEMCTL_EXIT");
        sandbox().env().unset("CORVANTA_FAKE_SYSTEMCTL_STDERR");
        options_.system_unit_dir = sandbox().root() / "etc-systemd-system";
        user_dir_ = sandbox().config_home() / "systemd" / "user";
    }
    std::vector<std::string> calls() const {
        return testing::lines_of(testing::read_file(log_dir_ / "systemctl.log"));
    }
    // Both unit files of `stem` in `dir`, plus a neighbour that must survive.
    static void install_units(const fs::path& dir, const std::string& stem) {
        Sandbox::write_file(dir / (stem + ".service"), "[Service]\n");
        Sandbox::write_file(dir / (stem + ".timer"), "[Timer]\n");
        Sandbox::write_file(dir / "corvanta-backup-other.timer", "[Timer]\n");
    }
    fs::path log_dir_;
    fs::path user_dir_;
    Options options_;
};

TEST_F(HostSchedulerTest, UnitPathsPerManager) {
    auto user = host_schedule_unit_paths("Nightly Backup", false, options_);
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->stem, "corvanta-backup-nightly-backup");
    EXPECT_EQ(user->service_path, user_dir_ / "corvanta-backup-nightly-backup.service");
    EXPECT_EQ(user->timer_path, user_dir_ / "corvanta-backup-nightly-backup.timer");
    EXPECT_FALSE(user->system);

    auto system = host_schedule_unit_paths("Nightly Backup", true, options_);
    ASSERT_TRUE(system) << system.error();
    EXPECT_EQ(system->service_path, options_.system_unit_dir / "corvanta-backup-nightly-backup.service");
    EXPECT_TRUE(system->system);

    // Production points at the system manager's folder.
    auto production = host_schedule_unit_paths("x", true);
    ASSERT_TRUE(production);
    EXPECT_EQ(production->timer_path, fs::path("/etc/systemd/system/corvanta-backup-x.timer"));

    auto unusable = host_schedule_unit_paths("***", false, options_);
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error(), "profile name cannot be used for a systemd unit");
}

TEST_F(HostSchedulerTest, BestEffortRemovesUserThenSystemUnits) {
    const std::string stem = "corvanta-backup-nightly-backup";
    install_units(user_dir_, stem);
    install_units(options_.system_unit_dir, stem);

    remove_host_schedule_best_effort("Nightly Backup", options_);

    const std::vector<std::string> expected = {
        "--version",
        // user manager
        "--version",
        "--user disable --now corvanta-backup-nightly-backup.timer",
        "--user stop corvanta-backup-nightly-backup.timer",
        "--user daemon-reload",
        // system manager
        "--version",
        "disable --now corvanta-backup-nightly-backup.timer",
        "stop corvanta-backup-nightly-backup.timer",
        "daemon-reload",
    };
    EXPECT_EQ(calls(), expected);
    for (const auto& dir : {user_dir_, options_.system_unit_dir}) {
        SCOPED_TRACE(dir.string());
        EXPECT_FALSE(fs::exists(dir / (stem + ".service")));
        EXPECT_FALSE(fs::exists(dir / (stem + ".timer")));
        EXPECT_TRUE(fs::exists(dir / "corvanta-backup-other.timer"));
    }
}

TEST_F(HostSchedulerTest, MissingUnitFilesStillReload) {
    auto removed = remove_host_schedule("Nightly Backup", false, options_);
    EXPECT_TRUE(removed) << removed.error();
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().back(), "--user daemon-reload");
}

TEST_F(HostSchedulerTest, WithoutSystemctlNothingRunsAndNothingIsDeleted) {
    const std::string stem = "corvanta-backup-nightly-backup";
    install_units(user_dir_, stem);
    install_units(options_.system_unit_dir, stem);
    sandbox().env().set("CORVANTA_FAKE_SYSTEMCTL_EXIT", "1");

    EXPECT_FALSE(systemd_available(options_));
    auto removed = remove_host_schedule("Nightly Backup", false, options_);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "systemctl is not available");
    remove_host_schedule_best_effort("Nightly Backup", options_);

    for (const auto& call : calls()) EXPECT_EQ(call, "--version");
    EXPECT_TRUE(fs::exists(user_dir_ / (stem + ".timer")));
    EXPECT_TRUE(fs::exists(options_.system_unit_dir / (stem + ".service")));

    // A program that does not exist at all is just as unavailable.
    Options missing = options_;
    missing.systemctl = (sandbox().root() / "no-such-systemctl").string();
    EXPECT_FALSE(systemd_available(missing));
}

TEST_F(HostSchedulerTest, UnusableNameRemovesNothing) {
    install_units(user_dir_, "corvanta-backup-x");
    auto removed = remove_host_schedule("%%%", false, options_);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "profile name cannot be used for a systemd unit");
    EXPECT_EQ(calls(), std::vector<std::string>{"--version"});
}

TEST_F(HostSchedulerTest, SystemctlFailureTexts) {
    // Fails with its standard error, or without any.
    sandbox().env().set("CORVANTA_FAKE_SYSTEMCTL_EXIT", "1");
    sandbox().env().set("CORVANTA_FAKE_SYSTEMCTL_STDERR", "  Access denied  ");
    auto with_text = run_systemctl(false, {"stop", "a.timer"}, options_);
    ASSERT_FALSE(with_text);
    EXPECT_EQ(with_text.error(), "systemctl stop a.timer failed: Access denied");
    sandbox().env().unset("CORVANTA_FAKE_SYSTEMCTL_STDERR");
    auto without_text = run_systemctl(true, {"daemon-reload"}, options_);
    ASSERT_FALSE(without_text);
    EXPECT_EQ(without_text.error(), "systemctl daemon-reload failed");
    EXPECT_EQ(calls(), (std::vector<std::string>{"--user stop a.timer", "daemon-reload"}));

    Options missing = options_;
    missing.systemctl = (sandbox().root() / "no-such-systemctl").string();
    auto not_started = run_systemctl(false, {"daemon-reload"}, missing);
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error(), "systemctl failed: No such file or directory (os error 2)");
}

TEST_F(HostSchedulerTest, ResultIsThatOfTheReload) {
    // A manager that refuses the disable and stop but reloads, and one that refuses the reload.
    const fs::path tool = sandbox().add_script(
        "picky-systemctl",
        "#!/bin/sh\ncase \"$*\" in --version) exit 0;; *daemon-reload) [ -e '" +
            (sandbox().root() / "reload-fails").string() + "' ] && { echo 'reload refused' >&2; exit 1; }; exit 0;; *) exit 1;; esac\n");
    Options picky = options_;
    picky.systemctl = tool.string();
    install_units(options_.system_unit_dir, "corvanta-backup-n");
    EXPECT_TRUE(remove_host_schedule("N", true, picky));
    EXPECT_FALSE(fs::exists(options_.system_unit_dir / "corvanta-backup-n.timer"));

    Sandbox::write_file(sandbox().root() / "reload-fails", "");
    auto refused = remove_host_schedule("N", true, picky);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "systemctl daemon-reload failed: reload refused");
}

}  // namespace
}  // namespace corvanta::host_scheduler
