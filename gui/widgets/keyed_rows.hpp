// The rows of a list box that follow a list of items from one answer to the next, so that a page
// shown again keeps what it shows: a row whose item came back unchanged stays the same widget
// (no layout, no flicker, its focus kept), a changed or new item gets a row at its place, and the
// rows of items gone are removed. Building a row (and laying it out) costs far more than comparing
// its item, and a page asks the service again at every showing.
//
// A row remembers the item it was built for (set_row_item); the page compares that with the new
// answer to say which rows it keeps (update_rows). Everything here runs on the GTK thread.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace corvanta::keyed_rows {

namespace detail {
inline constexpr const char* kItemKey = "corvanta-row-item";
}  // namespace detail

// Stores a copy of `item` on `row`, freed with the row.
template <class Item>
void set_row_item(GtkWidget* row, Item item) {
    g_object_set_data_full(G_OBJECT(row), detail::kItemKey, new Item(std::move(item)),
                           [](gpointer p) { delete static_cast<Item*>(p); });
}

// The item stored on `row` by set_row_item<Item>; null when none was. The caller names the type it
// stored: the rows of one list hold items of one type.
template <class Item>
[[nodiscard]] const Item* row_item(GtkWidget* row) {
    return static_cast<const Item*>(g_object_get_data(G_OBJECT(row), detail::kItemKey));
}

// Brings the children of `list` to the rows of `count` items, in order. `kept(i)` is the child of
// the list that shows item i unchanged (null when none does; a child named twice is kept once):
// it stays the same widget and is moved only when it is out of order. `build(i)` makes the row of
// every other item, inserted at its place. Every other child of the list is removed; the removed
// rows are freed at idle priority, after the new ones are drawn. Nothing changes when every item's
// row is kept in order.
void update_rows(GtkListBox* list, std::size_t count, const std::function<GtkWidget*(std::size_t)>& kept,
                 const std::function<GtkWidget*(std::size_t)>& build);

// Leaves `list` showing only one row named `name` holding a label with `text` (the empty or the
// error row): nothing changes when it already does; otherwise every child is removed (freed at
// idle priority) and `build()` makes that row.
void show_only_label_row(GtkListBox* list, const char* name, std::string_view text,
                         const std::function<GtkWidget*()>& build);

}  // namespace corvanta::keyed_rows
