// The widget names of the two dialogs the program opens on the main window by itself: the release
// notes after an upgrade and the prompt for a newer release. Neither opens over the other: each
// waits for a dialog of the other's name to close, so both names sit below both modules.
#pragma once

namespace corvanta::release_notes {
inline constexpr const char* kDialogName = "release-notes-dialog";
}  // namespace corvanta::release_notes

namespace corvanta::updates {
inline constexpr const char* kDialogName = "update-dialog";
}  // namespace corvanta::updates
