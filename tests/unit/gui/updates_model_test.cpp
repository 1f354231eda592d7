/*
 * Checks the decisions and texts around a new release: which dialog appears, what it says, what
 * each answer does, whether to prompt at all, how the last check is described and which links may
 * be opened. Releases and stored states are built by hand, so nothing is fetched. The form chosen
 * by dialog_form feeds update_dialog_content, and dialog_action needs that same form to interpret
 * the answer. PromptMemory is the one piece that remembers something between calls, so the order
 * of its steps matters.
 */
#include "gui/state/updates_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/jobs/updates/release.hpp"

namespace corvanta::updates {
namespace {

// Version and tag are passed separately because they serve different checks: the version is
// compared with the installed one, the tag with the dismissed one.
UpdateAvailability release(std::string version, std::string tag, std::optional<std::string> notes = std::nullopt) {
    UpdateAvailability a;
    a.version = std::move(version);
    a.tag = std::move(tag);
    a.download_url = "https://code.quillfern.ch/dl/pkg.deb";
    a.package_filename = "pkg.deb";
    // Reads a.tag and not the parameter, which was moved from above.
    a.release_url = "https://code.quillfern.ch/Corvanta/App/releases/tag/" + a.tag;
    a.notes = std::move(notes);
    return a;
}

// Flattens the responses into one string so that order, labels, the suggested one and the close
// response are compared at once. A suggested response is marked with a star, as in "update:Update
// now* close=later".
std::string responses_of(const UpdateDialogContent& c) {
    std::string out;
    for (const auto& r : c.responses) out += r.id + ":" + r.label + (r.suggested ? "*" : "") + " ";
    return out + "close=" + c.close_response;
}

// Release notes follow the question after a blank line, unescaped. Empty notes are treated like
// missing ones, and the unsupported form leaves them out even when the release has some. Closing
// the dialog counts as "later" in the first two forms and as "close" in the third.
TEST(UpdateDialog, ThreeFormsTable) {
    const std::string ask = "Version 1.0.5 is available. Do you want to update now?";
    const std::string flatpak =
        "Version 1.0.5 is available. Open the release page to download the Flatpak bundle or installation "
        "instructions.";
    const std::string unsupported =
        "Automatic installation is only available on Debian/Ubuntu (.deb) and Fedora/RHEL (.rpm) systems.";
    struct Case {
        bool can_install, is_flatpak;
        std::optional<std::string> notes;
        DialogForm form;
        std::string heading, body, responses;
    } cases[] = {
        {true, false, std::nullopt, DialogForm::Install, "New version available", ask,
         "later:Not now update:Update now* close=later"},
        {true, false, "Fixes <b>&</b> more.", DialogForm::Install, "New version available",
         ask + "\n\nFixes <b>&</b> more.", "later:Not now update:Update now* close=later"},
        {true, false, "", DialogForm::Install, "New version available", ask,  // empty notes: no line breaks
         "later:Not now update:Update now* close=later"},
        {false, true, std::nullopt, DialogForm::Flatpak, "New version available", flatpak,
         "later:Not now open:Open release page* close=later"},
        {false, true, "Notes", DialogForm::Flatpak, "New version available", flatpak + "\n\nNotes",
         "later:Not now open:Open release page* close=later"},
        {false, false, "Notes", DialogForm::Unsupported, "Updates not supported", unsupported,  // no notes here
         "open:Open release page* close:Close close=close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const DialogForm form = dialog_form(c.can_install, c.is_flatpak);
        EXPECT_EQ(form, c.form);
        // Uses the form just computed and not the expected one, so the content is checked along
        // the path that leads from the two flags to the text.
        const UpdateDialogContent content = update_dialog_content(form, release("1.0.5", "v1.0.5", c.notes));
        EXPECT_EQ(content.heading, c.heading);
        EXPECT_EQ(content.body, c.body);
        EXPECT_EQ(responses_of(content), c.responses);
    }
}

// A response id has meaning only together with its form: "close" dismisses the release in the
// install form but does nothing in the unsupported one, where the empty id does nothing either.
TEST(UpdateDialog, AnswersTable) {
    struct Case {
        DialogForm form;
        const char* response;
        DialogAction action;
    } cases[] = {
        {DialogForm::Install, "update", DialogAction::StartInstall},
        {DialogForm::Install, "later", DialogAction::Dismiss},
        {DialogForm::Install, "close", DialogAction::Dismiss},         // closed another way
        {DialogForm::Flatpak, "open", DialogAction::OpenReleasePage},  // opening does not dismiss
        {DialogForm::Flatpak, "later", DialogAction::Dismiss},
        {DialogForm::Unsupported, "open", DialogAction::OpenReleasePage},
        {DialogForm::Unsupported, "close", DialogAction::Nothing},
        {DialogForm::Unsupported, "", DialogAction::Nothing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dialog_action(c.form, c.response), c.action) << static_cast<int>(c.form) << " " << c.response;
    }
}

TEST(UpdatePrompt, OncePerTagPerProcessAndNeverForADismissedTag) {
    // The steps need the installed version to be lower than 1.0.5 and not lower than 1.0.3. Once
    // kProgramVersion reaches 1.0.5, the first offer is no longer newer and the table needs higher
    // numbers.
    const UpdateAvailability v105 = release("1.0.5", "v1.0.5");
    const UpdateAvailability v106 = release("1.0.6", "v1.0.6");
    const UpdateAvailability older = release("1.0.3", "v1.0.3");
    // Built from kProgramVersion, so it equals the installed version after every version change.
    const UpdateAvailability same = release(std::string(kProgramVersion), "v" + std::string(kProgramVersion));
    UpdateState dismissed105;
    dismissed105.dismissed_tag = "v1.0.5";
    struct Step {
        const char* what;
        UpdateState state;
        const UpdateAvailability* release;
        bool prompt;
    } steps[] = {
        {"first offer", {}, &v105, true},
        {"same tag again", {}, &v105, false},
        {"a newer tag", {}, &v106, true},
        {"the first tag after another", {}, &v105, true},
        {"not newer than installed", {}, &older, false},
        {"the installed version", {}, &same, false},
        {"dismissed tag", dismissed105, &v105, false},
        {"another tag than the dismissed one", dismissed105, &v106, true},  // the last prompted was v1.0.5
        {"that tag again", dismissed105, &v106, false},
    };
    // Shared by all the steps; a new memory for each row would make "same tag again" prompt.
    PromptMemory memory;
    for (const auto& s : steps) EXPECT_EQ(memory.should_prompt(s.state, *s.release), s.prompt) << s.what;

    // The dismissal lives in UpdateState and not in the memory, so it still holds when the memory
    // starts out empty.
    PromptMemory new_process;
    EXPECT_FALSE(new_process.should_prompt(dismissed105, v105));
    EXPECT_TRUE(new_process.should_prompt(dismissed105, v106));
    EXPECT_TRUE(PromptMemory{}.should_prompt({}, v105));  // a new process offers an undismissed tag once more
}

// Outcomes describe a check that has just ended, the status describes what is stored. The order
// matters for what to show when a state holds both an error and a newer release, but it also
// changes the wording: an error reads "Last check failed" or "Last update check failed", and an
// empty state gives the installed version or "You are running the latest version."
TEST(UpdateTexts, OutcomeAndStatusTable) {
    const UpdateAvailability v105 = release("1.0.5", "v1.0.5");
    EXPECT_EQ(outcome_text(UpdateCheckOutcome::up_to_date()), "You are running the latest version.");
    EXPECT_EQ(outcome_text(UpdateCheckOutcome::error("network error: down")),
              "Update check failed: network error: down");
    EXPECT_EQ(outcome_text(UpdateCheckOutcome::update_available(v105)), "Version 1.0.5 is available.");

    const std::string installed = "Installed version " + std::string(kProgramVersion);
    UpdateState failed;
    failed.last_error = "network error: down";
    UpdateState found;
    found.available = v105;
    UpdateState both = found;
    both.last_error = "network error: down";
    // A stored release can be the version that is now installed. The status compares it with
    // kProgramVersion and treats it as if nothing had been found.
    UpdateState stale;  // a stored release that is not newer
    stale.available = release(std::string(kProgramVersion), "v" + std::string(kProgramVersion));
    struct Case {
        const char* what;
        UpdateState state;
        std::string error_first, release_first;
    } cases[] = {
        {"empty", {}, installed, "You are running the latest version."},
        {"failed", failed, "Last check failed: network error: down", "Last update check failed: network error: down"},
        {"found", found, "Version 1.0.5 is available.", "Version 1.0.5 is available."},
        {"found and failed", both, "Last check failed: network error: down", "Version 1.0.5 is available."},
        {"not newer", stale, installed, "You are running the latest version."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_text(c.state, StatusOrder::ErrorFirst), c.error_first) << c.what;
        EXPECT_EQ(status_text(c.state, StatusOrder::ReleaseFirst), c.release_first) << c.what;
    }
}

// The D-Bus error name is looked at first: ServiceUnknown means the service is not running, as
// does a failed connection, and NoReply means it did not answer. For these the original message is
// dropped. Other errors show their own message, and a fixed sentence stands in when there is none.
TEST(UpdateTexts, ACheckThatGotNoAnswerSaysWhyInASentence) {
    using dbus_client::DbusClientError;
    struct Case {
        const char* name;
        DbusClientError error;
        std::string detail;
    };
    const Case cases[] = {
        {"service not on the bus",
         DbusClientError::error_reply("org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable"),
         "The Corvanta background service is not running."},
        {"no session bus", DbusClientError::connection("Could not connect: No such file or directory"),
         "The Corvanta background service is not running."},
        {"no answer",
         DbusClientError::error_reply("org.freedesktop.DBus.Error.NoReply", "Message recipient disconnected"),
         "The Corvanta background service did not answer."},
        {"the service's failure", DbusClientError::error_reply("org.freedesktop.DBus.Error.Failed", "HTTP 502"),
         "HTTP 502"},
        {"another error with a message",
         DbusClientError::error_reply("org.freedesktop.DBus.Error.AccessDenied", "Rejected send message"),
         "Rejected send message"},
        {"another error without one",
         DbusClientError::error_reply("org.freedesktop.DBus.Error.AccessDenied", std::nullopt),
         "The Corvanta background service refused the check."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_call_failure_detail(c.error), c.detail);
        // Puts the detail through the full outcome text as well, since that is what the user sees;
        // no D-Bus error name may be left in it.
        const std::string shown = outcome_text(UpdateCheckOutcome::error(check_call_failure_detail(c.error)));
        EXPECT_EQ(shown.find("org.freedesktop"), std::string::npos) << shown;
    }
}

TEST(UpdateLinks, OnlyWebAddressesOpen) {
    struct Case {
        const char* address;
        bool opens;
    } cases[] = {
        {"https://code.quillfern.ch/Corvanta/App/releases/tag/v1.0.5", true},
        {"http://127.0.0.1:8080/releases/tag/v1.0.5", true},
        {"HTTPS://code.quillfern.ch/", true},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"javascript:alert(1)", false},
        {"ssh://host/repo", false},
        {"https://", false},
        {"https:///path", false},
        {"https://host/a b", false},
        {"https://host/\n", false},
        {"", false},
        {" https://host/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_openable_web_address(c.address), c.opens) << c.address;
}

}  // namespace
}  // namespace corvanta::updates
