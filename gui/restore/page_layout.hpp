// The Restore page's widget tree, with every widget name its handlers find again, and the pane's
// first split.
#pragma once

#include <gtk/gtk.h>

namespace corvanta::restore {

// The widgets the page connects right after building them; the rest it finds by name.
struct PageWidgets {
    GtkWidget* page = nullptr;           // "restore-page"
    GtkWidget* profile_combo = nullptr;  // AdwComboRow, no model yet
    GtkWidget* snapshots = nullptr;      // "restore-snapshots-list"
};

[[nodiscard]] PageWidgets build_page_widgets();

// Puts `paned` into a frame that watches its width and, the first time the pane is at least 820
// wide, sets its split once (pane_split_position); the user's drags are never undone. GTK 4.8's
// paned has no width notification, so the frame's layout reports the width it allocates.
[[nodiscard]] GtkWidget* bind_restore_paned_split(GtkWidget* paned);

}  // namespace corvanta::restore
