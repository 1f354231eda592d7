// What the Restore page's archive rows need of snapshot mounts: the state a row's mount button
// shows, what a click on it does, and the page's copy of the service's active mounts.
//
// The mount dialogs and requests themselves belong to mount_ui; this is the page's one place that
// calls them.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <string_view>

#include "gui/restore/browser_model.hpp"
#include "gui/restore/page.hpp"
#include "gui/state/mount_ui_model.hpp"

namespace corvanta::restore {

using ArchiveMountState = mount_ui::MountState;

// The mount state of an archive of the chosen snapshot; not mounted while no profile or snapshot
// is chosen.
[[nodiscard]] ArchiveMountState archive_mount_state(const PageState& state, std::string_view archive);

// A click on an archive row's mount button: opens a mounted archive's folder, or asks and mounts
// it (the row shows "Mounting…" until the answer, then the page reloads the active mounts).
void archive_mount_clicked(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                           const browser::ArchiveBrowseItem& item);

// Reloads the active mounts (a failure keeps the old list) and redraws the file list.
void refresh_active_mounts(const StatePtr& state, GtkWidget* page);

}  // namespace corvanta::restore
