// What the Restore page's archive rows need of snapshot mounts: the state a row's mount button
// shows, what a click on it does, and the page's copy of the service's active mounts.
//
// The mount dialogs and requests themselves belong to mount_ui; this is the page's one place that
// calls them.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "gui/restore/browser_model.hpp"
#include "gui/restore/page_shared.hpp"
#include "gui/state/mount_ui_model.hpp"

namespace corvanta::restore {

using ArchiveMountState = mount_ui::MountState;

// The mount state of an archive of the chosen snapshot; not mounted while no profile or snapshot
// is chosen.
[[nodiscard]] ArchiveMountState archive_mount_state(const PageState& state, std::string_view archive);

// A click on an archive row's mount button: opens a mounted archive's folder, or asks and mounts
// it (the row shows "Mounting…" until the answer, then the page reloads the active mounts).
// `redraw` redraws the file list (browser.hpp: file_list_redraw()) for each change of the row.
void archive_mount_clicked(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                           const browser::ArchiveBrowseItem& item, std::function<void()> redraw);

// Reloads the active mounts (a failure keeps the old list), then calls `redraw`.
void refresh_active_mounts(const StatePtr& state, std::function<void()> redraw);

}  // namespace corvanta::restore
