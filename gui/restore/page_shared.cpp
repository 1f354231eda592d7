#include "gui/restore/page_shared.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/widgets/message.hpp"
#include "gui/widgets/scroller.hpp"
#include "gui/widgets/util.hpp"

namespace corvanta::restore {

namespace {

thread_local std::optional<RestoreCtx> PAGE_CTX;
thread_local std::function<void(const std::string&)> TOAST_OBSERVER;
thread_local std::function<void(std::string_view)> ANSWER_OBSERVER;

// The batches of a gradual fill still to come.
struct RowFill {
    std::size_t next = 0;
    std::size_t total = 0;
    std::size_t eager = 0;
    std::function<bool()> current;
    std::function<void(std::size_t)> append;
};

constexpr const char* kHeldFillKey = "corvanta-held-rows";

void fill_step(const std::shared_ptr<GtkListBox>& list, const std::shared_ptr<RowFill>& fill);

// Goes on with the held fill once the list is near the end of its scrolled window.
void resume_if_near_end(GtkListBox* list) {
    auto* held = static_cast<std::shared_ptr<RowFill>*>(g_object_get_data(G_OBJECT(list), kHeldFillKey));
    if (held == nullptr || !scroller::near_end(GTK_WIDGET(list))) return;
    std::shared_ptr<RowFill> fill = *held;
    clear_held_fill(list);
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [list = glib::share(list), fill] { fill_step(list, fill); });
}

// Holds the rest of a fill until the list is scrolled near its end, once past its eager rows, or
// adds the next batch after the next frame. Whether a held list is near its end is known only once
// its rows are laid out: it is looked at after the next frame (a list too short to fill its view
// gets no scroll that would resume it) and at every change of its scroll range.
void fill_later(const std::shared_ptr<GtkListBox>& list, const std::shared_ptr<RowFill>& fill) {
    if (fill->next >= fill->total) return;
    if (fill->next >= fill->eager) {
        g_object_set_data_full(G_OBJECT(list.get()), kHeldFillKey, new std::shared_ptr<RowFill>(fill),
                               [](gpointer p) { delete static_cast<std::shared_ptr<RowFill>*>(p); });
        scroller::after_next_frame(GTK_WIDGET(list.get()), [list] { resume_if_near_end(list.get()); });
        return;
    }
    // One batch per frame, below drawing: the window keeps painting and taking input between
    // batches, and no frame lays out the rows of several.
    scroller::after_next_frame(GTK_WIDGET(list.get()), [list, fill] { fill_step(list, fill); });
}

void fill_step(const std::shared_ptr<GtkListBox>& list, const std::shared_ptr<RowFill>& fill) {
    if (!fill->current()) return;
    const std::size_t end = std::min(fill->total, fill->next + kRowBatch);
    for (std::size_t i = fill->next; i < end; ++i) fill->append(i);
    fill->next = end;
    fill_later(list, fill);
}

}  // namespace

void clear_held_fill(GtkListBox* list) { g_object_set_data(G_OBJECT(list), kHeldFillKey, nullptr); }

void append_rows_gradually(GtkListBox* list, std::size_t total, std::size_t eager, std::function<bool()> current,
                           std::function<void(std::size_t)> append, std::size_t first) {
    clear_held_fill(list);
    auto fill = std::make_shared<RowFill>(RowFill{first, total, eager, std::move(current), std::move(append)});
    // Rows kept from before are already drawn: past them the fill goes on as after a batch.
    if (first > 0) {
        fill_later(glib::share(list), fill);
    } else {
        fill_step(glib::share(list), fill);
    }
}

void resume_rows_on_scroll(GtkListBox* list) {
    GtkWidget* scroller = gtk_widget_get_ancestor(GTK_WIDGET(list), GTK_TYPE_SCROLLED_WINDOW);
    if (scroller == nullptr) return;
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    for (const char* signal : {"value-changed", "changed"}) {
        glib::connect(adj, signal, [list](GtkAdjustment*) { resume_if_near_end(list); });
    }
}

std::optional<RestoreCtx> page_ctx() { return PAGE_CTX; }

void set_page_ctx(RestoreCtx ctx) { PAGE_CTX = std::move(ctx); }

FlagPtr suppress_check_toggles() {
    if (PAGE_CTX) return PAGE_CTX->suppress_check_toggles;
    return std::make_shared<bool>(false);
}

GtkWidget* find_typed(GtkWidget* page, std::string_view name, GType type) {
    GtkWidget* found = util::find_child_by_name(page, name);
    return found != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(found, type) ? found : nullptr;
}

void detail::set_toast_observer(std::function<void(const std::string&)> observer) {
    TOAST_OBSERVER = std::move(observer);
}

void detail::set_answer_observer(std::function<void(std::string_view)> observer) {
    ANSWER_OBSERVER = std::move(observer);
}

void detail::note_answer(std::string_view what) {
    if (ANSWER_OBSERVER) ANSWER_OBSERVER(what);
}

void show_toast(AdwToastOverlay* overlay, std::string_view text) {
    if (TOAST_OBSERVER) TOAST_OBSERVER(std::string(text));
    // A toast lies over the bottom of the page, where its buttons and switches are.
    GtkWidget* page = PAGE_CTX ? PAGE_CTX->page.get() : nullptr;
    GtkWidget* row = page != nullptr ? util::find_child_by_name(page, kMessageRowName) : nullptr;
    GtkWidget* line = page != nullptr ? util::find_child_by_name(page, kMessageName) : nullptr;
    if (row != nullptr && line != nullptr && GTK_IS_LABEL(line) && gtk_widget_get_mapped(page)) {
        gtk_label_set_text(GTK_LABEL(line), std::string(text).c_str());
        gtk_widget_set_visible(row, TRUE);
        return;
    }
    message::show_message(overlay, text, 8);
}

void clear_message(GtkWidget* page) {
    if (page == nullptr) return;
    GtkWidget* row = util::find_child_by_name(page, kMessageRowName);
    GtkWidget* line = util::find_child_by_name(page, kMessageName);
    if (row == nullptr || line == nullptr || !GTK_IS_LABEL(line)) return;
    gtk_label_set_text(GTK_LABEL(line), "");
    gtk_widget_set_visible(row, FALSE);
}

void clear_message_saying(GtkWidget* page, std::string_view text) {
    GtkWidget* line = page != nullptr ? util::find_child_by_name(page, kMessageName) : nullptr;
    if (line == nullptr || !GTK_IS_LABEL(line) || text != gtk_label_get_text(GTK_LABEL(line))) return;
    clear_message(page);
}

GtkWidget* info_row(std::string_view text) {
    GtkWidget* row = util::label_row(text, "restore-info-row", 10);
    gtk_widget_add_css_class(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)), "dim-label");
    return row;
}

void append_info_row(GtkListBox* list, std::string_view text) { gtk_list_box_append(list, info_row(text)); }

void single_line_labels(GtkWidget* action_row) {
    // The row's own title and subtitle labels carry these classes.
    std::vector<GtkWidget*> todo{action_row};
    while (!todo.empty()) {
        GtkWidget* w = todo.back();
        todo.pop_back();
        if (GTK_IS_LABEL(w) && (gtk_widget_has_css_class(w, "title") || gtk_widget_has_css_class(w, "subtitle"))) {
            gtk_label_set_wrap(GTK_LABEL(w), FALSE);
            gtk_label_set_ellipsize(GTK_LABEL(w), PANGO_ELLIPSIZE_END);
            continue;
        }
        for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
            todo.push_back(c);
        }
    }
}

void set_browse_controls_sensitive(GtkWidget* page, bool sensitive) {
    for (const char* name : {"restore-back-btn", "restore-search", "restore-select-all-btn", "restore-clear-sel-btn"}) {
        if (GtkWidget* w = util::find_child_by_name(page, name)) gtk_widget_set_sensitive(w, sensitive);
    }
}

}  // namespace corvanta::restore
