// A list of single choices that the keyboard walks the way the toolkit's own lists are walked,
// without choosing on the way: Tab and Shift+Tab enter and leave it as one stop (landing on the
// chosen row, else the first or last one), the arrow keys, Home, End and the page keys move the
// focus between its rows, and a row is chosen by a click, Enter or Space (the list's selection).
//
// GtkListBox of GTK 4.8 lets its selection follow the focus: Tab steps from row to row and every
// step, like every arrow key, selects the row it reaches. A list whose choice loads what the rest
// of the window shows would lose the user's place at each step. GTK thread only.
#pragma once

#include <gtk/gtk.h>

namespace corvanta::choice_list {

// Puts `list` (a GtkListBox in single selection) into a holder, which takes its place in the
// widget tree, and makes its key navigation move the focus only. The list itself stays as it is:
// its rows, its selection and its "row-selected" signal.
[[nodiscard]] GtkWidget* hold(GtkWidget* list);

}  // namespace corvanta::choice_list
