// The Restore page: a profile chooser and that profile's snapshots on the left; on the right the
// chosen snapshot's archives and files (browser.hpp), the restore destination and the two restore
// buttons (restore_start.hpp). What these parts share is in page_shared.hpp.
//
// Everything runs on the GTK thread. The page's one state (PageState, page_model.hpp) is shared by
// its handlers and completions; each takes it only for its own steps, never across a service call,
// a dialog or a toast. Service calls run through dbus_runtime::spawn, each on its own connection;
// of the snapshot loads only the latest one's answer is applied. Widgets are found again by their
// widget names below the page root; a missing one (or one of another type) makes the step that
// needs it do nothing.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <string_view>

#include "core/client/restore/snapshots.hpp"
#include "gui/restore/page_model.hpp"
#include "gui/restore/page_shared.hpp"

namespace corvanta::restore {

// Builds the page (widget name "restore-page") and stores its context; no service call.
[[nodiscard]] GtkWidget* build_page(GtkWindow* main_window, AdwToastOverlay* overlay);
// Reloads the profiles, then the chosen (else the first) profile's paths and snapshots; nothing
// without a page. The rows shown stay until the answers, which change only what differs. The
// stored keys, which name the keys of encrypted snapshots, load beside them: their listing asks
// every profile's server, so the snapshots never wait for it, and its answer only marks the rows
// anew.
void refresh();

// Empties the snapshot list and loads the snapshots of `profile_id`.
void load_snapshots(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, std::int64_t profile_id);
// One snapshot's row (widget name "snap|{path}").
[[nodiscard]] GtkWidget* snapshot_row(const PbsSnapshotInfo& snapshot, const EncryptionMark& mark);
// Gives such a row the encryption mark `mark` (its icon, tooltip and what a screen reader hears).
void mark_snapshot_row(GtkWidget* row, const PbsSnapshotInfo& snapshot, const EncryptionMark& mark);

// Replaces the rows of the snapshot list (`widget` itself, or the one below it) by one text.
void show_snapshots_hint(GtkWidget* widget, std::string_view text);
// Shows "idle" on the right while no snapshot is chosen, "browse" while one is.
void update_right_panel(GtkWidget* page, const StatePtr& state);

}  // namespace corvanta::restore
