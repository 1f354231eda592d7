/*
 * Turns check outcomes, the stored state and dialog answers into translated texts and enum values,
 * without touching a widget. The dialog functions are linked by DialogForm and by plain response
 * ids: dialog_form() picks the form, update_dialog_content() gives its buttons their ids, and
 * dialog_action() compares the answer with those same ids, so an id must change in both places
 * together. PromptMemory alone keeps something between calls; the rest depends on its arguments,
 * the translation and the installed version.
 */
#include "gui/state/updates_model.hpp"

#include <cctype>

#include "core/jobs/updates/release.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::updates {

namespace {

using i18n::tr_fmt;

std::string available_text(const UpdateAvailability& availability) {
    return tr_fmt("Version {version} is available.", {{"version", availability.version}});
}

// A stored release counts only while it is newer than the installed program, so one that has since
// been installed is no longer offered. The first test also guards the dereference.
bool newer_available(const UpdateState& state) {
    return state.available && is_update_newer_than_installed(*state.available);
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string outcome_text(const UpdateCheckOutcome& outcome) {
    switch (outcome.kind) {
        case UpdateCheckOutcome::Kind::UpToDate: return tr_fmt("You are running the latest version.");
        case UpdateCheckOutcome::Kind::Error:
            return tr_fmt("Update check failed: {detail}", {{"detail", outcome.message}});
        case UpdateCheckOutcome::Kind::UpdateAvailable:
            // Without a release there is no version to name, and the text falls through to the one
            // for an up-to-date program.
            if (outcome.availability) return available_text(*outcome.availability);
            break;
    }
    return tr_fmt("You are running the latest version.");
}

// Goes from the specific to the general. The error name is looked at only for an error reply, and
// the two timeout names get their own sentence before the reply's message is considered; a missing
// or empty message ends in the general refusal.
std::string check_call_failure_detail(const dbus_client::DbusClientError& error) {
    if (dbus_client::is_service_unreachable(error)) return tr_fmt("The Corvanta background service is not running.");
    if (error.kind() != dbus_client::DbusClientError::Kind::ErrorReply) return error.display();
    const std::string& name = error.error_name();
    if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout") {
        return tr_fmt("The Corvanta background service did not answer.");
    }
    const auto& message = error.message();
    if (message && !message->empty()) return *message;
    return tr_fmt("The Corvanta background service refused the check.");
}

// With last_error "no route" and a newer release 2.1 stored, ErrorFirst gives "Last check failed:
// no route" and ReleaseFirst gives "Version 2.1 is available." With neither, the first names the
// installed version and the second says it is the latest.
std::string status_text(const UpdateState& state, StatusOrder order) {
    if (order == StatusOrder::ErrorFirst) {
        if (state.last_error) return tr_fmt("Last check failed: {detail}", {{"detail", *state.last_error}});
        if (newer_available(state)) return available_text(*state.available);
        return tr_fmt("Installed version {version}", {{"version", kProgramVersion}});
    }
    if (newer_available(state)) return available_text(*state.available);
    if (!state.last_error) return tr_fmt("You are running the latest version.");
    return tr_fmt("Last update check failed: {detail}", {{"detail", *state.last_error}});
}

// Being able to install wins: (true, true) gives Install, and the Flatpak flag decides only when
// packages cannot be installed.
DialogForm dialog_form(bool can_install_packages, bool flatpak) {
    if (can_install_packages) return DialogForm::Install;
    return flatpak ? DialogForm::Flatpak : DialogForm::Unsupported;
}

UpdateDialogContent update_dialog_content(DialogForm form, const UpdateAvailability& availability) {
    // The blank line belongs to the notes, so a release with missing or empty notes leaves no gap
    // at the end of the body.
    const std::string notes =
        availability.notes && !availability.notes->empty() ? "\n\n" + *availability.notes : std::string();
    const std::string heading = tr_fmt("New version available");
    switch (form) {
        case DialogForm::Install:
            return {heading,
                    tr_fmt("Version {version} is available. Do you want to update now?",
                           {{"version", availability.version}}) +
                        notes,
                    {{"later", tr_fmt("Not now"), false}, {"update", tr_fmt("Update now"), true}},
                    "later"};
        case DialogForm::Flatpak:
            return {heading,
                    tr_fmt("Version {version} is available. Open the release page to download the Flatpak bundle or "
                           "installation instructions.",
                           {{"version", availability.version}}) +
                        notes,
                    {{"later", tr_fmt("Not now"), false}, {"open", tr_fmt("Open release page"), true}},
                    "later"};
        case DialogForm::Unsupported: break;
    }
    return {tr_fmt("Updates not supported"),
            tr_fmt("Automatic installation is only available on Debian/Ubuntu (.deb) and Fedora/RHEL (.rpm) systems."),
            {{"open", tr_fmt("Open release page"), true}, {"close", tr_fmt("Close"), false}},
            "close"};
}

// For the first two forms every answer but the accepting one dismisses, including the "later" that
// closing the dialog sends. In the unsupported form "close" does nothing, so the tag is not
// dismissed.
DialogAction dialog_action(DialogForm form, std::string_view response) {
    switch (form) {
        case DialogForm::Install: return response == "update" ? DialogAction::StartInstall : DialogAction::Dismiss;
        case DialogForm::Flatpak: return response == "open" ? DialogAction::OpenReleasePage : DialogAction::Dismiss;
        case DialogForm::Unsupported: break;
    }
    return response == "open" ? DialogAction::OpenReleasePage : DialogAction::Nothing;
}

bool PromptMemory::should_prompt(const UpdateState& state, const UpdateAvailability& availability) {
    if (!should_notify_user(state, availability)) return false;
    if (last_prompted_tag_ == availability.tag) return false;
    // Remembered only after both tests pass, so a release refused by should_notify_user() is not
    // used up and may still prompt later. Asked for v2, v2 and v3, all allowed, this answers true,
    // false, true.
    last_prompted_tag_ = availability.tag;
    return true;
}

bool is_openable_web_address(std::string_view address) {
    std::string_view rest;
    if (starts_with_no_case(address, "https://")) {
        rest = address.substr(8);
    } else if (starts_with_no_case(address, "http://")) {
        rest = address.substr(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/') return false;
    for (char c : address) {
        const auto u = static_cast<unsigned char>(c);
        // Refuses control characters, space and DEL anywhere in the address. Bytes from 0x80 up
        // pass; without the unsigned cast they could be negative and be refused too.
        if (u <= 0x20 || u == 0x7f) return false;
    }
    return true;
}

}  // namespace corvanta::updates
