// The Restore page's file browser: the chosen snapshot's archives (each with an optional preview
// of its top level and a mount button), one folder of an archive at a time, the search over what
// is shown, and the ticked files and folders a restore takes.
//
// A catalog folder can hold tens of thousands of entries. Listings arrive with their search keys
// computed on the worker (browser_model.hpp); the list shows the first rows at once and adds more
// in idle batches, up to a few dozen and then as the user scrolls towards its end, so neither a
// large reply nor a search keystroke blocks the window, and a newer rebuild stops the batches of
// an older one. A rebuild gives the rows already there their new contents in place where it can
// (a search keystroke changes texts, it builds no rows), and the rows' texts are single lines.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "gui/restore/browser_model.hpp"
#include "gui/restore/page_shared.hpp"

namespace corvanta::restore {

// Rebuilds "restore-file-list" from the state, filtered by `search`.
void repopulate_file_list_from_state(GtkWidget* page, const StatePtr& state, std::string_view search);
// The text of "restore-search" ("" without one).
[[nodiscard]] std::string search_text(GtkWidget* page);
// A call that rebuilds "restore-file-list" of `page` (held until the call is dropped) from the
// state, filtered by the search as it is then: what a change of the mounts redraws with.
[[nodiscard]] std::function<void()> file_list_redraw(GtkWidget* page, const StatePtr& state);

// Asks for the folder `current_path` of `current_archive` and shows it when it arrives.
void load_catalog(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state);
// Shows the top folder of an archive; the selection and the previews stay.
void enter_archive(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, const std::string& archive);
// Back to the archive list.
void enter_archive_list(GtkWidget* page, const StatePtr& state);
// Opens or closes an archive's preview; opening loads it once.
void toggle_archive_expanded(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                             const std::string& archive, bool expand, std::string_view search);
// The path label, the back button and the search placeholder.
void update_path_ui(GtkWidget* page, const StatePtr& state);

// Connects the search entry, the file list's activation, the back button and the two selection
// buttons.
void connect_browser_handlers(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                              const FlagPtr& suppress_checks);

namespace browser {

// An entry's row (widget name: its selection key) with its check button "restore-item-check".
[[nodiscard]] GtkWidget* build_file_row(const CatalogEntry& entry, bool ticked);
// Makes a row of build_file_row show another entry: name, texts, icon, tooltip, check state and
// the entry its activation and its check button act on. The check button's toggle is not
// suppressed here.
void update_file_row(GtkWidget* row, const CatalogEntry& entry, bool ticked);
// Sets the check buttons of the rows built so far from the selection, under the suppress flag.
void sync_visible_checks(GtkListBox* list, const Selection& selection, const FlagPtr& suppress);

}  // namespace browser

}  // namespace corvanta::restore
