/*
 * Shows a snapshot's archives and folders as list rows, and handles moving between them, searching
 * them and ticking entries to restore. An action changes the PageState first;
 * repopulate_file_list_from_state then turns the state into RowSpecs, and put_rows fits the list's
 * rows to them. Listings are fetched in the first callback given to dbus_runtime::spawn and stored
 * in the state by the second. Two counters keep the order: catalog_generation drops replies for a
 * folder already left, and list_generation stops an older rebuild from adding more rows. Ticks
 * live in selected_entries, apart from the rows, so they outlast rebuilds.
 */
#include "gui/restore/browser.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/log.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/restore/archive_mounts.hpp"
#include "gui/restore/restore_start.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::restore {

using i18n::tr_fmt;
using icons::Icon;

namespace {

constexpr std::string_view kBrowserLog = "corvanta::restore";
constexpr const char* kFileRowKey = "corvanta-catalog-entry";
// Besides styling, the class marks a row as indented preview: reuse_row compares it with the spec
// before it reuses a row.
constexpr const char* kPreviewClass = "restore-archive-preview";
// archive_row puts this in front of the archive's name to form the widget name, and
// on_row_activated cuts it off again: "arc|docs" gives "docs".
constexpr std::string_view kArchivePrefix = "arc|";

// One row to build, decided when the list is rebuilt; its check state is read when it is built.
struct RowSpec {
    // The kind decides which other fields count: entry and preview for Entry, item, expanded,
    // loading and mount for Archive, text for Info. Parent uses none of them.
    enum class Kind { Parent, Entry, Archive, Info } kind = Kind::Info;
    CatalogEntry entry;
    bool preview = false;
    browser::ArchiveBrowseItem item;
    bool expanded = false;
    bool loading = false;
    // Taken when the specs are made, so a change of the mounts shows up after the next rebuild and
    // not by itself.
    ArchiveMountState mount = ArchiveMountState::NotMounted;
    std::string text;

    static RowSpec of(Kind kind) {
        RowSpec r;
        r.kind = kind;
        return r;
    }
    static RowSpec info(std::string text) {
        RowSpec r = of(Kind::Info);
        r.text = std::move(text);
        return r;
    }
    static RowSpec file(CatalogEntry entry, bool preview) {
        RowSpec r = of(Kind::Entry);
        r.entry = std::move(entry);
        r.preview = preview;
        return r;
    }
};

// An entry row's entry and the widgets that change when the row is given another entry (all of
// them the row's own).
struct FileRowData {
    // The row's own copy, so the row does not depend on the listing it came from, which is
    // replaced when another folder is opened.
    CatalogEntry entry;
    GtkWidget* action = nullptr;
    GtkWidget* check = nullptr;
    GtkWidget* icon = nullptr;
};

// Gives null for a row that build_file_row did not make (parent, archive, info and loading rows
// carry no such data). Callers use that to tell entry rows from the others.
FileRowData* file_row_data(GtkWidget* row) {
    return static_cast<FileRowData*>(g_object_get_data(G_OBJECT(row), kFileRowKey));
}

// Removes the rows from position `keep` on, the last first. Many rows go faster while the list is
// not shown: no row is unmapped and no size is recomputed per row.
void trim_rows(GtkListBox* list, std::size_t keep) {
    std::size_t present = 0;
    for (GtkWidget* r = gtk_widget_get_first_child(GTK_WIDGET(list)); r != nullptr; r = gtk_widget_get_next_sibling(r))
        ++present;
    if (present <= keep) return;
    const bool hide = present - keep > kRowBatch;
    // Remembered before hiding, so that a list which was hidden already stays hidden afterwards.
    const bool visible = gtk_widget_get_visible(GTK_WIDGET(list));
    if (hide) gtk_widget_set_visible(GTK_WIDGET(list), FALSE);
    // Counts down from the end: with 10 rows and `keep` 4, n runs from 10 to 5, six rows go and
    // the first four stay untouched for reuse.
    for (std::size_t n = present; n > keep; --n) gtk_list_box_remove(list, gtk_widget_get_last_child(GTK_WIDGET(list)));
    if (hide) gtk_widget_set_visible(GTK_WIDGET(list), visible);
}

// Shows the top of the list, as after any rebuild.
void scroll_to_top(GtkListBox* list) {
    GtkWidget* scroller = gtk_widget_get_ancestor(GTK_WIDGET(list), GTK_TYPE_SCROLLED_WINDOW);
    if (scroller == nullptr) return;
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
    gtk_adjustment_set_value(adj, gtk_adjustment_get_lower(adj));
}

GtkListBox* file_list(GtkWidget* page) {
    GtkWidget* list = find_typed(page, "restore-file-list", GTK_TYPE_LIST_BOX);
    return list != nullptr ? GTK_LIST_BOX(list) : nullptr;
}

void show_browser_child(GtkWidget* page) {
    if (GtkWidget* stack = find_typed(page, "restore-browser-stack", GTK_TYPE_STACK)) {
        gtk_stack_set_visible_child_name(GTK_STACK(stack), "browser");
    }
}

GtkWidget* icon_image(Icon icon) {
    GtkWidget* image = compat::image_from_icon_name(icons::name(icon));
    gtk_image_set_pixel_size(GTK_IMAGE(image), 16);
    util::set_decorative(image);
    return image;
}

// The pointer leads into the row's data. It dies with the row, and its contents change when the
// row is reused, so code that runs later has to copy the entry, as the row-activated handler does.
const CatalogEntry* row_entry(GtkWidget* row) {
    const FileRowData* data = file_row_data(row);
    return data != nullptr ? &data->entry : nullptr;
}

// Ticks and unticks the entry the row shows when its check button is toggled: the row's entry at
// that moment, as a row is given other entries while the search changes.
void wire_row_checkbox(GtkWidget* row, const StatePtr& state, GtkWidget* page, const FlagPtr& suppress) {
    const FileRowData* data = file_row_data(row);
    if (data == nullptr) return;
    // The check button is the row's own, so the row outlives the handler.
    glib::connect(data->check, "toggled", [row, suppress, state, page](GtkCheckButton* b) {
        // The flag is up while reuse_row or sync_visible_checks sets check marks. Without this
        // test each such change would write to the selection and refresh the action buttons as if
        // the user had clicked.
        if (*suppress) return;
        const CatalogEntry* entry = row_entry(row);
        if (entry == nullptr) return;
        if (gtk_check_button_get_active(b)) {
            // Keyed by the selection key, so ticking the same entry twice keeps one element, with
            // the newer copy of the entry.
            state->selected_entries.insert_or_assign(browser::selection_key(*entry), *entry);
        } else {
            state->selected_entries.erase(browser::selection_key(*entry));
        }
        update_action_buttons(page, state);
    });
}

GtkWidget* parent_row() {
    GtkWidget* action = compat::plain_action_row("..", tr_fmt("Parent folder"));
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(action), TRUE);
    adw_action_row_add_prefix(ADW_ACTION_ROW(action), icon_image(Icon::GoUp));
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), action);
    // Both reuse_row and on_row_activated recognise the parent row by this name; the three places
    // have to change together.
    gtk_widget_set_name(row, "catalog-parent");
    util::name_wrapping_row(row, tr_fmt("Parent folder"));
    return row;
}

void set_mount_button(GtkWidget* button, ArchiveMountState state) {
    const auto look = mount_ui::mount_button_look(state);
    gtk_button_set_icon_name(GTK_BUTTON(button), icons::shown_name(look.icon));
    gtk_widget_set_tooltip_text(button, look.tooltip.c_str());
    gtk_widget_set_sensitive(button, look.sensitive ? TRUE : FALSE);
    // The button shows just an icon, so its tooltip, which changes with the mount state, also
    // serves as its name for screen readers.
    util::set_accessible_label(button, gtk_widget_get_tooltip_text(button));
}

GtkWidget* archive_row(const RowSpec& spec, GtkWidget* page, const StatePtr& state) {
    std::string subtitle;
    // Loading is tested first because an archive whose preview is being fetched is in
    // expanded_archives as well as in previews_loading; the other order would hide the loading
    // text.
    if (spec.loading) {
        subtitle = tr_fmt("Loading…");
    } else if (spec.expanded) {
        subtitle = tr_fmt("Archive — click to open, - to collapse preview");
    } else {
        subtitle = tr_fmt("Archive {name}", {{"name", spec.item.archive}});
    }
    GtkWidget* action = compat::plain_action_row(spec.item.label, subtitle);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(action), TRUE);

    GtkWidget* expand = gtk_toggle_button_new();
    gtk_button_set_icon_name(GTK_BUTTON(expand), icons::shown_name(spec.expanded ? Icon::Expanded : Icon::Collapsed));
    gtk_widget_set_tooltip_text(expand, tr_fmt("Expand to preview top-level folders").c_str());
    util::set_accessible_label(expand, tr_fmt("Expand to preview top-level folders"));
    gtk_widget_add_css_class(expand, "flat");
    // Set before the "toggled" handler is connected below. Set afterwards, an expanded row would
    // emit the signal while being built, and its handler would schedule a rebuild that builds the
    // row anew, and so on without end.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(expand), spec.expanded);
    gtk_widget_set_valign(expand, GTK_ALIGN_CENTER);
    gtk_widget_set_name(expand, "restore-archive-expand");
    adw_action_row_add_prefix(ADW_ACTION_ROW(action), expand);
    // Prefixes are put in front of those already there, so the icon, added last, stands before the
    // expand button.
    adw_action_row_add_prefix(ADW_ACTION_ROW(action), icon_image(Icon::Snapshot));

    GtkWidget* mount = gtk_button_new();
    gtk_widget_set_name(mount, "restore-archive-mount");
    gtk_widget_add_css_class(mount, "flat");
    gtk_widget_set_valign(mount, GTK_ALIGN_CENTER);
    set_mount_button(mount, spec.mount);
    adw_action_row_add_suffix(ADW_ACTION_ROW(action), mount);

    // Without a page context the row is still built, but its two buttons get no handlers.
    if (auto ctx = page_ctx()) {
        auto overlay = ctx->toast_overlay;
        glib::connect(expand, "toggled", [page, overlay, state, archive = spec.item.archive](GtkToggleButton* b) {
            // Read now and passed on by value, because the button may be gone by the time the idle
            // callback runs. The search text, in contrast, is read in that callback, so the
            // rebuild filters by what is typed then.
            const bool active = gtk_toggle_button_get_active(b);
            // The rebuild replaces this button's row: it runs after the signal is done with it.
            glib::idle_once(G_PRIORITY_DEFAULT, [page = glib::share(page), overlay, state, archive, active] {
                toggle_archive_expanded(page.get(), overlay.get(), state, archive, active, search_text(page.get()));
            });
        });
        glib::connect(mount, "clicked", [page, overlay, state, item = spec.item](GtkButton*) {
            archive_mount_clicked(page, overlay.get(), state, item, file_list_redraw(page, state));
        });
    }
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), action);
    gtk_widget_set_name(row, (std::string(kArchivePrefix) + spec.item.archive).c_str());
    // The outer row takes the focus: a screen reader reads the archive's name and what the row
    // offers, which GTK does not gather from the inner row by itself.
    util::name_wrapping_row(row, spec.item.label, subtitle);
    return row;
}

GtkWidget* build_row(const RowSpec& spec, GtkWidget* page, const StatePtr& state, const FlagPtr& suppress) {
    switch (spec.kind) {
        case RowSpec::Kind::Parent: return parent_row();
        case RowSpec::Kind::Archive: return archive_row(spec, page, state);
        case RowSpec::Kind::Entry: {
            // Looked up here and not kept in the spec: rows are built gradually, and a row reached
            // by scrolling may be built long after its spec was made, with the selection changed
            // in between.
            const bool ticked = state->selected_entries.contains(browser::selection_key(spec.entry));
            GtkWidget* row = browser::build_file_row(spec.entry, ticked);
            // Connected after build_file_row has set the check mark, so the initial tick does not
            // reach the handler.
            wire_row_checkbox(row, state, page, suppress);
            if (spec.preview) {
                gtk_widget_add_css_class(row, kPreviewClass);
                gtk_widget_set_margin_start(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)), 28);
            }
            return row;
        }
        // put_rows builds info rows with info_row and does not come here for them, so it gets no
        // null from this function.
        case RowSpec::Kind::Info: break;
    }
    return nullptr;
}

// Makes the row `row` show `spec` when it is a row of the same kind, and says whether it could:
// an entry row takes any entry (of a preview as of a folder), the parent row stays, an info row
// takes the new text. Archive rows are always built anew.
bool reuse_row(GtkWidget* row, const RowSpec& spec, const PageState& state, const FlagPtr& suppress) {
    // A view of the widget's own string. update_file_row renames the row, so the view must not be
    // read after that call.
    const std::string_view name = gtk_widget_get_name(row);
    switch (spec.kind) {
        case RowSpec::Kind::Parent: return name == "catalog-parent";
        case RowSpec::Kind::Info: {
            if (name != "restore-info-row") return false;
            if (!GTK_IS_LABEL(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)))) return false;
            util::set_label_row_text(row, spec.text);
            return true;
        }
        case RowSpec::Kind::Entry: {
            // The preview class and the indent are set when the row is built, and update_file_row
            // does not touch them. A preview row therefore cannot become a folder row or the other
            // way round; it is replaced instead.
            if (file_row_data(row) == nullptr || gtk_widget_has_css_class(row, kPreviewClass) != spec.preview) {
                return false;
            }
            const bool ticked = state.selected_entries.contains(browser::selection_key(spec.entry));
            // The former value is put back, not plain false, so that a caller who already holds
            // the flag up keeps it up.
            const bool was = *suppress;
            *suppress = true;
            browser::update_file_row(row, spec.entry, ticked);
            *suppress = was;
            return true;
        }
        case RowSpec::Kind::Archive: break;
    }
    return false;
}

// Puts the rows of `specs` into the list gradually (append_rows_gradually; the ones past the
// first few as the list is scrolled), while no newer rebuild started. The rows already there are
// given the new contents in place where they are of the same kind, so a search keystroke changes
// texts rather than builds rows; all of them are brought up to date, not only the first ones, and
// those past the new end go first.
void put_rows(GtkListBox* list, GtkWidget* page, const StatePtr& state,
              std::shared_ptr<const std::vector<RowSpec>> specs, std::uint64_t generation) {
    const std::size_t total = specs->size();
    // Surplus rows go before the gradual part starts. Left until later, rows of the former listing
    // would stay visible below the new ones while the batches run.
    trim_rows(list, total);
    scroll_to_top(list);
    std::size_t present = 0;
    for (GtkWidget* r = gtk_widget_get_first_child(GTK_WIDGET(list)); r != nullptr; r = gtk_widget_get_next_sibling(r))
        ++present;
    // Old rows that remain still show the former contents, so they count as eager even when there
    // are more of them than kEagerRows. With 120 rows left and 500 specs, at least the first 120
    // positions are handled without waiting for a scroll; the remaining 380 may come later.
    append_rows_gradually(
        list, total, std::max(kEagerRows, present),
        [state, generation] { return state->list_generation == generation; },
        [list, page = glib::share(page), state, specs](std::size_t i) {
            // The shared pointer captured here keeps the specs alive between batches, after
            // put_rows itself has returned.
            const RowSpec& spec = (*specs)[i];
            const FlagPtr suppress = suppress_check_toggles();
            // Positions are handled in rising order, so the rows before i already show their
            // specs. At i there is either an old row to reuse or replace, or nothing, and then the
            // insert below appends.
            GtkListBoxRow* old = gtk_list_box_get_row_at_index(list, static_cast<int>(i));
            if (old != nullptr && reuse_row(GTK_WIDGET(old), spec, *state, suppress)) return;
            GtkWidget* row =
                spec.kind == RowSpec::Kind::Info ? info_row(spec.text) : build_row(spec, page.get(), state, suppress);
            // Taking the old row out before inserting at the same index leaves the rows behind it
            // where they were; otherwise the later positions would no longer line up with their
            // specs.
            if (old != nullptr) gtk_list_box_remove(list, GTK_WIDGET(old));
            gtk_list_box_insert(list, row, static_cast<int>(i));
        });
}

// At the archive's root the path is empty and there is no parent row; the back button leads out
// from there. The parent row does not depend on the search, so it stays when nothing matches: in
// folder "docs" with two matches among five entries the list gets three specs.
void folder_specs(const PageState& s, std::string_view search, std::vector<RowSpec>& specs) {
    if (!s.current_path.empty()) specs.push_back(RowSpec::of(RowSpec::Kind::Parent));
    const auto shown = browser::matching(s.entries, search);
    specs.reserve(specs.size() + shown.size() + 1);
    // `shown` holds positions in the full listing, not entries, so they must be used with the same
    // listing they were computed from.
    for (std::size_t i : shown) specs.push_back(RowSpec::file(s.entries.entries[i], false));
    if (shown.empty()) {
        specs.push_back(RowSpec::info(search.empty()
                                          ? tr_fmt("No files in this folder. Go up or pick another snapshot.")
                                          : tr_fmt("No files match your search.")));
    }
}

// Walks the archives the search lets through and puts the preview entries of an expanded one right
// behind its row. An archive that is filtered out takes its preview along, even when files in that
// preview would match.
void archive_list_specs(const PageState& s, std::string_view search, std::vector<RowSpec>& specs) {
    const auto items = browser::filter_archive_items(s.archive_items, search);
    if (items.empty()) {
        specs.push_back(RowSpec::info(search.empty()
                                          ? tr_fmt("No backup archives in this snapshot. Check profile backup paths.")
                                          : tr_fmt("No backup paths match your search.")));
        return;
    }
    for (const auto& item : items) {
        RowSpec row = RowSpec::of(RowSpec::Kind::Archive);
        row.item = item;
        row.expanded = s.expanded_archives.contains(item.archive);
        row.loading = s.previews_loading.contains(item.archive);
        row.mount = archive_mount_state(s, item.archive);
        specs.push_back(row);
        if (!row.expanded) continue;
        auto preview = s.archive_previews.find(item.archive);
        // An expanded archive has no preview until its first listing arrives; until then its own
        // row, with the loading text, stands alone.
        if (preview == s.archive_previews.end()) continue;
        const auto shown = browser::matching(preview->second, search);
        if (shown.empty() && !row.loading) {
            specs.push_back(RowSpec::info(tr_fmt("No files in this archive root (catalog empty or still loading).")));
        }
        for (std::size_t i : shown) {
            specs.push_back(RowSpec::file(preview->second.entries[i], true));
        }
    }
}

// The parts of a catalog reply the page keeps. The listing is already indexed for searching, so
// the GTK thread just moves it into the state.
struct FolderReply {
    std::string parent_path;
    std::string suggested_archive;
    browser::IndexedEntries listing;
};

// Runs as the background part of a spawn, for folders and for archive previews alike. It works on
// the request alone and touches neither the page state nor widgets, which belong to the GTK
// thread. A failed connection and a failed listing both come back as the error.
dbus_client::Result<FolderReply> fetch_folder(const ListCatalogRequest& request) {
    auto proxy = dbus_client::connect();
    if (!proxy) return tl::unexpected(proxy.error());
    auto reply = dbus_client::list_catalog(*proxy, request);
    if (!reply) return tl::unexpected(reply.error());
    // The search keys are made here, off the GTK thread, once per listing.
    return FolderReply{std::move(reply->parent_path), std::move(reply->suggested_archive),
                       browser::index_entries(std::move(reply->entries))};
}

void start_folder_load(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, ListCatalogRequest request) {
    // Only the latest folder asked for is shown: an older reply arriving late must not replace it.
    const std::uint64_t load = ++state->catalog_generation;
    auto held_page = glib::share(page);
    auto held_overlay = glib::share(overlay);
    dbus_runtime::spawn<FolderReply>(
        [request = std::move(request)]() { return fetch_folder(request); },
        [state, held_page, held_overlay, load](dbus_client::Result<FolderReply> reply) {
            // Each load takes the next number. If folder A is asked for as load 5 and folder B as
            // load 6, A's reply finds 6 in the state, differs from its own 5 and is dropped,
            // whichever reply comes first.
            if (state->catalog_generation != load) {
                log::debug(kBrowserLog, "outdated folder listing dropped");
                return;
            }
            detail::note_answer("folder");
            GtkWidget* page = held_page.get();
            state->catalog_loading = false;
            set_browse_controls_sensitive(page, true);
            if (!reply) {
                show_browser_child(page);
                const std::string text = tr_fmt("Failed to load files: {err}", {{"err", reply.error().display()}});
                // Stops a rebuild that is still adding rows, for instance one started by typing in
                // the search box during the load; its rows would otherwise appear below the error
                // text.
                ++state->list_generation;
                if (GtkListBox* list = file_list(page)) {
                    trim_rows(list, 0);
                    append_info_row(list, text);
                }
                show_toast(held_overlay.get(), text);
            } else {
                if (!state->current_archive && !reply->suggested_archive.empty()) {
                    state->current_archive = reply->suggested_archive;
                }
                // The listing and its path are stored before the calls below, which read both from
                // the state. The path is the one the reply names, so the label and the rows
                // describe the same folder.
                state->entries = std::move(reply->listing);
                state->current_path = std::move(reply->parent_path);
                update_path_ui(page, state);
                // The search text is read at this moment, so text typed while the folder was
                // loading already filters the new rows.
                repopulate_file_list_from_state(page, state, search_text(page));
                show_browser_child(page);
            }
            // Runs after success and failure alike, once catalog_loading is cleared and the state
            // is settled.
            update_action_buttons(page, state);
        });
}

// A placeholder that can be neither selected nor activated. Its name fits none of the checks in
// reuse_row and it carries no entry data, so the next rebuild replaces it with a real row.
GtkWidget* loading_row() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_margin_top(box, 56);
    gtk_widget_set_margin_bottom(box, 56);
    gtk_widget_set_margin_start(box, 32);
    gtk_widget_set_margin_end(box, 32);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_size_request(spinner, 32, 32);
    gtk_spinner_start(GTK_SPINNER(spinner));
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(title), tr_fmt("Reading backup catalog…").c_str());
    gtk_widget_add_css_class(title, "title-4");
    gtk_label_set_justify(GTK_LABEL(title), GTK_JUSTIFY_CENTER);
    gtk_label_set_wrap(GTK_LABEL(title), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(title), 36);
    GtkWidget* hint = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(hint), tr_fmt("For large backups this can take a few minutes.").c_str());
    gtk_widget_add_css_class(hint, "dim-label");
    gtk_label_set_justify(GTK_LABEL(hint), GTK_JUSTIFY_CENTER);
    gtk_label_set_wrap(GTK_LABEL(hint), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(hint), 42);
    gtk_box_append(GTK_BOX(box), spinner);
    gtk_box_append(GTK_BOX(box), title);
    gtk_box_append(GTK_BOX(box), hint);
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
    gtk_widget_set_name(row, "restore-catalog-loading-row");
    util::set_accessible_label(row, tr_fmt("Reading backup catalog…"));
    return row;
}

// The entries of the ticked entries' folders in `request`'s snapshot, one listing per folder.
dbus_client::Result<std::vector<CatalogEntry>> list_selection_folders(
    ListCatalogRequest request, const std::vector<std::pair<std::string, std::string>>& folders) {
    // One connection serves the whole loop. The request is taken by value because the loop writes
    // the archive and folder of each listing into it.
    auto proxy = dbus_client::connect();
    if (!proxy) return tl::unexpected(proxy.error());
    std::vector<CatalogEntry> listed;
    for (const auto& [archive, folder] : folders) {
        request.archive_name = archive;
        request.parent_path = folder;
        auto reply = dbus_client::list_catalog(*proxy, request);
        // One failed listing fails the whole call. A partial result would make the entries of the
        // folder that could not be read look missing, and the caller would untick them.
        if (!reply) return tl::unexpected(reply.error());
        std::move(reply->entries.begin(), reply->entries.end(), std::back_inserter(listed));
    }
    return listed;
}

// Unticks the entries the newly chosen snapshot does not hold (a restore of them would write
// nothing), and says how many. A listing that fails leaves the selection as it is: the restore
// itself refuses what is missing.
void drop_selection_missing_from_snapshot(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                                          const FlagPtr& suppress) {
    if (!state->profile_id || !state->selected_snapshot || state->selected_entries.empty()) return;
    ListCatalogRequest request;
    request.profile_id = *state->profile_id;
    request.snapshot = *state->selected_snapshot;
    request.encryption_key_id = encryption_key_id_for_snapshot(*state);
    request.snapshot_fingerprint = snapshot_fingerprint_for_request(*state);
    // A copy of the ticks as they are now, since the folders to list are derived from it. An entry
    // ticked while the request runs may lie in a folder that was not listed, and must not be
    // judged by this reply.
    const browser::Selection asked = state->selected_entries;
    // Copied out before the request is moved into the background callback; the reply is compared
    // with it.
    const std::string snapshot = request.snapshot;
    auto held_page = glib::share(page);
    auto held_overlay = glib::share(overlay);
    dbus_runtime::spawn<std::vector<CatalogEntry>>(
        [request = std::move(request), folders = browser::selection_folders(asked)]() {
            return list_selection_folders(request, folders);
        },
        [state, held_page, held_overlay, asked, snapshot,
         suppress](dbus_client::Result<std::vector<CatalogEntry>> reply) {
            // Another snapshot may have been chosen while the listings ran. This reply says
            // nothing about that one, and an empty choice counts as different too.
            if (!reply || state->selected_snapshot != snapshot) return;
            std::size_t dropped = 0;
            // erase returns 0 for an entry the user has unticked in the meantime, so the count
            // covers just what is removed here: with three keys missing and one already unticked,
            // the message speaks of two.
            for (const auto& key : browser::selection_keys_missing(asked, *reply))
                dropped += state->selected_entries.erase(key);
            if (dropped == 0) return;
            if (GtkListBox* list = file_list(held_page.get())) {
                browser::sync_visible_checks(list, state->selected_entries, suppress);
            }
            update_action_buttons(held_page.get(), state);
            show_toast(held_overlay.get(), browser::dropped_selection_text(dropped));
        });
}

// Both profile_id and selected_snapshot must be set, as they are dereferenced unchecked;
// toggle_archive_expanded tests them before it calls this.
void load_archive_preview(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                          const std::string& archive) {
    ListCatalogRequest request;
    request.profile_id = *state->profile_id;
    request.snapshot = *state->selected_snapshot;
    request.archive_name = archive;
    request.encryption_key_id = encryption_key_id_for_snapshot(*state);
    request.snapshot_fingerprint = snapshot_fingerprint_for_request(*state);
    auto held_page = glib::share(page);
    auto held_overlay = glib::share(overlay);
    dbus_runtime::spawn<FolderReply>(
        [request = std::move(request)]() { return fetch_folder(request); },
        [state, held_page, held_overlay, archive](dbus_client::Result<FolderReply> reply) {
            // The mark goes first and in both outcomes, otherwise the row would keep its loading
            // text after the rebuild below.
            state->previews_loading.erase(archive);
            if (!reply) {
                show_toast(held_overlay.get(), tr_fmt("Could not load preview for {archive}: {err}",
                                                      {{"archive", archive}, {"err", reply.error().display()}}));
                // Folds the archive again. As no preview was stored, expanding it once more sends
                // a new request.
                state->expanded_archives.erase(archive);
            } else {
                state->archive_previews.insert_or_assign(archive, std::move(reply->listing));
            }
            repopulate_file_list_from_state(held_page.get(), state, "");
        });
}

// Opens the folder an entry row stands for (nothing for a file): in the entry's own archive, by its
// own path, whichever listing the row came from.
void open_folder_row(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, const CatalogEntry& entry) {
    if (!entry.is_dir) return;
    // A row from a preview is activated while the archive list is shown, so the archive has to be
    // entered first. The listing is emptied because it does not belong to the archive now entered.
    if (!state->in_archive || state->current_archive != entry.archive) {
        state->in_archive = true;
        state->current_archive = entry.archive;
        state->entries = {};
    }
    // The entry's path replaces the current one and is not appended to it: opening an entry with
    // path "docs/work" gives "docs/work", whatever folder was shown before.
    state->current_path = entry.path;
    update_path_ui(page, state);
    load_catalog(page, overlay, state);
}

void go_up(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state) {
    auto parent = browser::parent_path(state->current_path);
    // Without a parent there is nowhere to go, and the listing is not loaded again.
    if (!parent) return;
    state->current_path = *parent;
    update_path_ui(page, state);
    load_catalog(page, overlay, state);
}

// Sorts the activated row by its widget name and then by its entry. Entry rows are named by their
// selection key, so they are known by the copied entry instead; a row with neither a known name
// nor an entry does nothing.
void on_row_activated(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, const std::string& name,
                      const std::optional<CatalogEntry>& entry) {
    if (name == "catalog-parent") {
        go_up(page, overlay, state);
    } else if (name.starts_with(kArchivePrefix)) {
        enter_archive(page, overlay, state, name.substr(kArchivePrefix.size()));
    } else if (entry) {
        open_folder_row(page, overlay, state, *entry);
    }
}

// Collects the entries from the state and not from the rows, because rows further down may not be
// built yet. Entries that a scroll has not reached are thus ticked as well.
void select_all_shown(GtkWidget* page, const StatePtr& state, const FlagPtr& suppress) {
    const std::string search = search_text(page);
    PageState& s = *state;
    std::vector<CatalogEntry> shown = browser::filter_entries(s.entries, search);
    if (!s.in_archive) {
        for (const auto& item : browser::filter_archive_items(s.archive_items, search)) {
            // The same conditions as in archive_list_specs: previews that are folded or have not
            // arrived show no rows, so their entries must not be ticked unseen.
            if (!s.expanded_archives.contains(item.archive)) continue;
            auto preview = s.archive_previews.find(item.archive);
            if (preview == s.archive_previews.end()) continue;
            for (auto& e : browser::filter_entries(preview->second, search)) shown.push_back(std::move(e));
        }
    }
    browser::select_entries_in_view(s.selected_entries, shown);
    // Brings the rows already built in line; rows built later look up the selection themselves.
    if (GtkListBox* list = file_list(page)) browser::sync_visible_checks(list, s.selected_entries, suppress);
    update_action_buttons(page, state);
}

}  // namespace

std::string search_text(GtkWidget* page) {
    GtkWidget* entry = find_typed(page, "restore-search", GTK_TYPE_EDITABLE);
    return entry != nullptr ? gtk_editable_get_text(GTK_EDITABLE(entry)) : "";
}

// The returned function holds a reference to the page, so it can run after a long mount or a slow
// reply. It reads the search text when called, not when made.
std::function<void()> file_list_redraw(GtkWidget* page, const StatePtr& state) {
    return [held = glib::share(page), state] {
        repopulate_file_list_from_state(held.get(), state, search_text(held.get()));
    };
}

// The one way from the state to the rows: code that changes what the list shows calls this
// afterwards. The specs are fixed here from the state as it is now, except for the ticks, which
// are read as rows are built or reused.
void repopulate_file_list_from_state(GtkWidget* page, const StatePtr& state, std::string_view search) {
    GtkListBox* list = file_list(page);
    if (list == nullptr) return;
    // Raised before the new rows are put in, which makes the batches of an earlier rebuild see a
    // foreign number and stop.
    const std::uint64_t generation = ++state->list_generation;
    auto specs = std::make_shared<std::vector<RowSpec>>();
    if (state->in_archive) {
        folder_specs(*state, search, *specs);
    } else {
        archive_list_specs(*state, search, *specs);
    }
    put_rows(list, page, state, std::move(specs), generation);
}

// Loads current_path of current_archive, so callers set both beforehand. It returns without a
// change when the profile, the snapshot or the archive is missing. Otherwise the page switches to
// its loading look at once, and start_folder_load ends that when the reply comes.
void load_catalog(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state) {
    PageState& s = *state;
    if (!s.profile_id || !s.selected_snapshot || !s.current_archive) return;
    ListCatalogRequest request;
    request.profile_id = *s.profile_id;
    request.snapshot = *s.selected_snapshot;
    request.archive_name = *s.current_archive;
    request.parent_path = s.current_path;
    request.encryption_key_id = encryption_key_id_for_snapshot(s);
    request.snapshot_fingerprint = snapshot_fingerprint_for_request(s);
    show_browser_child(page);
    s.catalog_loading = true;
    if (GtkListBox* list = file_list(page)) {
        // Keeps a rebuild still in progress from adding rows of the former folder below the
        // loading row.
        ++s.list_generation;
        trim_rows(list, 0);
        gtk_list_box_append(list, loading_row());
    }
    if (GtkWidget* label = find_typed(page, "restore-path-label", GTK_TYPE_LABEL)) {
        gtk_label_set_text(GTK_LABEL(label), tr_fmt("Loading file list…").c_str());
    }
    // The controls stay off until the reply to the latest load turns them on again, whether it
    // succeeded or not.
    set_browse_controls_sensitive(page, false);
    update_action_buttons(page, state);
    start_folder_load(page, overlay, state, std::move(request));
}

// The path and the listing are emptied before the load because they belong to the place just left;
// a path kept from another archive would be asked for in this one.
void enter_archive(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, const std::string& archive) {
    state->in_archive = true;
    state->current_archive = archive;
    state->current_path.clear();
    state->entries = {};
    update_path_ui(page, state);
    load_catalog(page, overlay, state);
}

void enter_archive_list(GtkWidget* page, const StatePtr& state) {
    // Decides which specs the rebuild below makes: with in_archive false it lists archives, with
    // true the entries of a folder. It therefore has to change before that call.
    state->in_archive = false;
    state->current_archive.reset();
    state->current_path.clear();
    state->entries = {};
    // A folder reply still on its way belongs to the folder just left.
    ++state->catalog_generation;
    // The reply made outdated above returns before it would clear this itself, so it is cleared
    // here.
    state->catalog_loading = false;
    update_path_ui(page, state);
    repopulate_file_list_from_state(page, state, "");
    update_action_buttons(page, state);
}

void toggle_archive_expanded(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                             const std::string& archive, bool expand, std::string_view search) {
    PageState& s = *state;
    if (!expand) {
        // The preview itself stays in archive_previews, so expanding the archive again shows it
        // without a new request.
        s.expanded_archives.erase(archive);
        repopulate_file_list_from_state(page, state, search);
        return;
    }
    s.expanded_archives.insert(archive);
    if (s.archive_previews.contains(archive)) {
        repopulate_file_list_from_state(page, state, search);
        return;
    }
    if (!s.profile_id || !s.selected_snapshot) return;
    // Marked before the rebuild, so that the row already shows its loading text while the request
    // runs.
    s.previews_loading.insert(archive);
    repopulate_file_list_from_state(page, state, "");
    load_archive_preview(page, overlay, state, archive);
}

// Reads the state alone, so it must run after in_archive, current_archive and current_path have
// been set. Folder "docs" shows as "/docs"; an empty path shows the archive's name instead.
void update_path_ui(GtkWidget* page, const StatePtr& state) {
    const PageState& s = *state;
    std::string text;
    if (!s.in_archive) {
        text = tr_fmt("Backup paths in this snapshot");
    } else if (!s.current_path.empty()) {
        text = "/" + s.current_path;
    } else if (s.current_archive) {
        text = tr_fmt("Inside archive {name}", {{"name", *s.current_archive}});
    } else {
        text = "/ (archive root)";
    }
    if (GtkWidget* label = find_typed(page, "restore-path-label", GTK_TYPE_LABEL)) {
        gtk_label_set_text(GTK_LABEL(label), text.c_str());
    }
    if (GtkWidget* back = find_typed(page, "restore-back-btn", GTK_TYPE_BUTTON)) {
        // Also on at the root of an archive, where the button leads back to the archive list.
        gtk_widget_set_sensitive(back, s.in_archive);
    }
    if (GtkWidget* search = find_typed(page, "restore-search", GTK_TYPE_SEARCH_ENTRY)) {
        const std::string placeholder = s.in_archive ? tr_fmt("Search in this folder") : tr_fmt("Search backup paths");
        g_object_set(search, "placeholder-text", placeholder.c_str(), nullptr);
        util::set_accessible_label(search, placeholder);
    }
}

// To be called once per page: a second call would connect a second set of handlers, and one click
// would then act twice. The handlers hold the page as a plain pointer, since they sit on widgets
// inside it and a reference from there would keep the page alive through its own children.
void connect_browser_handlers(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                              const FlagPtr& suppress_checks) {
    if (GtkWidget* search = find_typed(page, "restore-search", GTK_TYPE_SEARCH_ENTRY)) {
        glib::connect(search, "search-changed", [page, state](GtkSearchEntry* entry) {
            repopulate_file_list_from_state(page, state, gtk_editable_get_text(GTK_EDITABLE(entry)));
            update_action_buttons(page, state);
        });
    }
    if (GtkListBox* list = file_list(page)) {
        resume_rows_on_scroll(list);
        glib::connect(list, "row-activated", [page, overlay, state](GtkListBox*, GtkListBoxRow* row) {
            // The name and the entry are copied while the row is certain to exist. When the idle
            // callback runs, a rebuild may have removed the row or given it another entry.
            std::string name = gtk_widget_get_name(GTK_WIDGET(row));
            std::optional<CatalogEntry> entry;
            if (const CatalogEntry* e = row_entry(GTK_WIDGET(row))) entry = *e;
            // Navigating replaces the activated row: it runs after the activation is done with it.
            glib::idle_once(G_PRIORITY_DEFAULT, [page = glib::share(page), overlay = glib::share(overlay), state,
                                                 name = std::move(name), entry = std::move(entry)] {
                on_row_activated(page.get(), overlay.get(), state, name, entry);
            });
        });
    }
    if (GtkWidget* snapshots = find_typed(page, "restore-snapshots-list", GTK_TYPE_LIST_BOX)) {
        // Runs after the page has taken the new snapshot.
        glib::connect(snapshots, "row-selected", [page, overlay, state, suppress_checks](GtkListBox*, GtkListBoxRow*) {
            // GTK also emits this signal with a null row when the selection is cleared. The row is
            // not read; the called function goes by the state and returns when no snapshot is
            // chosen.
            drop_selection_missing_from_snapshot(page, overlay, state, suppress_checks);
        });
    }
    if (GtkWidget* back = find_typed(page, "restore-back-btn", GTK_TYPE_BUTTON)) {
        glib::connect(back, "clicked", [page, overlay, state](GtkButton*) {
            // Inside an archive with an empty path the next step back is the archive list; with a
            // path it is the parent folder.
            if (state->in_archive && state->current_path.empty()) {
                enter_archive_list(page, state);
            } else {
                go_up(page, overlay, state);
            }
        });
    }
    if (GtkWidget* all = find_typed(page, "restore-select-all-btn", GTK_TYPE_BUTTON)) {
        glib::connect(all, "clicked",
                      [page, state, suppress_checks](GtkButton*) { select_all_shown(page, state, suppress_checks); });
    }
    if (GtkWidget* none = find_typed(page, "restore-clear-sel-btn", GTK_TYPE_BUTTON)) {
        glib::connect(none, "clicked", [page, state, suppress_checks](GtkButton*) {
            // Drops the ticks of other folders and archives too, not just of the rows on display.
            // The empty selection passed below then unticks the rows that are built.
            state->selected_entries.clear();
            if (GtkListBox* list = file_list(page)) browser::sync_visible_checks(list, {}, suppress_checks);
            update_action_buttons(page, state);
        });
    }
}

namespace browser {

namespace {

std::string entry_subtitle(const CatalogEntry& entry) {
    if (entry.is_dir) return tr_fmt("Folder — click to open, checkbox to restore all contents");
    // An entry without a path still gets a subtitle, the word for a file.
    return entry.path.empty() ? tr_fmt("File") : entry.path;
}

// The parts of an entry row that follow the entry: its icon, and the check box's tooltip and the
// name screen readers give it, which names the entry (every row's box would sound alike otherwise).
void set_entry_kind(const FileRowData& data, const CatalogEntry& entry) {
    const bool is_dir = entry.is_dir;
    // The outer row takes the focus (the row a screen reader meets): the entry's name, then what
    // its subtitle says.
    if (GtkWidget* row = gtk_widget_get_parent(data.action)) {
        util::name_wrapping_row(row, entry.name, entry_subtitle(entry));
    }
    gtk_image_set_from_icon_name(GTK_IMAGE(data.icon),
                                 icons::shown_name(icons::name(is_dir ? Icon::Folder : Icon::FileEntry)));
    const std::string tip =
        is_dir ? tr_fmt("Restore this folder and everything inside it") : tr_fmt("Restore this file");
    gtk_widget_set_tooltip_text(data.check, tip.c_str());
    util::set_accessible_label(data.check, is_dir ? tr_fmt("Restore folder {name}", {{"name", entry.name}})
                                                  : tr_fmt("Restore file {name}", {{"name", entry.name}}));
}

}  // namespace

GtkWidget* build_file_row(const CatalogEntry& entry, bool ticked) {
    auto data = std::make_unique<FileRowData>();
    data->entry = entry;
    data->action = compat::plain_action_row(entry.name, entry_subtitle(entry));
    single_line_labels(data->action);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(data->action), FALSE);
    data->check = gtk_check_button_new();
    gtk_check_button_set_active(GTK_CHECK_BUTTON(data->check), ticked);
    gtk_widget_set_valign(data->check, GTK_ALIGN_CENTER);
    gtk_widget_set_name(data->check, "restore-item-check");
    adw_action_row_add_prefix(ADW_ACTION_ROW(data->action), data->check);
    data->icon = icon_image(entry.is_dir ? Icon::Folder : Icon::FileEntry);
    adw_action_row_add_prefix(ADW_ACTION_ROW(data->action), data->icon);
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), data->action);
    // Has to follow gtk_list_box_row_set_child: set_entry_kind finds the outer row as the parent
    // of the action row, and without a parent the row would get no name for screen readers.
    set_entry_kind(*data, entry);
    gtk_widget_set_name(row, selection_key(entry).c_str());
    // The row takes over the data and the callback deletes it along with the row. `data` is empty
    // after the release, so uses of it have to stand above this line.
    g_object_set_data_full(G_OBJECT(row), kFileRowKey, data.release(),
                           [](gpointer p) { delete static_cast<FileRowData*>(p); });
    return row;
}

// Gives an existing entry row another entry without building widgets. It does not raise the
// suppress flag itself; reuse_row does that around the call. A row without entry data is left as
// it is.
void update_file_row(GtkWidget* row, const CatalogEntry& entry, bool ticked) {
    FileRowData* data = file_row_data(row);
    if (data == nullptr) return;
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(data->action), entry.name.c_str());
    adw_action_row_set_subtitle(ADW_ACTION_ROW(data->action), entry_subtitle(entry).c_str());
    set_entry_kind(*data, entry);
    gtk_widget_set_name(row, selection_key(entry).c_str());
    // Stored before the check mark is set: a "toggled" handler asks the row for its entry at that
    // moment and would otherwise get the former one.
    data->entry = entry;
    gtk_check_button_set_active(GTK_CHECK_BUTTON(data->check), ticked);
}

// Sets the check marks of the rows that exist to match `selection`, skipping rows without entry
// data. It lowers the flag at the end whatever it was before, so callers enter with the flag down.
void sync_visible_checks(GtkListBox* list, const Selection& selection, const FlagPtr& suppress) {
    *suppress = true;
    for (GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(list)); row != nullptr;
         row = gtk_widget_get_next_sibling(row)) {
        if (const FileRowData* data = file_row_data(row)) {
            gtk_check_button_set_active(GTK_CHECK_BUTTON(data->check), selection.contains(selection_key(data->entry)));
        }
    }
    *suppress = false;
}

}  // namespace browser

}  // namespace corvanta::restore
