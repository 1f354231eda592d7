// The scrolled window every page and list of the program uses: it scrolls vertically only and
// takes the height it is given.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace corvanta::scroller {

// A scrolled window around `child` (null: none yet), never scrolling sideways, expanding
// vertically and, with `fill_width`, horizontally too.
[[nodiscard]] GtkWidget* vertical(GtkWidget* child, bool fill_width = true);

// True when less than one more page of the scrolled window around `inside` lies below what it
// shows (and when `inside` is in none): the point at which a list built gradually adds rows.
[[nodiscard]] bool near_end(GtkWidget* inside);

// Runs `then` at idle once the next frame of `widget` is drawn (at idle at once while it is not
// shown): the point at which rows just added are laid out, so near_end tells where they end. No
// frame is asked for: called after a change to the widget, whose frame follows (a frame asked for
// with nothing to draw would count as a redraw of its own).
void after_next_frame(GtkWidget* widget, std::function<void()> then);

}  // namespace corvanta::scroller
