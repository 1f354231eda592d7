#include "gui/restore/page.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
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
#include "gui/restore/browser.hpp"
#include "gui/restore/page_layout.hpp"
#include "gui/restore/restore_start.hpp"
#include "gui/state/activity_log_model.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::restore {

using i18n::tr_fmt;
using icons::Icon;

namespace {

constexpr std::string_view kRestorePageLog = "corvanta::restore";
// The icon that marks a snapshot row encrypted or not.
constexpr const char* kSnapshotMarkName = "restore-snapshot-mark";

using Keys = std::vector<encryption::EncryptionKey>;
using Profiles = std::vector<profile::BackupProfile>;
using Snapshots = std::vector<PbsSnapshotInfo>;

// Loads the snapshots of `profile_id` into the snapshot list; with `empty_first` the list is
// emptied at once, else its rows stay until the answer and only what changed is replaced.
void start_snapshot_load(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, std::int64_t profile_id,
                         bool empty_first);

void set_keys(PageState& s, Keys keys) {
    s.key_names_by_fingerprint = encryption_fingerprint_name_map(keys);
    s.encryption_keys = std::move(keys);
}

void load_keys(const std::shared_ptr<GtkWidget>& page, const StatePtr& state);

void load_profile_paths(const StatePtr& state, std::int64_t profile_id) {
    dbus_runtime::spawn<profile::BackupProfile>(
        [profile_id]() -> dbus_client::Result<profile::BackupProfile> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            return dbus_client::get_profile(*proxy, profile_id);
        },
        [state, profile_id](dbus_client::Result<profile::BackupProfile> profile) {
            // A late answer for a profile no longer chosen would label another profile's archives.
            if (!profile || state->profile_id != profile_id) return;
            // The same paths and settings again: the archives and the file list stay as they are.
            if (profile->paths == state->backup_paths && profile->pre_backup == state->pre_backup) return;
            state->backup_paths = profile->paths;
            state->pre_backup = profile->pre_backup;
            if (const PbsSnapshotInfo* snap = selected_snapshot_info(*state)) {
                state->archive_items = browser::resolve_archive_items(*snap, profile_for_restore_list(*state));
            }
            if (auto ctx = page_ctx()) {
                repopulate_file_list_from_state(ctx->page.get(), ctx->state, "");
                // Other paths may give the archive being browsed another original place.
                update_action_buttons(ctx->page.get(), ctx->state);
            }
        });
}

void apply_profiles(const RestoreCtx& ctx, Profiles profiles) {
    if (profiles.empty()) {
        // After a reset the old profiles are gone: the chooser must not offer them any more.
        *ctx.suppress_profile_change = true;
        adw_combo_row_set_model(ctx.profile_combo.get(), nullptr);
        *ctx.suppress_profile_change = false;
        PageState& s = *ctx.state;
        s.profile_id.reset();
        s.profile_ids.clear();
        s.profile_names.clear();
        s.snapshots.clear();
        reset_browse_state(s);
        ++s.snapshot_generation;
        ++s.snapshot_profile_epoch;
        update_right_panel(ctx.page.get(), ctx.state);
        show_snapshots_hint(ctx.page.get(), tr_fmt("No backup profiles configured yet."));
        update_action_buttons(ctx.page.get(), ctx.state);
        return;
    }
    PageState& s = *ctx.state;
    // Coming back to the page keeps the profile chosen before while it still exists (and with it
    // the snapshot, folder and ticks, see apply_snapshots); otherwise the first one.
    const auto kept = std::find_if(profiles.begin(), profiles.end(),
                                   [&s](const profile::BackupProfile& p) { return s.profile_id == p.id; });
    const auto position = kept == profiles.end() ? 0 : static_cast<guint>(kept - profiles.begin());
    std::vector<std::string> names;
    for (const auto& p : profiles) names.push_back(p.name);
    // The same names again leave the chooser alone (a new model would redraw it).
    AdwComboRow* combo = ctx.profile_combo.get();
    if (names != s.profile_names || adw_combo_row_get_model(combo) == nullptr) {
        GtkStringList* model = gtk_string_list_new(nullptr);
        for (const auto& name : names) gtk_string_list_append(model, name.c_str());
        *ctx.suppress_profile_change = true;
        adw_combo_row_set_model(combo, G_LIST_MODEL(model));
        *ctx.suppress_profile_change = false;
        g_object_unref(model);
    }
    if (adw_combo_row_get_selected(combo) != position) {
        *ctx.suppress_profile_change = true;
        adw_combo_row_set_selected(combo, position);
        *ctx.suppress_profile_change = false;
    }
    s.profile_ids.clear();
    s.profile_names.clear();
    for (const auto& p : profiles) {
        s.profile_ids.push_back(p.id);
        s.profile_names.push_back(p.name);
    }
    const std::int64_t chosen = profiles[position].id;
    const bool same_profile = s.profile_id == chosen;
    if (!same_profile) reset_browse_state(s);
    s.profile_id = chosen;
    load_profile_paths(ctx.state, chosen);
    // The same profile keeps its rows until its snapshots are back (apply_snapshots).
    start_snapshot_load(ctx.page.get(), ctx.toast_overlay.get(), ctx.state, chosen, !same_profile);
}

void on_profile_selected(AdwComboRow* combo, GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                         const FlagPtr& suppress) {
    if (*suppress) return;
    const guint position = adw_combo_row_get_selected(combo);
    if (position >= state->profile_ids.size()) return;
    const std::int64_t id = state->profile_ids[position];
    reset_browse_state(*state);
    clear_message(page);
    state->profile_id = id;
    update_right_panel(page, state);
    load_profile_paths(state, id);
    load_snapshots(page, overlay, state, id);
}

void on_snapshot_selected(GtkListBoxRow* row, GtkWidget* page, const StatePtr& state) {
    std::optional<std::string> path;
    if (row != nullptr) path = snapshot_path_from_name(gtk_widget_get_name(GTK_WIDGET(row)));
    PageState& s = *state;
    // The list being refilled, or its kept snapshot's row selected again: what the user chose stays.
    if (s.refilling_snapshots || (path && path == s.selected_snapshot)) return;
    clear_message(page);
    s.selected_snapshot = path;
    s.current_archive.reset();
    s.in_archive = false;
    s.current_path.clear();
    s.entries = {};
    s.expanded_archives.clear();
    s.archive_previews.clear();
    s.previews_loading.clear();
    const PbsSnapshotInfo* snap = selected_snapshot_info(s);
    s.archive_items = snap != nullptr ? browser::resolve_archive_items(*snap, profile_for_restore_list(s))
                                      : std::vector<browser::ArchiveBrowseItem>{};
    update_path_ui(page, state);
    update_right_panel(page, state);
    if (path) {
        refresh_active_mounts(state, file_list_redraw(page, state));
    } else {
        repopulate_file_list_from_state(page, state, "");
    }
    update_action_buttons(page, state);
}

using KeyNames = std::optional<std::map<std::string, std::string>>;

// Whether a snapshot's row drawn for `before` under the key names `before_names` shows exactly
// what one for `now` under `now_names` would.
bool same_row(const PbsSnapshotInfo& before, const KeyNames& before_names, const PbsSnapshotInfo& now,
              const KeyNames& now_names) {
    if (!(before == now)) return false;
    return snapshot_encryption(before, before_names) == snapshot_encryption(now, now_names);
}

// Brings the snapshot list's rows to the snapshots now in the state: a row whose snapshot and
// encryption mark came back unchanged stays as it is (the same widget, still selected when it
// was), a changed or new snapshot gets a new row at its place, and the rows of snapshots gone and
// any hint row are removed. As many leading snapshots have rows at once as had them before; the
// rest follow gradually (append_rows_gradually). False, with nothing changed, when kept rows would
// change their order.
bool update_snapshot_rows(GtkListBox* list, const StatePtr& state, const Snapshots& old_snapshots,
                          const KeyNames& old_names) {
    PageState& s = *state;
    std::vector<GtkWidget*> old_rows;
    std::vector<GtkWidget*> hints;
    std::map<std::string, std::size_t> row_of_path;
    for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(list)); c != nullptr;
         c = gtk_widget_get_next_sibling(c)) {
        if (!GTK_IS_LIST_BOX_ROW(c)) continue;
        if (auto path = snapshot_path_from_name(gtk_widget_get_name(c))) {
            row_of_path.emplace(*path, old_rows.size());
            old_rows.push_back(c);
        } else {
            hints.push_back(c);
        }
    }
    std::map<std::string, const PbsSnapshotInfo*> old_of_path;
    for (const PbsSnapshotInfo& snap : old_snapshots) old_of_path.emplace(snap.path, &snap);
    const std::size_t count = std::min(s.snapshots.size(), old_rows.size());
    std::vector<GtkWidget*> rows(count, nullptr);
    std::vector<bool> kept(old_rows.size(), false);
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < count; ++i) {
        const PbsSnapshotInfo& snap = s.snapshots[i];
        const auto row = row_of_path.find(snap.path);
        const auto old = old_of_path.find(snap.path);
        if (row == row_of_path.end() || old == old_of_path.end() || kept[row->second]) continue;
        if (!same_row(*old->second, old_names, snap, s.key_names_by_fingerprint)) continue;
        if (last && row->second < *last) return false;
        last = row->second;
        rows[i] = old_rows[row->second];
        kept[row->second] = true;
    }
    s.refilling_snapshots = true;
    for (GtkWidget* hint : hints) gtk_list_box_remove(list, hint);
    for (std::size_t j = 0; j < old_rows.size(); ++j) {
        if (!kept[j]) gtk_list_box_remove(list, old_rows[j]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (rows[i] != nullptr) continue;
        const PbsSnapshotInfo& snap = s.snapshots[i];
        rows[i] = snapshot_row(snap, snapshot_encryption(snap, s.key_names_by_fingerprint));
        gtk_list_box_insert(list, rows[i], static_cast<int>(i));
        if (s.selected_snapshot == snap.path) gtk_list_box_select_row(list, GTK_LIST_BOX_ROW(rows[i]));
    }
    s.refilling_snapshots = false;
    if (count >= s.snapshots.size()) {
        clear_held_fill(list);
        return true;
    }
    const std::uint64_t generation = s.snapshot_generation;
    append_rows_gradually(
        list, s.snapshots.size(), kEagerSnapshotRows,
        [state, generation] { return state->snapshot_generation == generation; },
        [list, state](std::size_t i) {
            const PageState& now = *state;
            const PbsSnapshotInfo& snap = now.snapshots[i];
            GtkWidget* row = snapshot_row(snap, snapshot_encryption(snap, now.key_names_by_fingerprint));
            gtk_list_box_append(list, row);
            if (now.selected_snapshot == snap.path) gtk_list_box_select_row(list, GTK_LIST_BOX_ROW(row));
        },
        count);
    return true;
}

// True when the list shows exactly one hint row with `text`.
bool shows_only_hint(GtkListBox* list, std::string_view text) {
    GtkWidget* row = gtk_widget_get_first_child(GTK_WIDGET(list));
    if (row == nullptr || gtk_widget_get_next_sibling(row) != nullptr || !GTK_IS_LIST_BOX_ROW(row)) return false;
    GtkWidget* label = gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row));
    return GTK_IS_LABEL(label) && text == gtk_label_get_text(GTK_LABEL(label));
}

void apply_snapshots(GtkListBox* list, GtkWidget* page, const StatePtr& state, Snapshots snapshots) {
    PageState& s = *state;
    const Snapshots old_snapshots = std::exchange(s.snapshots, std::move(snapshots));
    // The rows shown carry the marks of the key names known now (apply_keys keeps them so).
    const KeyNames old_names = s.key_names_by_fingerprint;
    // A reload (the page shown again) keeps the chosen snapshot with its folder and ticks while the
    // snapshot still exists.
    const PbsSnapshotInfo* kept = selected_snapshot_info(s);
    if (kept == nullptr) {
        reset_browse_state(s);
    } else {
        s.archive_items = browser::resolve_archive_items(*kept, profile_for_restore_list(s));
    }
    if (s.snapshots.empty()) {
        const std::string hint = tr_fmt("No snapshots found for this profile.");
        if (!shows_only_hint(list, hint)) {
            s.refilling_snapshots = true;
            show_snapshots_hint(GTK_WIDGET(list), hint);
            s.refilling_snapshots = false;
        }
    } else if (!update_snapshot_rows(list, state, old_snapshots, old_names)) {
        s.refilling_snapshots = true;
        compat::list_box_remove_all(list);
        s.refilling_snapshots = false;
        update_snapshot_rows(list, state, {}, {});
    }
    update_path_ui(page, state);
    update_right_panel(page, state);
    update_action_buttons(page, state);
}

}  // namespace

GtkWidget* build_page(GtkWindow* main_window, AdwToastOverlay* overlay) {
    auto state = std::make_shared<PageState>();
    auto suppress_checks = std::make_shared<bool>(false);
    auto suppress_profile = std::make_shared<bool>(false);

    PageWidgets w = build_page_widgets();
    GtkWidget* page = w.page;
    glib::connect(w.profile_combo, "notify::selected",
                  [page, overlay, state, suppress_profile](AdwComboRow* combo, GParamSpec*) {
                      on_profile_selected(combo, page, overlay, state, suppress_profile);
                  });
    resume_rows_on_scroll(GTK_LIST_BOX(w.snapshots));
    glib::connect(w.snapshots, "row-selected",
                  [page, state](GtkListBox*, GtkListBoxRow* row) { on_snapshot_selected(row, page, state); });
    connect_browser_handlers(page, overlay, state, suppress_checks);
    connect_restore_handlers(page, main_window, overlay, state);

    set_page_ctx(RestoreCtx{glib::share(page), glib::share(overlay), glib::share(ADW_COMBO_ROW(w.profile_combo)), state,
                            suppress_checks, suppress_profile});
    return page;
}

void refresh() {
    auto ctx = page_ctx();
    if (!ctx) return;
    // The stored keys beside the profiles: both come from the service's own records, so neither
    // waits on the other, nor on any server.
    load_keys(ctx->page, ctx->state);
    dbus_runtime::spawn<Profiles>(
        []() -> dbus_client::Result<Profiles> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            return dbus_client::list_profiles(*proxy);
        },
        [ctx = std::move(*ctx)](dbus_client::Result<Profiles> loaded) {
            if (!loaded) {
                const std::string text = tr_fmt("Daemon error: {err}", {{"err", loaded.error().display()}});
                show_toast(ctx.toast_overlay.get(), text);
                // Without the profiles no snapshot list follows: an empty list says so rather than
                // staying blank. Rows shown before stay.
                GtkWidget* list = find_typed(ctx.page.get(), "restore-snapshots-list", GTK_TYPE_LIST_BOX);
                if (list != nullptr && gtk_widget_get_first_child(list) == nullptr) show_snapshots_hint(list, text);
                return;
            }
            apply_profiles(ctx, std::move(*loaded));
        });
}

void load_snapshots(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, std::int64_t profile_id) {
    start_snapshot_load(page, overlay, state, profile_id, true);
}

namespace {

void start_snapshot_load(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, std::int64_t profile_id,
                         bool empty_first) {
    GtkWidget* found = find_typed(page, "restore-snapshots-list", GTK_TYPE_LIST_BOX);
    if (found == nullptr) return;
    if (empty_first) {
        state->refilling_snapshots = true;
        compat::list_box_remove_all(GTK_LIST_BOX(found));
        state->refilling_snapshots = false;
    }
    update_right_panel(page, state);
    if (empty_first) ++state->snapshot_profile_epoch;
    const std::uint64_t generation = ++state->snapshot_generation;
    const std::uint64_t epoch = state->snapshot_profile_epoch;
    auto list = glib::share(GTK_LIST_BOX(found));
    auto held_page = glib::share(page);
    auto held_overlay = glib::share(overlay);
    // Only this profile's own listing: the key names come apart (load_keys).
    dbus_runtime::spawn<Snapshots>(
        [profile_id]() -> dbus_client::Result<Snapshots> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            return dbus_client::list_snapshots(*proxy, profile_id);
        },
        [state, list, held_page, held_overlay, generation, epoch, profile_id](dbus_client::Result<Snapshots> loaded) {
            // Another profile's list, or an answer older than the one shown: stale. An answer of
            // the same profile's list is news even when a reload started after it.
            if (state->snapshot_profile_epoch != epoch || state->profile_id != profile_id ||
                generation < state->snapshot_shown_generation) {
                log::debug(kRestorePageLog, "outdated snapshot list dropped");
                return;
            }
            state->snapshot_shown_generation = generation;
            detail::note_answer("snapshots");
            if (!loaded) {
                const std::string text =
                    tr_fmt("Failed to load snapshots: {err}", {{"err", summarize_pbs_error(loaded.error().display())}});
                show_snapshots_hint(GTK_WIDGET(list.get()), text);
                show_toast(held_overlay.get(), text);
                return;
            }
            apply_snapshots(list.get(), held_page.get(), state, std::move(*loaded));
        });
}

// The key names of the stored keys have come: the rows whose mark they change are marked anew in
// place, so a chosen or focused row stays as it is. Rows still to be added get them as they come.
void apply_keys(GtkWidget* page, const StatePtr& state, Keys keys) {
    PageState& s = *state;
    const KeyNames old_names = s.key_names_by_fingerprint;
    set_keys(s, std::move(keys));
    if (s.key_names_by_fingerprint == old_names) return;
    GtkWidget* list = find_typed(page, "restore-snapshots-list", GTK_TYPE_LIST_BOX);
    if (list == nullptr) return;
    std::map<std::string, const PbsSnapshotInfo*> of_path;
    for (const PbsSnapshotInfo& snap : s.snapshots) of_path.emplace(snap.path, &snap);
    for (GtkWidget* row = gtk_widget_get_first_child(list); row != nullptr; row = gtk_widget_get_next_sibling(row)) {
        const auto path = snapshot_path_from_name(gtk_widget_get_name(row));
        const auto snap = path ? of_path.find(*path) : of_path.end();
        if (snap == of_path.end()) continue;
        const EncryptionMark now = snapshot_encryption(*snap->second, s.key_names_by_fingerprint);
        const EncryptionMark before = snapshot_encryption(*snap->second, old_names);
        if (now != before) mark_snapshot_row(row, *snap->second, now);
    }
}

// The stored keys, as the service records them: no server is asked (counting where the keys are
// used is the Encryption page's), so they come at once whatever a server takes, and their
// answer only marks rows anew. One at a time; one asked for meanwhile follows it. Until the first
// answer (or when it fails) no row names a key or says that its key is missing: requests then
// carry no key of their own, and the service finds the key by the snapshot's fingerprint.
void load_keys(const std::shared_ptr<GtkWidget>& page, const StatePtr& state) {
    if (state->keys_loading) {
        state->keys_wanted_again = true;
        return;
    }
    state->keys_loading = true;
    dbus_runtime::spawn<Keys>(
        []() -> dbus_client::Result<Keys> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            return dbus_client::list_encryption_key_records(*proxy);
        },
        [page, state](dbus_client::Result<Keys> keys) {
            state->keys_loading = false;
            if (keys) {
                apply_keys(page.get(), state, std::move(*keys));
            } else {
                log::debug(kRestorePageLog, "key list not loaded", {{"error", keys.error().display()}});
            }
            if (std::exchange(state->keys_wanted_again, false)) load_keys(page, state);
        });
}

}  // namespace

GtkWidget* snapshot_row(const PbsSnapshotInfo& snapshot, const EncryptionMark& mark) {
    GtkWidget* action =
        compat::plain_action_row(snapshot_title(snapshot.path), activity_log::format_size(snapshot.size_bytes));
    single_line_labels(action);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(action), TRUE);
    gtk_widget_set_tooltip_text(action, snapshot.path.c_str());
    GtkWidget* icon = compat::image_from_icon_name(icons::name(Icon::Snapshot));
    gtk_widget_set_name(icon, kSnapshotMarkName);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 16);
    gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
    adw_action_row_add_prefix(ADW_ACTION_ROW(action), icon);
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), action);
    gtk_widget_set_name(row, snapshot_row_name(snapshot.path).c_str());
    mark_snapshot_row(row, snapshot, mark);
    return row;
}

void mark_snapshot_row(GtkWidget* row, const PbsSnapshotInfo& snapshot, const EncryptionMark& mark) {
    const std::string tip = encryption_tooltip(snapshot, mark);
    if (GtkWidget* icon = find_typed(row, kSnapshotMarkName, GTK_TYPE_IMAGE)) {
        if (mark.encrypted) {
            gtk_widget_add_css_class(icon, "success");
        } else {
            gtk_widget_remove_css_class(icon, "success");
        }
        gtk_widget_set_tooltip_text(icon, tip.c_str());
        util::set_accessible_label(icon, tip);
    }
    // The outer row takes the focus: a screen reader reads the snapshot's time, then its size and
    // encryption, which GTK does not gather from the inner row by itself.
    util::name_wrapping_row(row, snapshot_title(snapshot.path),
                            tr_fmt("{size}, {encryption}",
                                   {{"size", activity_log::format_size(snapshot.size_bytes)}, {"encryption", tip}}));
}

void show_snapshots_hint(GtkWidget* widget, std::string_view text) {
    GtkWidget* list =
        GTK_IS_LIST_BOX(widget) ? widget : find_typed(widget, "restore-snapshots-list", GTK_TYPE_LIST_BOX);
    if (list == nullptr) return;
    compat::list_box_remove_all(GTK_LIST_BOX(list));
    append_info_row(GTK_LIST_BOX(list), text);
}

void update_right_panel(GtkWidget* page, const StatePtr& state) {
    GtkWidget* stack = find_typed(page, "restore-right-stack", GTK_TYPE_STACK);
    if (stack == nullptr) return;
    gtk_stack_set_visible_child_name(GTK_STACK(stack), state->selected_snapshot ? "browse" : "idle");
}

}  // namespace corvanta::restore
