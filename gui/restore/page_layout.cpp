#include "gui/restore/page_layout.hpp"

#include <adwaita.h>

#include <memory>
#include <string>

#include "glib/main_context.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/restore/page_model.hpp"
#include "gui/restore/page_shared.hpp"
#include "gui/widgets/choice_list.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::restore {

using i18n::tr_fmt;
using icons::Icon;

namespace {

constexpr const char* kSplitDoneKey = "corvanta-split-done";
// The lists' least heights: small, so that a 600 px high window holds the page; whatever else
// there is goes to them.
constexpr int kSnapshotsMinHeight = 100;
constexpr int kFilesMinHeight = 120;
// The file list's rows, one line of name and one of details each, without the spare height of a
// settings row: eight of them fit beside the buttons on a 600 px high window.
constexpr const char* kCompactRowsCss =
    "#restore-file-list row > box.header { min-height: 36px; }"
    "#restore-file-list row > box.header > box.title { margin-top: 3px; margin-bottom: 3px; border-spacing: 1px; }";

void install_compact_rows_style() {
    static bool installed = false;
    GdkDisplay* display = gdk_display_get_default();
    if (installed || display == nullptr) return;
    installed = true;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kCompactRowsCss, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

GtkWidget* vbox(int spacing) { return gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing); }
GtkWidget* hbox(int spacing) { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing); }

GtkWidget* icon_button(Icon icon, const std::string& tooltip, const char* name) {
    GtkWidget* button = gtk_button_new_from_icon_name(icons::shown_name(icon));
    gtk_widget_set_tooltip_text(button, tooltip.c_str());
    util::set_accessible_label(button, tooltip);
    gtk_widget_set_name(button, name);
    return button;
}

GtkWidget* label(const std::string& text, const char* css_class) {
    GtkWidget* l = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(l), text.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    if (css_class != nullptr) gtk_widget_add_css_class(l, css_class);
    return l;
}

// A scrolled pane follows the focus of what it holds; it is no stop of its own, which a screen
// reader would meet as a nameless one.
void unfocusable_pane(GtkWidget* scrolled_window) { gtk_widget_set_focusable(scrolled_window, FALSE); }

GtkWidget* scrolled(GtkWidget* child, int min_height, int min_width) {
    GtkWidget* s = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(s), min_height);
    gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(s), min_width);
    gtk_widget_set_vexpand(s, TRUE);
    unfocusable_pane(s);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(s), child);
    return s;
}

GtkWidget* status_area() {
    GtkWidget* box = vbox(8);
    gtk_widget_set_name(box, "restore-status-box");
    gtk_widget_set_margin_bottom(box, 4);
    gtk_widget_set_visible(box, FALSE);
    GtkWidget* head = hbox(12);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_name(spinner, "restore-status-spinner");
    GtkWidget* title = label(tr_fmt("Restore running…"), "title-4");
    gtk_widget_set_hexpand(title, TRUE);
    gtk_box_append(GTK_BOX(head), spinner);
    gtk_box_append(GTK_BOX(head), title);
    GtkWidget* detail = label("", "dim-label");
    gtk_widget_set_name(detail, "restore-status-detail");
    gtk_label_set_wrap(GTK_LABEL(detail), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(detail), PANGO_WRAP_WORD_CHAR);  // a client error may have no blanks
    GtkWidget* progress = gtk_progress_bar_new();
    gtk_widget_set_name(progress, "restore-status-progress");
    gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(progress), 0.08);
    gtk_box_append(GTK_BOX(box), head);
    gtk_box_append(GTK_BOX(box), detail);
    gtk_box_append(GTK_BOX(box), progress);
    return box;
}

GtkWidget* destination_group();

// The page's own message line, above its buttons: what the page has to say about the selection or
// a restore goes here rather than into a toast, which would lie over the buttons and the switches.
GtkWidget* message_row() {
    GtkWidget* box = hbox(8);
    gtk_widget_set_name(box, kMessageRowName);
    gtk_widget_set_visible(box, FALSE);
    GtkWidget* image = gtk_image_new_from_icon_name(icons::shown_name(Icon::Information));
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    util::set_decorative(image);
    GtkWidget* text = label("", nullptr);
    gtk_widget_set_name(text, kMessageName);
    gtk_label_set_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);  // a client error may have no blanks
    gtk_label_set_selectable(GTK_LABEL(text), TRUE);
    // Its text can be selected and copied with the pointer, but Tab passes it by: a line to read
    // is nothing to act on, and the buttons and switches around it are what the keys are for.
    gtk_widget_set_can_focus(text, FALSE);
    gtk_widget_set_hexpand(text, TRUE);
    gtk_box_append(GTK_BOX(box), image);
    gtk_box_append(GTK_BOX(box), text);
    return box;
}

// The line that names where "Restore selected" writes: the ticked entries may come from another
// archive than the one open, whose place the folder field names.
GtkWidget* selected_place_line() {
    GtkWidget* line = label("", nullptr);
    gtk_widget_set_name(line, kSelectedPlaceName);
    gtk_label_set_wrap(GTK_LABEL(line), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(line), PANGO_WRAP_WORD_CHAR);  // a folder may be one long word
    gtk_widget_set_visible(line, FALSE);
    return line;
}

GtkWidget* left_column(PageWidgets& w) {
    GtkWidget* col = vbox(16);
    // Narrower than the first design (320 + 480), so the page fits an 800 px wide screen.
    gtk_widget_set_size_request(col, 300, -1);
    gtk_widget_set_margin_end(col, 10);
    gtk_widget_set_hexpand(col, TRUE);
    gtk_widget_set_vexpand(col, TRUE);
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group),
                                    util::escape_pango_markup(tr_fmt("Select a snapshot")).c_str());
    w.profile_combo = adw_combo_row_new();
    // Titled as it is read: the chosen profile's name alone does not say what the row chooses.
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(w.profile_combo),
                                  util::escape_pango_markup(tr_fmt("Profile")).c_str());
    util::set_accessible_label(w.profile_combo, tr_fmt("Profile"));
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), w.profile_combo);
    w.snapshots = gtk_list_box_new();
    gtk_widget_set_name(w.snapshots, "restore-snapshots-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(w.snapshots), GTK_SELECTION_SINGLE);
    gtk_widget_add_css_class(w.snapshots, "boxed-list");
    gtk_widget_set_valign(w.snapshots, GTK_ALIGN_START);
    util::set_list_label(w.snapshots, tr_fmt("Snapshots"));
    gtk_box_append(GTK_BOX(col), group);
    // The destination sits under the snapshots, not under the files: on a window of 720 or 600
    // px the file list keeps room for eight rows beside it and the restore buttons stay in view.
    // Tab passes the list as one stop and the arrows walk it; a snapshot is opened by a click,
    // Enter or Space, never by the focus passing over it.
    GtkWidget* snapshots_pane = scrolled(choice_list::hold(w.snapshots), kSnapshotsMinHeight, 300);
    // Between the list and its scrolled window sits the holder: the list's page keys and its
    // scrolling to the row they reach go by the window's adjustment, which it is given here.
    gtk_list_box_set_adjustment(GTK_LIST_BOX(w.snapshots),
                                gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(snapshots_pane)));
    gtk_box_append(GTK_BOX(col), snapshots_pane);
    gtk_box_append(GTK_BOX(col), destination_group());
    return col;
}

GtkWidget* files_card() {
    GtkWidget* card = vbox(0);
    gtk_widget_set_name(card, "restore-files-card");
    gtk_widget_set_vexpand(card, TRUE);
    GtkWidget* nav = hbox(8);
    gtk_widget_set_margin_bottom(nav, 4);
    GtkWidget* back = icon_button(Icon::GoBack, tr_fmt("Go up"), "restore-back-btn");
    gtk_widget_set_sensitive(back, FALSE);
    GtkWidget* path = label(tr_fmt("Backup paths in this snapshot"), "title-4");
    gtk_widget_set_name(path, "restore-path-label");
    gtk_widget_set_hexpand(path, TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(path), PANGO_ELLIPSIZE_MIDDLE);
    gtk_box_append(GTK_BOX(nav), back);
    gtk_box_append(GTK_BOX(nav), path);

    GtkWidget* tools = hbox(8);
    gtk_widget_set_margin_bottom(tools, 8);
    GtkWidget* search = gtk_search_entry_new();
    gtk_widget_set_name(search, "restore-search");
    gtk_widget_set_hexpand(search, TRUE);
    g_object_set(search, "placeholder-text", tr_fmt("Search in this folder").c_str(), nullptr);
    // A placeholder is no name: without one a screen reader says the toolkit's class name.
    util::set_accessible_label(search, tr_fmt("Search in this folder"));
    GtkWidget* linked = hbox(0);
    gtk_widget_add_css_class(linked, "linked");
    GtkWidget* all =
        icon_button(Icon::SelectAll, tr_fmt("Check all files and folders in this folder"), "restore-select-all-btn");
    GtkWidget* none = icon_button(Icon::ClearSelection, tr_fmt("Uncheck all selected items"), "restore-clear-sel-btn");
    gtk_widget_add_css_class(all, "flat");
    gtk_widget_add_css_class(none, "flat");
    gtk_box_append(GTK_BOX(linked), all);
    gtk_box_append(GTK_BOX(linked), none);
    gtk_box_append(GTK_BOX(tools), search);
    gtk_box_append(GTK_BOX(tools), linked);

    GtkWidget* list = gtk_list_box_new();
    gtk_widget_set_name(list, "restore-file-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_widget_set_valign(list, GTK_ALIGN_START);
    util::set_list_label(list, tr_fmt("Files in backup"));
    GtkWidget* stack = gtk_stack_new();
    gtk_widget_set_name(stack, "restore-browser-stack");
    gtk_widget_set_vexpand(stack, TRUE);
    gtk_stack_add_named(GTK_STACK(stack), scrolled(list, kFilesMinHeight, 400), "browser");

    gtk_box_append(GTK_BOX(card), nav);
    gtk_box_append(GTK_BOX(card), tools);
    gtk_box_append(GTK_BOX(card), stack);
    return card;
}

GtkWidget* destination_group() {
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group),
                                    util::escape_pango_markup(tr_fmt("Restore destination")).c_str());
    adw_preferences_group_set_description(
        ADW_PREFERENCES_GROUP(group),
        util::escape_pango_markup(tr_fmt("Local folder where recovered files will be written")).c_str());
    GtkWidget* target = compat::entry_row_new();
    gtk_widget_set_name(target, "restore-target-entry");
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(target),
                                  util::escape_pango_markup(tr_fmt("Folder on this computer")).c_str());
    util::set_accessible_label(target, tr_fmt("Folder on this computer"));
    adw_entry_row_set_show_apply_button(ADW_ENTRY_ROW(target), FALSE);
    GtkWidget* choose = icon_button(Icon::Folder, tr_fmt("Choose folder…"), "restore-choose-folder");
    gtk_widget_set_valign(choose, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(choose, "flat");
    adw_entry_row_add_suffix(ADW_ENTRY_ROW(target), choose);
    auto [original_row, original] = compat::switch_row_new(
        tr_fmt("Restore to original location"),
        tr_fmt("Use the backup source path for this archive; tries to restore owner and permissions (falls back if "
               "not permitted)"));
    gtk_widget_set_name(original, "restore-original-path");
    auto [overwrite_row, overwrite] = compat::switch_row_new(
        tr_fmt("Overwrite existing files"), tr_fmt("Replace files that already exist in the target folder"));
    gtk_widget_set_name(overwrite, "restore-overwrite");
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), target);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), original_row);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), overwrite_row);
    return group;
}

GtkWidget* right_column() {
    GtkWidget* col = vbox(20);
    gtk_widget_set_size_request(col, 420, -1);
    gtk_widget_set_margin_start(col, 10);
    gtk_widget_set_hexpand(col, TRUE);
    gtk_widget_set_vexpand(col, TRUE);

    GtkWidget* stack = gtk_stack_new();
    gtk_widget_set_name(stack, "restore-right-stack");
    gtk_widget_set_vexpand(stack, TRUE);
    GtkWidget* idle = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(idle), icons::shown_name(Icon::RestorePage));
    adw_status_page_set_title(ADW_STATUS_PAGE(idle), util::escape_pango_markup(tr_fmt("Select a snapshot")).c_str());
    adw_status_page_set_description(
        ADW_STATUS_PAGE(idle),
        util::escape_pango_markup(tr_fmt("Choose a snapshot on the left to browse files and restore individual items."))
            .c_str());
    gtk_widget_set_vexpand(idle, TRUE);
    gtk_widget_set_valign(idle, GTK_ALIGN_CENTER);
    GtkWidget* browse = vbox(8);
    gtk_widget_set_vexpand(browse, TRUE);
    gtk_box_append(GTK_BOX(browse), label(tr_fmt("Files in backup"), "heading"));
    gtk_box_append(GTK_BOX(browse), files_card());
    gtk_stack_add_named(GTK_STACK(stack), idle, "idle");
    gtk_stack_add_named(GTK_STACK(stack), browse, "browse");
    gtk_stack_set_visible_child_name(GTK_STACK(stack), "idle");

    GtkWidget* buttons = hbox(12);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    GtkWidget* full = gtk_button_new_with_label(tr_fmt("Restore entire archive").c_str());
    gtk_widget_set_name(full, "restore-full-btn");
    GtkWidget* selected = gtk_button_new_with_label(tr_fmt("Restore selected").c_str());
    gtk_widget_set_name(selected, "restore-selected-btn");
    gtk_widget_add_css_class(selected, "suggested-action");
    gtk_widget_set_sensitive(selected, FALSE);
    gtk_box_append(GTK_BOX(buttons), full);
    gtk_box_append(GTK_BOX(buttons), selected);

    gtk_box_append(GTK_BOX(col), stack);
    gtk_box_append(GTK_BOX(col), message_row());
    // The line and the buttons it speaks of, close together.
    GtkWidget* actions = vbox(6);
    gtk_box_append(GTK_BOX(actions), selected_place_line());
    gtk_box_append(GTK_BOX(actions), buttons);
    gtk_box_append(GTK_BOX(col), actions);
    return col;
}

// A column that scrolls as a whole only when the window is shorter than its least height (below
// 600 px), instead of making the window taller; otherwise its lists take the height.
GtkWidget* column_scroller(GtkWidget* column) {
    GtkWidget* s = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(s), TRUE);
    unfocusable_pane(s);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(s), column);
    return s;
}

void frame_measure(GtkWidget* frame, GtkOrientation orientation, int for_size, int* minimum, int* natural,
                   int* minimum_baseline, int* natural_baseline) {
    *minimum = *natural = 0;
    *minimum_baseline = *natural_baseline = -1;
    GtkWidget* child = gtk_widget_get_first_child(frame);
    if (child != nullptr && gtk_widget_should_layout(child)) {
        gtk_widget_measure(child, orientation, for_size, minimum, natural, minimum_baseline, natural_baseline);
    }
}

void frame_allocate(GtkWidget* frame, int width, int height, int baseline) {
    GtkWidget* child = gtk_widget_get_first_child(frame);
    if (child == nullptr || !gtk_widget_should_layout(child)) return;
    gtk_widget_allocate(child, width, height, baseline, nullptr);
    if (g_object_get_data(G_OBJECT(frame), kSplitDoneKey) != nullptr) return;
    const auto position = pane_split_position(width);
    if (!position) return;  // stays armed for a wider allocation
    g_object_set_data(G_OBJECT(frame), kSplitDoneKey, GINT_TO_POINTER(1));
    // A position set while the frame allocates would change the allocation under way: set it
    // right after this layout pass, if the pane still exists.
    auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* r) {
        g_weak_ref_clear(r);
        delete r;
    });
    g_weak_ref_init(weak.get(), child);
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [weak, p = *position] {
        auto* paned = static_cast<GtkWidget*>(g_weak_ref_get(weak.get()));
        if (paned == nullptr) return;
        gtk_paned_set_position(GTK_PANED(paned), p);
        g_object_unref(paned);
    });
}

}  // namespace

GtkWidget* bind_restore_paned_split(GtkWidget* paned) {
    GtkWidget* frame = hbox(0);
    gtk_widget_set_name(frame, "restore-paned-frame");
    gtk_widget_set_hexpand(frame, TRUE);
    gtk_widget_set_vexpand(frame, TRUE);
    gtk_widget_set_layout_manager(frame, gtk_custom_layout_new(nullptr, &frame_measure, &frame_allocate));
    gtk_box_append(GTK_BOX(frame), paned);
    return frame;
}

PageWidgets build_page_widgets() {
    install_compact_rows_style();
    PageWidgets w;
    w.page = vbox(16);
    gtk_widget_set_name(w.page, "restore-page");
    gtk_widget_set_margin_top(w.page, 20);
    gtk_widget_set_margin_bottom(w.page, 20);
    gtk_widget_set_margin_start(w.page, 16);
    gtk_widget_set_margin_end(w.page, 16);
    gtk_widget_set_hexpand(w.page, TRUE);
    gtk_widget_set_vexpand(w.page, TRUE);
    gtk_box_append(GTK_BOX(w.page), status_area());

    GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_widget_set_name(paned, "restore-paned");
    gtk_paned_set_position(GTK_PANED(paned), 380);
    gtk_widget_set_hexpand(paned, TRUE);
    gtk_widget_set_vexpand(paned, TRUE);
    gtk_paned_set_start_child(GTK_PANED(paned), column_scroller(left_column(w)));
    gtk_paned_set_resize_start_child(GTK_PANED(paned), FALSE);
    gtk_paned_set_shrink_start_child(GTK_PANED(paned), FALSE);
    gtk_paned_set_end_child(GTK_PANED(paned), column_scroller(right_column()));
    gtk_paned_set_resize_end_child(GTK_PANED(paned), TRUE);
    gtk_paned_set_shrink_end_child(GTK_PANED(paned), FALSE);
    gtk_box_append(GTK_BOX(w.page), bind_restore_paned_split(paned));
    return w;
}

}  // namespace corvanta::restore
