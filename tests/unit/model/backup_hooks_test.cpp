#include "core/model/backup_hooks.hpp"

#include <gtest/gtest.h>

#include "core/model/post_backup.hpp"
#include "core/model/pre_backup.hpp"

namespace corvanta {
namespace {

using profile::HookStep;

TEST(BackupHooks, StepLabelsCountBlankSteps) {
    std::vector<HookStep> steps = {{"", "  ", {}}, {"  dump  ", "/bin/true", {}}, {" ", "echo", {}}};
    EXPECT_EQ(backup_hooks::step_label(steps[1], 1), "dump");
    EXPECT_EQ(backup_hooks::step_label(steps[2], 2), "step 3");
    EXPECT_TRUE(backup_hooks::steps_active(steps));
    EXPECT_FALSE(backup_hooks::steps_active({steps[0]}));
    EXPECT_FALSE(backup_hooks::steps_active({}));
}

TEST(BackupHooks, Validation) {
    struct Case {
        const char* what;
        bool enabled;
        std::vector<HookStep> steps;
        std::string error;  // empty: valid
    } cases[] = {
        {"disabled and empty", false, {}, ""},
        {"disabled with a NUL", false, {{"", std::string("a\0b", 3), {}}}, ""},
        {"enabled and empty", true, {}, "post-backup is enabled but no commands are configured"},
        {"enabled, blank only", true, {{"x", " \t", {}}}, "post-backup is enabled but no commands are configured"},
        {"NUL in a command", true, {{"", "/bin/true", {}}, {"", std::string("a\0b", 3), {}}},
         "post-backup command contains invalid characters"},
        {"blank steps allowed", true, {{"", "", {}}, {"", "echo hi", {}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = backup_hooks::validate_hook_steps(c.enabled, "post-backup", c.steps);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(BackupHooks, ReportJson) {
    backup_hooks::HookReport report;
    report.ok = false;
    report.steps = {{"dump", "/bin/dump", true, std::nullopt}, {"step 2", "false", false, "exit code 1"}};
    report.message = "exit code 1";
    EXPECT_EQ(json::to_json(report),
              R"({"ok":false,"steps":[{"name":"dump","command":"/bin/dump","ok":true},)"
              R"({"name":"step 2","command":"false","ok":false,"detail":"exit code 1"}],"message":"exit code 1"})");
    EXPECT_EQ(json::to_json(backup_hooks::HookReport::skipped("pre-backup hooks not configured")),
              R"({"ok":true,"steps":[],"message":"pre-backup hooks not configured"})");
}

TEST(BackupHooks, ActiveRules) {
    profile::PreBackupConfig pre;
    pre.steps = {{"", "echo", {}}};
    EXPECT_FALSE(pre_backup::pre_backup_active(pre));
    pre.enabled = true;
    EXPECT_TRUE(pre_backup::pre_backup_active(pre));
    pre.steps = {{"", "  ", {}}};
    EXPECT_FALSE(pre_backup::pre_backup_active(pre));
    profile::PostBackupConfig post;
    post.enabled = true;
    EXPECT_FALSE(post_backup::post_backup_active(post));
    post.steps = {{"", "x", {}}};
    EXPECT_TRUE(post_backup::post_backup_active(post));
}

}  // namespace
}  // namespace corvanta
