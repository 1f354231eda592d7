// Entry-row helpers: the text of an entry row, and lining up the edit indicator of a password
// entry row with its reveal toggle.
//
// AdwEntryRow shows an edit indicator of its own that does not line up with a password row's
// reveal toggle. The program hides the toolkit's indicator (CSS class
// `corvanta-password-entry-builtin-edit`, zero-sized and invisible) and places an equivalent button
// of its own in the row's suffix box right after the reveal toggle, keeping it in step with the
// hidden one (visibility and sensitivity). The needles below find those buttons by icon name.
#pragma once

#include <gtk/gtk.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::form_fields {

inline constexpr std::string_view kEditNeedle = "document-edit";
inline const std::vector<std::string_view> kRevealNeedles = {"view-reveal", "view-conceal", "eye-not-looking", "eye-open"};

struct TextEntryRow {
    // The current text of an entry row (any GtkEditable), as an owned copy.
    [[nodiscard]] static std::string text(GtkWidget* row);
};

// Walks the descendants of `root` depth-first until `found` is set: a GtkButton or
// GtkToggleButton whose icon name contains one of the needles fills it.
void visit_descendants(GtkWidget* root, const std::vector<std::string_view>& needles, GtkWidget*& found);
// The first GtkBox (depth-first) among the row's descendants that directly holds a button.
[[nodiscard]] GtkWidget* find_suffix_box(GtkWidget* row);
// Installs the style sheet that hides the toolkit's indicator (once per process).
void ensure_password_entry_css();
// One attempt at the alignment; true when it was done.
bool align_password_entry_suffix_icons_once(GtkWidget* row);
// Prepares a row so that the alignment happens once, as soon as the row is realized.
void align_password_entry_suffix_icons(GtkWidget* row);
// Names a password entry row's reveal toggle for screen readers, "Show text" or "Hide text" as the
// row shows its text or not (libadwaita 1.2 leaves it unnamed: it reads as its icon's type name),
// in the language of the moment the row is built.
void name_reveal_button(GtkWidget* row);
// Keeps the program's edit button in step with the toolkit's hidden one.
void pin_suffix_edit_visibility(GtkWidget* builtin, GtkWidget* ours);

// The chosen value of an AdwComboRow shown whole instead of cut at 20 characters as libadwaita's
// own item does (for short, fixed choices beside a title or subtitle); the popup stays as it is.
void show_whole_choice(GtkWidget* combo_row);

}  // namespace corvanta::form_fields
