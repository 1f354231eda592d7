// Pre- and post-backup hook runs: the staging folder and its privacy, the variables each hook
// sees, when post-backup hooks run, the test runs and the emptying of the staging folder.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/jobs/post_backup.hpp"
#include "core/jobs/pre_backup.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::mode_of;
using corvanta::testing::read_file;
using corvanta::testing::Sandbox;
using profile::HookStep;
using profile::RunStatus;

// Writes the hook's variables, sorted, into `file`.
std::string dump_env_to(const fs::path& file) {
    return "env | grep -E '^CORVANTA_(PROFILE_ID|PROFILE_NAME|RUN_ID|PROFILE_DIR|STAGING_DIR|RUN_STATUS|"
           "BYTES_UPLOADED|SNAPSHOT_ID|ERROR_MESSAGE)=' | LC_ALL=C sort > '" +
           file.string() + "'";
}

// The error text of a check, empty when it passed.
std::string error_of(const tl::expected<void, std::string>& r) { return r ? std::string() : r.error(); }

class HookRunsTest : public corvanta::testing::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        // The service's own CORVANTA_* variables would show in the dumps.
        for (const char* name : {"CORVANTA_SNAPSHOT_ID", "CORVANTA_ERROR_MESSAGE", "CORVANTA_RUN_STATUS"}) {
            sandbox().env().unset(name);
        }
    }
    profile::BackupProfile make_profile() {
        profile::BackupProfile p;
        p.id = 7;
        p.name = "Nightly DB";
        p.paths = {"/home/me"};
        return p;
    }
    fs::path data() const { return paths::data_dir(); }
    fs::path staging() const { return paths::profile_staging_dir(7); }
    std::string common_env(const std::string& run_id) const {
        return "CORVANTA_PROFILE_DIR=" + (data() / "profiles/7").string() + "\nCORVANTA_PROFILE_ID=7\n" +
               "CORVANTA_PROFILE_NAME=Nightly DB\nCORVANTA_RUN_ID=" + run_id + "\n";
    }
};

TEST_F(HookRunsTest, PreBackupMakesAPrivateStagingFolderAndSetsItsVariables) {
    corvanta::testing::UmaskGuard umask(022);
    auto p = make_profile();
    const fs::path out = sandbox().root() / "env.txt";
    p.pre_backup.enabled = true;
    p.pre_backup.steps = {{"dump", dump_env_to(out) + " && echo dump > \"$CORVANTA_STAGING_DIR/db.sql\"", {}}};

    auto report = pre_backup::run_pre_backup_hooks(p, std::nullopt);
    backup_hooks::HookReport expected;
    expected.steps = {{"dump", p.pre_backup.steps[0].command, true, std::nullopt}};
    EXPECT_EQ(report, expected);
    EXPECT_EQ(read_file(out), common_env("") + "CORVANTA_STAGING_DIR=" + staging().string() + "\n");
    EXPECT_EQ(read_file(staging() / "db.sql"), "dump\n");
    EXPECT_EQ(mode_of(data() / "profiles/7"), 0700u);
    EXPECT_EQ(mode_of(staging()), 0700u);

    // A later run keeps what is there, narrows a folder an older release left open, and passes
    // its run id.
    ::chmod(staging().c_str(), 0755);
    report = pre_backup::run_pre_backup_hooks(p, 42);
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(read_file(out), common_env("42") + "CORVANTA_STAGING_DIR=" + staging().string() + "\n");
    EXPECT_EQ(mode_of(staging()), 0700u);
}

TEST_F(HookRunsTest, PreBackupSkipsAndFailures) {
    auto p = make_profile();
    const fs::path marker = sandbox().root() / "ran";
    p.pre_backup.steps = {{"", "touch '" + marker.string() + "'", {}}};
    EXPECT_EQ(json::to_json(pre_backup::run_pre_backup_hooks(p, std::nullopt)),
              R"({"ok":true,"steps":[],"message":"pre-backup hooks disabled or not configured"})");
    p.pre_backup.enabled = true;
    p.pre_backup.steps[0].command = "   ";
    EXPECT_EQ(json::to_json(pre_backup::run_pre_backup_hooks(p, std::nullopt)),
              R"({"ok":true,"steps":[],"message":"pre-backup hooks disabled or not configured"})");
    EXPECT_FALSE(fs::exists(staging()));

    // No folder, no steps.
    p.pre_backup.steps[0].command = "touch '" + marker.string() + "'";
    Sandbox::write_file(data() / "profiles", "in the way");
    EXPECT_EQ(json::to_json(pre_backup::run_pre_backup_hooks(p, std::nullopt)),
              R"({"ok":false,"steps":[],"message":"could not create staging directory )" + staging().string() +
                  R"x(: Not a directory (os error 20)"})x");
    EXPECT_FALSE(fs::exists(marker));

    // A failing step with fail_on_error off leaves the report ok.
    fs::remove(data() / "profiles");
    p.pre_backup.fail_on_error = false;
    p.pre_backup.steps[0].command = "exit 9";
    EXPECT_EQ(json::to_json(pre_backup::run_pre_backup_hooks(p, std::nullopt)),
              R"({"ok":true,"steps":[{"name":"step 1","command":"exit 9","ok":false,"detail":"exit code 9"}],)"
              R"("message":"exit code 9"})");
}

TEST_F(HookRunsTest, PostBackupRunsAfterTheOutcomesItIsSetFor) {
    profile::PostBackupConfig c;
    c.enabled = true;
    c.steps = {{"", "true", {}}};
    using W = profile::PostBackupWhen;
    struct Case {
        W when;
        RunStatus status;
        bool runs;
    } cases[] = {
        {W::Success, RunStatus::Success, true},    {W::Success, RunStatus::Failed, false},
        {W::Success, RunStatus::Cancelled, false}, {W::Failure, RunStatus::Failed, true},
        {W::Failure, RunStatus::Cancelled, true},  {W::Failure, RunStatus::Skipped, false},
        {W::Failure, RunStatus::Running, false},   {W::Failure, RunStatus::Success, false},
        {W::Always, RunStatus::Skipped, true},     {W::Always, RunStatus::Pending, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(json::enum_name(k.when)) + " after " + std::string(json::enum_name(k.status)));
        c.when = k.when;
        EXPECT_EQ(post_backup::post_backup_should_run(c, k.status), k.runs);
    }
    c.when = W::Always;
    c.steps = {{"", " ", {}}};
    EXPECT_FALSE(post_backup::post_backup_should_run(c, RunStatus::Success));
    c.steps = {{"", "true", {}}};
    c.enabled = false;
    EXPECT_FALSE(post_backup::post_backup_should_run(c, RunStatus::Success));
}

TEST_F(HookRunsTest, PostBackupAfterARun) {
    auto p = make_profile();
    const fs::path out = sandbox().root() / "env.txt";
    p.post_backup.enabled = true;
    p.post_backup.when = profile::PostBackupWhen::Failure;
    p.post_backup.steps = {{"", dump_env_to(out), {}}};

    post_backup::PostBackupContext cancelled{RunStatus::Cancelled, 1234, "host/pc/2024-01-02T03:04:05Z", "cancelled by user"};
    EXPECT_TRUE(post_backup::run_post_backup_hooks(p, 15, cancelled).ok);
    EXPECT_EQ(read_file(out), "CORVANTA_BYTES_UPLOADED=1234\nCORVANTA_ERROR_MESSAGE=cancelled by user\n" +
                                  common_env("15") + "CORVANTA_RUN_STATUS=cancelled\n" +
                                  "CORVANTA_SNAPSHOT_ID=host/pc/2024-01-02T03:04:05Z\nCORVANTA_STAGING_DIR=" +
                                  staging().string() + "\n");
    EXPECT_EQ(mode_of(staging()), 0700u);

    fs::remove(out);
    post_backup::PostBackupContext skipped{RunStatus::Skipped, 0, std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_json(post_backup::run_post_backup_hooks(p, 16, skipped)),
              R"({"ok":true,"steps":[],"message":"post-backup hooks disabled or not applicable for this run"})");
    EXPECT_FALSE(fs::exists(out));

    EXPECT_EQ(post_backup::run_status_env_text(RunStatus::Pending), "running");
    EXPECT_EQ(post_backup::run_status_env_text(RunStatus::Running), "running");
    EXPECT_EQ(post_backup::run_status_env_text(RunStatus::Failed), "failed");
}

TEST_F(HookRunsTest, PostBackupTestRun) {
    auto p = make_profile();
    const fs::path out = sandbox().root() / "env.txt";
    EXPECT_EQ(json::to_json(post_backup::run_post_backup_hooks_test(p)),
              R"({"ok":true,"steps":[],"message":"post-backup hooks disabled or not configured"})");

    // `when` is not asked; the run looks like a success that uploaded nothing.
    p.post_backup.enabled = true;
    p.post_backup.when = profile::PostBackupWhen::Failure;
    p.post_backup.steps = {{"", dump_env_to(out), {}}};
    EXPECT_TRUE(post_backup::run_post_backup_hooks_test(p).ok);
    EXPECT_EQ(read_file(out), "CORVANTA_BYTES_UPLOADED=0\n" + common_env("") + "CORVANTA_RUN_STATUS=success\n" +
                                  "CORVANTA_STAGING_DIR=" + staging().string() + "\n");

    // A staging folder that cannot be made does not stop the steps.
    fs::remove_all(data() / "profiles");
    Sandbox::write_file(data() / "profiles", "in the way");
    p.post_backup.steps = {{"", "echo still here; exit 1", {}}};
    EXPECT_EQ(post_backup::run_post_backup_hooks_test(p).message, "exit code 1; stdout: still here");
}

TEST_F(HookRunsTest, EmptyingTheStagingFolder) {
    log::CaptureSink sink;
    pre_backup::cleanup_profile_staging(7);
    EXPECT_FALSE(fs::exists(data() / "profiles"));

    Sandbox::write_file(staging() / "db.sql", "dump");
    Sandbox::write_file(staging() / "nested/more.sql", "dump");
    Sandbox::write_file(data() / "profiles/7/backup-client.json", "{}");
    pre_backup::cleanup_profile_staging(7);
    EXPECT_TRUE(fs::is_directory(staging()));
    EXPECT_TRUE(fs::is_empty(staging()));
    EXPECT_EQ(mode_of(staging()), 0700u);
    EXPECT_TRUE(fs::exists(data() / "profiles/7/backup-client.json"));
    EXPECT_TRUE(sink.lines().empty());
}

TEST(PreBackupPaths, EffectiveBackupPaths) {
    corvanta::testing::Sandbox box;
    const std::string staging = paths::profile_staging_dir(3).string();
    profile::BackupProfile p;
    p.id = 3;
    p.paths = {"/etc", "/home"};
    p.pre_backup.steps = {{"", "true", {}}};
    struct Case {
        const char* what;
        bool enabled;
        bool include;
        std::vector<std::string> paths;
        std::vector<std::string> expected;
    } cases[] = {
        {"hooks off", false, true, {"/etc", "/home"}, {"/etc", "/home"}},
        {"staging not included", true, false, {"/etc", "/home"}, {"/etc", "/home"}},
        {"staging appended", true, true, {"/etc", "/home"}, {"/etc", "/home", staging}},
        {"already listed", true, true, {staging, "/etc"}, {staging, "/etc"}},
        {"listed differently is not the same", true, true, {staging + "/"}, {staging + "/", staging}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        p.pre_backup.enabled = c.enabled;
        p.pre_backup.include_staging_in_backup = c.include;
        p.paths = c.paths;
        EXPECT_EQ(pre_backup::effective_backup_paths(p), c.expected);
    }
}

TEST(HookValidation, PreAndPostLabels) {
    profile::PreBackupConfig pre;
    pre.enabled = true;
    EXPECT_EQ(error_of(pre_backup::validate_pre_backup(pre)), "pre-backup is enabled but no commands are configured");
    pre.steps = {{"", std::string("a\0b", 3), {}}};
    EXPECT_EQ(error_of(pre_backup::validate_pre_backup(pre)), "pre-backup command contains invalid characters");
    pre.enabled = false;
    EXPECT_EQ(error_of(pre_backup::validate_pre_backup(pre)), "");
    profile::PostBackupConfig post;
    post.enabled = true;
    EXPECT_EQ(error_of(post_backup::validate_post_backup(post)), "post-backup is enabled but no commands are configured");
    post.steps = {{"", "true", {}}};
    EXPECT_EQ(error_of(post_backup::validate_post_backup(post)), "");
}

}  // namespace
}  // namespace corvanta
