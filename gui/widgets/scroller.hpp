// The scrolled window every page and list of the program uses: it scrolls vertically only and
// takes the height it is given.
#pragma once

#include <gtk/gtk.h>

namespace corvanta::scroller {

// A scrolled window around `child` (null: none yet), never scrolling sideways, expanding
// vertically and, with `fill_width`, horizontally too.
[[nodiscard]] GtkWidget* vertical(GtkWidget* child, bool fill_width = true);

// True when less than one more page of the scrolled window around `inside` lies below what it
// shows (and when `inside` is in none): the point at which a list built gradually adds rows.
[[nodiscard]] bool near_end(GtkWidget* inside);

}  // namespace corvanta::scroller
