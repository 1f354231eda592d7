// What the parts of the Restore page share (page.hpp builds it; browser.hpp, archive_mounts.hpp
// and restore_start.hpp fill its right half): the page's state and context, the gradual filling of
// its long lists, finding its widgets again by name, its toasts and its one-text rows.
//
// Everything runs on the GTK thread.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui/restore/page_model.hpp"

namespace corvanta::restore {

using StatePtr = std::shared_ptr<PageState>;
// A flag the page sets around changes it makes itself, so the change handlers leave them alone.
using FlagPtr = std::shared_ptr<bool>;

// The page's context, one per GTK thread; a new page replaces the old one.
struct RestoreCtx {
    std::shared_ptr<GtkWidget> page;
    std::shared_ptr<AdwToastOverlay> toast_overlay;
    std::shared_ptr<AdwComboRow> profile_combo;
    StatePtr state;
    FlagPtr suppress_check_toggles;
    FlagPtr suppress_profile_change;
};

// A copy of the context; none before the first page was built.
[[nodiscard]] std::optional<RestoreCtx> page_ctx();
// Stores the context of a page just built.
void set_page_ctx(RestoreCtx ctx);
// The context's flag for check buttons, or a fresh false one without a context.
[[nodiscard]] FlagPtr suppress_check_toggles();

// How many rows a rebuild of the file list or the snapshot list adds at once (the rest follow in
// batches, one per frame drawn), and how many rows of the file list a rebuild adds on its own;
// further ones follow while that list is scrolled near its end. Every row of a list box costs its
// share of each layout and of each rebuild's removal, so a folder of tens of thousands of entries
// is never built in full up front; a row costs about a third of a millisecond to build and as much
// to lay out, so a batch and the frame that draws it each stay well below a frame's worth of stall.
inline constexpr std::size_t kRowBatch = 20;
inline constexpr std::size_t kEagerRows = 60;
// The snapshot list likewise, past one batch (more than two screenfuls at 1280x800): a first showing
// draws its rows in one frame. A batch appended later also turns the last row's rounded corners
// square, an animation of its own in the boxed list's style (a dozen frames), so the list grows
// past it only while there is less than a screenful left to scroll.
inline constexpr std::size_t kEagerSnapshotRows = kRowBatch;

// Appends rows 0 to `total` - 1 to `list` by calling `append` with each index, the first batch now
// and each next one at idle once the list's next frame is drawn (at idle at once while the list is
// not shown), for as long as `current` holds (a newer rebuild makes it false). Past `eager` rows a
// batch is added only while the list is scrolled near its end (resume_rows_on_scroll).
// `first` rows already in the list count as appended; past them the next batch follows as after a
// batch (at once none).
void append_rows_gradually(GtkListBox* list, std::size_t total, std::size_t eager, std::function<bool()> current,
                           std::function<void(std::size_t)> append, std::size_t first = 0);
// Lets the batches held back for `list` go on once it is scrolled near its end.
void resume_rows_on_scroll(GtkListBox* list);
// Drops the batches held back for `list`: its rows are being replaced.
void clear_held_fill(GtkListBox* list);

// The widget named `name` below `page` when it is of `type`; null otherwise.
[[nodiscard]] GtkWidget* find_typed(GtkWidget* page, std::string_view name, GType type);

// Makes the title and subtitle of a freshly made action row single lines, ellipsized at the end.
// A wrapping label is measured by laying its text out at width after width, in every layout pass
// that reaches it: in a long list that costs tens of milliseconds per frame.
void single_line_labels(GtkWidget* action_row);

// The page's message line above its buttons (hidden while it says nothing) and its text.
inline constexpr const char* kMessageRowName = "restore-message-row";
inline constexpr const char* kMessageName = "restore-message";
// The line beside the restore buttons that says where "Restore selected" writes the ticked
// entries, or why it cannot (hidden while nothing is ticked).
inline constexpr const char* kSelectedPlaceName = "restore-selected-place";

// What the page has to say (a refused or failed restore, a selection narrowed, a list that could
// not be loaded): on its own message line while the page is on screen, where it covers none of its
// buttons and switches; otherwise, as the user is elsewhere, a toast of the (escaped) text that
// stays 8 s.
void show_toast(AdwToastOverlay* overlay, std::string_view text);
// Empties the page's message line (another snapshot or profile chosen, a restore started).
void clear_message(GtkWidget* page);
// Empties it when it says `text` (a word that no longer holds); another message stays.
void clear_message_saying(GtkWidget* page, std::string_view text);
// A row holding only a dimmed, wrapping text (widget name "restore-info-row"), and appending one.
[[nodiscard]] GtkWidget* info_row(std::string_view text);
void append_info_row(GtkListBox* list, std::string_view text);
// The back button, the search entry and the two selection buttons.
void set_browse_controls_sensitive(GtkWidget* page, bool sensitive);

namespace detail {
// Called with the (unescaped) text of every message the page shows, on its line or as a toast;
// tests watch it.
void set_toast_observer(std::function<void(const std::string&)> observer);
// Called on the GTK thread when the snapshot list ("snapshots") or the folder listing ("folder")
// last asked for arrives from the service, before the page applies it; the page benchmark times
// from here.
void set_answer_observer(std::function<void(std::string_view)> observer);
void note_answer(std::string_view what);
}  // namespace detail

}  // namespace corvanta::restore
