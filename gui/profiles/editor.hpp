// The profile editor: one modal window (at most one at a time) in which a new profile is created or
// a stored one is changed or deleted. Save checks the form in a fixed order, then stores the
// profile through the service and reads it back to make sure the hook commands arrived.
//
// GTK thread only. Every service call runs on a worker; completions hold their own references, so
// closing the editor while a call is in flight is safe. The window itself is kept, hidden, between
// uses and shows each use's own header and form; a use's late completions touch only its own form.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "core/model/profile.hpp"
#include "glib/object_slot.hpp"
#include "gui/profiles/editor_form.hpp"

namespace corvanta::profiles::editor {

// The editor's window while it is open.
inline thread_local glib::ObjectSlot<GtkWindow> EDITOR_WINDOW;

// Opens the editor for `profile` (a new profile when none); `on_saved` runs after a save or a
// delete. Returns at once.
void present(GtkWindow* main_window, const std::optional<profile::BackupProfile>& profile,
             std::function<void()> on_saved);

// Loads the profile anew by its id and presents that copy (a new profile when none). A failed load
// is logged ("failed to load profile for editing") and opens nothing.
void open(GtkWindow* main_window, const std::optional<profile::BackupProfile>& profile, std::function<void()> on_saved);

namespace detail {
// The form and the lifecycle sections of the editor presented last, while it lives (tests).
[[nodiscard]] EditorWidgetsPtr last_form();
[[nodiscard]] std::optional<lifecycle_panel::LifecycleWidgets> last_lifecycle();
}  // namespace detail

}  // namespace corvanta::profiles::editor
