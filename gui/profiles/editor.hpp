// The profile editor. Not part of this build yet: presenting it says so in a toast.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "core/model/profile.hpp"
#include "glib/object_slot.hpp"

namespace corvanta::profiles::editor {

// The editor's window while it is open.
inline thread_local glib::ObjectSlot<GtkWindow> EDITOR_WINDOW;

// Opens the editor for `profile` (a new profile when none); `on_saved` runs after a save.
void present(GtkWindow* main_window, const std::optional<profile::BackupProfile>& profile,
             std::function<void()> on_saved);

}  // namespace corvanta::profiles::editor
