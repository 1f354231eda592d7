// Messages shown so that they are read whole: a toast when one line of the overlay's width holds
// the text, else a dialog where it wraps. Runs on the GTK thread.
#pragma once

#include <adwaita.h>

#include <optional>
#include <string_view>

#include "gui/widgets/message_model.hpp"

namespace corvanta::message {

// Shows readable_message() of `text` over `overlay`: as a toast (escaped; `timeout_s`, else
// libadwaita's default) when its one line fits the overlay's width, else in a message dialog
// (widget name "message-dialog") over the overlay's window, split by message_parts(). Returns the
// toast, or null when a dialog showed the text (or nothing did, without an overlay).
AdwToast* show_message(AdwToastOverlay* overlay, std::string_view text, std::optional<unsigned> timeout_s = {});
// Shows readable_message() of `text` over `overlay` as a toast whatever its length (libadwaita
// ends a title longer than the overlay with an ellipsis), as show_message() shows a short one.
AdwToast* show_toast(AdwToastOverlay* overlay, std::string_view text, std::optional<unsigned> timeout_s = {});

}  // namespace corvanta::message
