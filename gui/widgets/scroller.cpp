/*
 * Wraps content in a scrolled window and supports lists that grow as the user scrolls. A caller
 * adds rows, waits with after_next_frame until they are laid out, then asks near_end whether more
 * are needed; asked earlier, near_end would judge by the old extent.
 */
#include "gui/widgets/scroller.hpp"

#include <memory>
#include <utility>

#include "glib/main_context.hpp"
#include "glib/signal.hpp"

namespace corvanta::scroller {

GtkWidget* vertical(GtkWidget* child, bool fill_width) {
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    if (fill_width) gtk_widget_set_hexpand(scrolled, TRUE);
    gtk_widget_set_vexpand(scrolled, TRUE);
    if (child != nullptr) gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), child);
    return scrolled;
}

bool near_end(GtkWidget* inside) {
    GtkWidget* scrolled = gtk_widget_get_ancestor(inside, GTK_TYPE_SCROLLED_WINDOW);
    if (scrolled == nullptr) return true;
    GtkAdjustment* range = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
    const double page = gtk_adjustment_get_page_size(range);
    // With an upper end of 1000 and a page of 300, a value of 450 leaves 250 below and gives true,
    // while 400 leaves exactly 300 and gives false.
    return gtk_adjustment_get_upper(range) - (gtk_adjustment_get_value(range) + page) < page;
}

void after_next_frame(GtkWidget* widget, std::function<void()> then) {
    GdkFrameClock* clock = gtk_widget_get_mapped(widget) ? gtk_widget_get_frame_clock(widget) : nullptr;
    if (clock == nullptr) {
        glib::idle_once(G_PRIORITY_DEFAULT_IDLE, std::move(then));
        return;
    }
    // The handler goes with the clock when no frame comes any more (its window closed).
    auto painted = std::make_shared<glib::Connection>();
    auto fired = std::make_shared<bool>(false);
    *painted = glib::connect_scoped(clock, "after-paint", [painted, fired, then = std::move(then)](GdkFrameClock*) {
        // More frames may be painted before the idle callback runs, so the flag keeps `then` to a
        // single run.
        if (*fired) return;
        *fired = true;
        // Disconnecting waits for idle, so the handler is not removed while it is still running.
        glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [painted, then] {
            painted->disconnect();
            then();
        });
    });
}

}  // namespace corvanta::scroller
