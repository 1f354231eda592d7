// The update check's decisions, free of the toolkit: the texts a check's outcome and the stored
// update state show, the update dialog's three forms and what each answer does, the rule that
// prompts for a release at most once per process, and which release addresses may be opened.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs/updates/release_check.hpp"
#include "core/store/update_state.hpp"
#include "gui/link/dbus_client.hpp"

namespace corvanta::updates {

// "You are running the latest version.", "Update check failed: {detail}" or "Version {version} is
// available." (translated): the toast and status text of a finished check.
[[nodiscard]] std::string outcome_text(const UpdateCheckOutcome& outcome);
// What a check that never reached an answer reports as its detail: a sentence, never a D-Bus
// error name — the service not running, not answering, or the error's own message.
[[nodiscard]] std::string check_call_failure_detail(const dbus_client::DbusClientError& error);

// The status row's text from the stored state. The About page's own view puts a failed last check
// first; the periodic refresh puts a stored newer release first.
enum class StatusOrder { ErrorFirst, ReleaseFirst };
[[nodiscard]] std::string status_text(const UpdateState& state, StatusOrder order);

// Which update dialog a system gets: installing is offered where a package can be installed; a
// Flatpak installation is sent to the release page; anything else is told it is not supported.
enum class DialogForm { Install, Flatpak, Unsupported };
[[nodiscard]] DialogForm dialog_form(bool can_install_packages, bool flatpak);

struct DialogResponse {
    std::string id;
    std::string label;  // translated
    bool suggested = false;
};
// One update dialog as it is shown (texts translated; the body is plain text).
struct UpdateDialogContent {
    std::string heading;
    std::string body;
    std::vector<DialogResponse> responses;  // in order
    std::string close_response;             // what Escape or closing the dialog answers
};
[[nodiscard]] UpdateDialogContent update_dialog_content(DialogForm form, const UpdateAvailability& availability);

// What an answer to the dialog does. Declining the install or Flatpak form dismisses the release
// (no automatic prompt for its tag any more); the unsupported form forgets nothing.
enum class DialogAction { StartInstall, OpenReleasePage, Dismiss, Nothing };
[[nodiscard]] DialogAction dialog_action(DialogForm form, std::string_view response);

// The automatic prompt's memory for one process: a release is offered at most once per tag, and
// never when its tag was dismissed or it is not newer than the program.
class PromptMemory {
public:
    // True (and the tag remembered) when the prompt may show this release now.
    [[nodiscard]] bool should_prompt(const UpdateState& state, const UpdateAvailability& availability);

private:
    std::optional<std::string> last_prompted_tag_;
};

// Whether a release page address from the service may be handed to the desktop's URI handler:
// only a web address (http:// or https://, any case) with a host and no spaces or control
// characters; anything else (file:, a program's own scheme, …) is never opened.
[[nodiscard]] bool is_openable_web_address(std::string_view address);

}  // namespace corvanta::updates
