// The texts of the editor's hook-test and preflight result rows.
#include "gui/profiles/test_panel_model.hpp"

#include <gtest/gtest.h>

namespace corvanta::profiles::test_panel {
namespace {

// The title is the label and the command joined by a dash, or the command alone when the label is
// empty. The subtitle is the detail whenever one is present, even an empty one, so a missing
// detail and an empty detail must be kept apart; only a missing one turns into "OK" or "Failed".
// Markup characters in a command are passed on unescaped.
TEST(HookStepRow, TitleAndSubtitle) {
    struct Case {
        backup_hooks::HookStepResult step;
        ResultRow row;
    };
    const Case cases[] = {
        {{"dump", "pg_dump -f /tmp/x", true, std::nullopt}, {"dump \u2014 pg_dump -f /tmp/x", "OK", true}},
        {{"", "echo <b>&&</b> > f", true, std::nullopt}, {"echo <b>&&</b> > f", "OK", true}},
        {{"", "false", false, std::nullopt}, {"false", "Failed", false}},
        {{"", "false", false, "exit status 1"}, {"false", "exit status 1", false}},
        {{"", "true", true, ""}, {"true", "", true}},  // an empty detail stays empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step.command);
        EXPECT_EQ(hook_step_row(c.step), c.row);
    }
}

// A known id decides the title, and the label "x" must not show through. An unknown id falls back
// to the label it came with, so a check added later still gets a readable title.
TEST(PreflightRow, TitleByIdElseOwnLabel) {
    struct Case {
        const char* id;
        const char* label;
        const char* title;
    };
    const Case cases[] = {
        {"enabled", "x", "Profile enabled"},
        {"path_readable", "x", "Read permission on backup path"},
        {"pbs_client", "x", "proxmox-backup-client installed"},
        {"pbs_auth", "x", "PBS authentication"},
        {"something_new", "Some new check", "Some new check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(preflight_check_title(c.id, c.label), c.title);
    }
}

// Only the network detail is reshaped: its list ends in exactly one closing parenthesis. Three at
// the end shrink to one, and a text that stops right after the opening one gains it. The other
// details come back unchanged, markup characters included.
TEST(PreflightRow, DetailForms) {
    struct Case {
        const char* detail;
        const char* shown;
    };
    const Case cases[] = {
        {"path does not exist: /srv/gone", "path does not exist: /srv/gone"},
        {"no read permission: /root", "no read permission: /root"},
        {"required network not active (Home, Office)))", "required network not active (Home, Office)"},
        {"required network not active (", "required network not active ()"},
        {"profile is disabled", "profile is disabled"},
        {"No API token secret is stored for this profile: open the profile, enter the secret of its API token and "
         "save it.",
         "No API token secret is stored for this profile: open the profile, enter the secret of its API token and "
         "save it."},
        {"DNS lookup failed for pbs.example", "DNS lookup failed for pbs.example"},
        {"something <odd> & new", "something <odd> & new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(preflight_detail_text(c.detail), c.shown);
    }
}

// The outcome supplies the subtitle only because the detail is missing. The titles again follow
// the ids "tcp" and "dns", not the labels passed beside them.
TEST(PreflightRow, SubtitleWithoutDetailIsTheOutcome) {
    EXPECT_EQ(preflight_check_row({"tcp", "TCP", true, std::nullopt}),
              (ResultRow{"PBS TCP port reachable", "OK", true}));
    EXPECT_EQ(preflight_check_row({"dns", "DNS", false, std::nullopt}),
              (ResultRow{"PBS DNS resolution", "Failed", false}));
}

// The error is appended whole, D-Bus name included, after a fixed opening.
TEST(CallFailure, NamesTheError) {
    EXPECT_EQ(call_failure_text("org.freedesktop.DBus.Error.ServiceUnknown: gone"),
              "The test could not run: org.freedesktop.DBus.Error.ServiceUnknown: gone");
}

}  // namespace
}  // namespace corvanta::profiles::test_panel
