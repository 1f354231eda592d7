#include "gui/keys/encryption_keys.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/log.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/keys/encryption_keys_model.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/state/server_answer_model.hpp"
#include "gui/widgets/info_callout.hpp"
#include "gui/widgets/keyed_rows.hpp"
#include "gui/widgets/label_row.hpp"
#include "gui/widgets/message.hpp"
#include "gui/widgets/scroller.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::encryption_keys {

using i18n::tr_fmt;
using icons::Icon;

namespace {

constexpr std::string_view kTarget = "corvanta::encryption_keys";

thread_local std::unique_ptr<PageCtx> PAGE_CTX;
thread_local LoadSequence LOADS;
thread_local std::function<void()> ANSWER_OBSERVER;
thread_local std::function<void()> COUNT_OBSERVER;

using Keys = std::vector<encryption::EncryptionKey>;
using Profiles = std::vector<profile::BackupProfile>;
using Snapshots = std::vector<restore::PbsSnapshotInfo>;

// How many profiles' snapshots are asked for at once: a few slow servers hold up only their own
// counts, while many profiles start no more than a few backup clients at a time.
constexpr std::size_t kListingsAtOnce = 4;

// The stored keys and the profiles of one load, as they come in: the keys are shown at once, and
// each profile's snapshots are counted into their use as its server answers.
struct Counting {
    std::uint64_t load = 0;
    Keys keys;
    std::vector<ProfileCount> counts;
    std::size_t next = 0;       // the next profile to ask
    std::size_t in_flight = 0;  // listings on their way
    std::shared_ptr<GtkListBox> list;
    std::shared_ptr<AdwToastOverlay> overlay;
    std::shared_ptr<GtkLabel> not_asked;
};

// What a key's row was built for: the key and its subtitle ("Today at ..." changes with the day).
struct ShownKey {
    encryption::EncryptionKey key;
    std::string subtitle;
};

// A flat icon button, named for screen readers by its tooltip.
GtkWidget* icon_button(Icon icon, const std::string& tooltip, const char* name) {
    GtkWidget* button = gtk_button_new_from_icon_name(icons::shown_name(icon));
    gtk_widget_set_tooltip_text(button, tooltip.c_str());
    util::set_accessible_label(button, tooltip);
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_name(button, name);
    return button;
}

GtkWidget* hint_row(std::string_view text) {
    return util::label_row(text, "key-hint", 24, {.css_class = "dim-label", .selectable = false});
}

void show_only_hint(GtkListBox* list, const std::string& text) {
    keyed_rows::show_only_label_row(list, "key-hint", text, [&] { return hint_row(text); });
}

// The text of a failed key load: a call given up at its time limit says so in the user's language.
std::string load_error_text(const dbus_client::DbusClientError& error, std::string_view member) {
    if (!error.is_timeout()) return error.display();
    const auto limit = dbus_client::effective_call_limit(member);
    const auto seconds = static_cast<unsigned long>((limit.count() + 999) / 1000);
    return i18n::tr_n("the service did not answer within {count} second",
                      "the service did not answer within {count} seconds", seconds,
                      {{"count", std::to_string(seconds)}});
}

void show_note(GtkLabel* label, const std::string& text) {
    if (label == nullptr) return;
    gtk_label_set_text(label, text.c_str());
    gtk_widget_set_visible(GTK_WIDGET(label), !text.empty());
}

// Brings the rows to the answer: a key that came back unchanged (with the same subtitle) keeps its
// row, the same widget; a changed or new key gets a row at its place; the rows of keys gone go.
// The profiles in `asking` are still being counted.
void show_keys(GtkListBox* list, AdwToastOverlay* overlay, dbus_client::Result<Keys> keys,
               const std::set<std::string>& asking = {}) {
    if (!keys) {
        show_only_hint(list, tr_fmt("Could not load keys: {err}",
                                    {{"err", load_error_text(keys.error(), "ListEncryptionKeyRecords")}}));
        return;
    }
    if (keys->empty()) {
        show_only_hint(list, tr_fmt("No encryption keys yet. Create or import a key to use with profiles."));
        return;
    }
    std::unordered_map<std::int64_t, GtkWidget*> rows;
    for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(list)); c != nullptr;
         c = gtk_widget_get_next_sibling(c)) {
        if (const ShownKey* shown = keyed_rows::row_item<ShownKey>(c)) rows.emplace(shown->key.id, c);
    }
    const time::Timestamp now = time::now();
    keyed_rows::update_rows(
        list, keys->size(),
        [&](std::size_t i) -> GtkWidget* {
            const auto found = rows.find((*keys)[i].id);
            if (found == rows.end()) return nullptr;
            const ShownKey* shown = keyed_rows::row_item<ShownKey>(found->second);
            const bool same = shown->key == (*keys)[i] && shown->subtitle == key_subtitle((*keys)[i], now, asking);
            return same ? found->second : nullptr;
        },
        [&](std::size_t i) { return key_row((*keys)[i], overlay, asking); });
}

// Shows the keys with their use as far as counted, and the sentences of the profiles not asked.
void show_counts(const Counting& c) {
    show_keys(c.list.get(), c.overlay.get(), keys_with_counts(c.keys, c.counts), profiles_asking(c.counts));
    show_note(c.not_asked.get(), not_asked_text(c.counts));
}

// Asks for the next profiles' snapshots, up to kListingsAtOnce at a time; each answer is counted
// in and shown as it comes. A newer load stops the rest.
void ask_next(const std::shared_ptr<Counting>& c) {
    while (c->in_flight < kListingsAtOnce && c->next < c->counts.size()) {
        const std::size_t i = c->next++;
        ++c->in_flight;
        const std::int64_t profile_id = c->counts[i].profile.id;
        dbus_runtime::spawn<Snapshots>(
            [profile_id]() -> dbus_client::Result<Snapshots> {
                auto proxy = dbus_client::connect();
                if (!proxy) return tl::unexpected(proxy.error());
                return dbus_client::list_snapshots(*proxy, profile_id);
            },
            [c, i](dbus_client::Result<Snapshots> snapshots) {
                --c->in_flight;
                if (!LOADS.is_latest(c->load)) return;
                ProfileCount& count = c->counts[i];
                if (snapshots) {
                    count.state = ProfileCount::State::Counted;
                    count.snapshots = std::move(*snapshots);
                } else {
                    count.state = ProfileCount::State::NotAsked;
                    count.why_not =
                        server_answer::listing_failure(count.profile.name, count.profile.repository, snapshots.error(),
                                                       dbus_client::effective_call_limit("ListSnapshots"));
                }
                show_counts(*c);
                if (COUNT_OBSERVER) COUNT_OBSERVER();
                ask_next(c);
            });
    }
}

void add_suffixes(GtkWidget* row, const encryption::EncryptionKey& key, AdwToastOverlay* overlay) {
    const std::int64_t id = key.id;
    auto held = glib::share(overlay);
    if (!key.password_configured) {
        GtkWidget* store = icon_button(Icon::StorePassword, tr_fmt("Store password"), "key-store-password");
        gtk_widget_add_css_class(store, "warning");
        glib::connect(store, "clicked", [id, name = key.name, held](GtkButton*) {
            if (const PageCtx* ctx = page_ctx())
                show_store_password_dialog(ctx->main_window.get(), id, name, held.get());
        });
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), store);
    }
    GtkWidget* save = icon_button(Icon::SaveCopy, tr_fmt("Save a copy of the key file"), "key-export");
    glib::connect(save, "clicked", [id, name = key.name, held](GtkButton*) {
        if (const PageCtx* ctx = page_ctx()) export_key_file(ctx->main_window.get(), id, name, held.get());
    });
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), save);

    // Not deletable while in use, or while its use is not known (a profile not counted).
    const bool in_use = key.in_use;
    GtkWidget* remove = icon_button(Icon::Remove, delete_tooltip(key), "key-delete");
    if (in_use) {
        gtk_widget_add_css_class(remove, "dim-label");
    } else {
        // A flat destructive button draws its white icon on no background: invisible in the light
        // style. The deletable key's button keeps its red background.
        gtk_widget_remove_css_class(remove, "flat");
        gtk_widget_add_css_class(remove, "destructive-action");
    }
    gtk_widget_set_sensitive(remove, !in_use);
    glib::connect(remove, "clicked", [id, name = key.name, held, in_use](GtkButton*) {
        if (!in_use) confirm_delete_key(id, name, held.get());
    });
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), remove);
}

void run_delete(std::int64_t key_id, std::shared_ptr<AdwToastOverlay> overlay) {
    dbus_runtime::spawn<void>(
        [key_id]() -> dbus_client::Result<void> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            return proxy->delete_encryption_key(key_id);
        },
        [overlay](dbus_client::Result<void> done) {
            if (!done) {
                show_toast(overlay.get(), tr_fmt("Could not delete: {err}", {{"err", done.error().display()}}));
                // The list was older than the refusal (the key came into use since): read it again,
                // so the row shows the key in use.
                refresh_list_internal();
                return;
            }
            show_toast(overlay.get(), tr_fmt("Encryption key deleted."));
            refresh_list_internal();
        });
}

void mark_exported(std::int64_t key_id) {
    dbus_runtime::spawn<void>(
        [key_id]() -> dbus_client::Result<void> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            return dbus_client::mark_encryption_key_exported(*proxy, key_id);
        },
        // A failure is only in the runner's debug log: the copy exists and the user was told.
        [](dbus_client::Result<void> done) {
            if (done) refresh_list_internal();
        });
}

// Copies the key file over whatever is at `target`, keeping the key file's permission bits.
bool copy_key_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    const auto perms = std::filesystem::status(source, ec).permissions();
    if (ec) return false;
    std::filesystem::permissions(target, perms, std::filesystem::perm_options::replace, ec);
    return !ec;
}

}  // namespace

void set_page_ctx(GtkWindow* main_window, AdwToastOverlay* overlay, GtkListBox* list, GtkLabel* not_asked) {
    auto ctx = std::make_unique<PageCtx>();
    ctx->main_window.set(main_window);
    ctx->overlay.set(overlay);
    ctx->list.set(list);
    if (not_asked != nullptr) ctx->not_asked.set(not_asked);
    PAGE_CTX = std::move(ctx);
}

const PageCtx* page_ctx() { return PAGE_CTX.get(); }

void show_toast(AdwToastOverlay* overlay, std::string_view text, std::optional<unsigned> timeout_s) {
    message::show_message(overlay, text, timeout_s);
}

GtkWidget* build_page(GtkWindow* main_window, AdwToastOverlay* overlay) {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_margin_top(page, 20);
    gtk_widget_set_margin_bottom(page, 20);
    gtk_widget_set_margin_start(page, 16);
    gtk_widget_set_margin_end(page, 16);
    gtk_widget_set_vexpand(page, TRUE);
    gtk_widget_set_name(page, "encryption-keys-page");

    GtkWidget* callout = profiles::build_info_callout_with_icon(
        icons::name(Icon::Information), std::nullopt, tr_fmt("Encryption key required for restore"),
        tr_fmt("If you lose an encryption key or its password, your backups cannot be restored — not even by "
               "administrators on the backup server."));

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* create = gtk_button_new_with_label(tr_fmt("Create key").c_str());
    gtk_widget_add_css_class(create, "suggested-action");
    gtk_widget_set_name(create, "encryption-create-key");
    GtkWidget* import = gtk_button_new_with_label(tr_fmt("Import key").c_str());
    gtk_widget_set_name(import, "encryption-import-key");
    gtk_box_append(GTK_BOX(buttons), create);
    gtk_box_append(GTK_BOX(buttons), import);
    auto held_window = glib::share(main_window);
    auto held_overlay = glib::share(overlay);
    glib::connect(create, "clicked", [held_window, held_overlay](GtkButton*) {
        show_create_dialog(held_window.get(), held_overlay.get());
    });
    glib::connect(import, "clicked", [held_window, held_overlay](GtkButton*) {
        show_import_dialog(held_window.get(), held_overlay.get());
    });

    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_widget_set_vexpand(list, TRUE);
    gtk_widget_set_valign(list, GTK_ALIGN_START);
    gtk_widget_set_name(list, "encryption-keys-list");
    util::set_list_label(list, tr_fmt("Encryption keys"));
    // Which profiles' snapshots could not be counted, and why: the rows' usage names them.
    GtkWidget* not_asked = util::hidden_message_label("encryption-keys-not-asked", "warning", false);

    // The sentences scroll with the list: many profiles not asked would otherwise make the page
    // taller than the window, which then lays it out wider than the window to fit.
    GtkWidget* listed = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_box_append(GTK_BOX(listed), not_asked);
    gtk_box_append(GTK_BOX(listed), list);
    GtkWidget* scrolled = scroller::vertical(listed, false);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), 240);

    gtk_box_append(GTK_BOX(page), callout);
    gtk_box_append(GTK_BOX(page), buttons);
    gtk_box_append(GTK_BOX(page), scrolled);
    set_page_ctx(main_window, overlay, GTK_LIST_BOX(list), GTK_LABEL(not_asked));
    return page;
}

void refresh_list_internal() {
    const PageCtx* ctx = page_ctx();
    if (ctx == nullptr || ctx->list.get() == nullptr) return;
    // The rows stay while the service is asked: the page shown again shows them at once.
    // Only the latest load's answers are shown: an earlier one still in flight is dropped.
    auto counting = std::make_shared<Counting>();
    counting->load = LOADS.begin();
    counting->list = glib::share(ctx->list.get());
    counting->overlay = glib::share(ctx->overlay.get());
    if (GtkLabel* label = ctx->not_asked.get()) counting->not_asked = glib::share(label);
    struct Stored {
        Keys keys;
        dbus_client::Result<Profiles> profiles;
    };
    // The stored keys and the profiles come from the service's own records and wait on no server;
    // the keys' use by each profile follows as its server answers (ask_next).
    dbus_runtime::spawn<Stored>(
        []() -> dbus_client::Result<Stored> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            auto keys = dbus_client::list_encryption_key_records(*proxy);
            if (!keys) return tl::unexpected(keys.error());
            return Stored{std::move(*keys), dbus_client::list_profiles(*proxy)};
        },
        [counting](dbus_client::Result<Stored> stored) {
            if (ANSWER_OBSERVER) ANSWER_OBSERVER();
            if (!LOADS.is_latest(counting->load)) {
                log::debug(kTarget, "outdated key list dropped");
                return;
            }
            if (!stored || stored->keys.empty() || !stored->profiles) {
                show_note(counting->not_asked.get(),
                          stored && !stored->keys.empty()
                              ? tr_fmt("The profiles could not be read: {err}",
                                       {{"err", load_error_text(stored->profiles.error(), "ListProfiles")}})
                              : std::string());
                // Without the profiles the keys show as the service records them: every profile not asked.
                if (!stored) {
                    show_keys(counting->list.get(), counting->overlay.get(), tl::unexpected(stored.error()));
                } else {
                    show_keys(counting->list.get(), counting->overlay.get(), std::move(stored->keys));
                }
                return;
            }
            counting->keys = std::move(stored->keys);
            for (auto& p : *stored->profiles) counting->counts.push_back(ProfileCount{std::move(p), {}, {}, {}});
            show_counts(*counting);
            ask_next(counting);
        });
}

GtkWidget* key_row(const encryption::EncryptionKey& key, AdwToastOverlay* overlay,
                   const std::set<std::string>& asking) {
    const std::string subtitle = key_subtitle(key, time::now(), asking);
    GtkWidget* action = compat::plain_action_row(key.name, subtitle);
    adw_action_row_set_subtitle_lines(ADW_ACTION_ROW(action), 4);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(action), FALSE);

    GtkWidget* shield = compat::image_from_icon_name(icons::name(Icon::EncryptionKey));
    gtk_image_set_pixel_size(GTK_IMAGE(shield), 22);
    gtk_widget_add_css_class(shield, known_in_use(key) ? "success" : "dim-label");
    gtk_widget_set_valign(shield, GTK_ALIGN_START);
    gtk_widget_set_margin_top(shield, 2);
    util::set_decorative(shield);
    adw_action_row_add_prefix(ADW_ACTION_ROW(action), shield);
    add_suffixes(action, key, overlay);

    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), action);
    gtk_widget_set_name(row, ("key|" + std::to_string(key.id)).c_str());
    util::name_wrapping_row(row, key.name, subtitle);
    keyed_rows::set_row_item(row, ShownKey{key, subtitle});
    return row;
}

void detail::set_answer_observer(std::function<void()> observer) { ANSWER_OBSERVER = std::move(observer); }
void detail::set_count_observer(std::function<void()> observer) { COUNT_OBSERVER = std::move(observer); }

void export_key_file(GtkWindow* parent, std::int64_t key_id, std::string_view key_name, AdwToastOverlay* overlay) {
    const std::filesystem::path source = encryption::key_absolute_path(encryption::key_file_text(key_id));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source, ec)) {
        show_toast(overlay, tr_fmt("Key file is missing on disk."));
        return;
    }
    auto held = glib::share(overlay);
    compat::choose_save_file(parent, tr_fmt("Save encryption key backup"), suggested_export_file_name(key_name),
                             [source, key_id, held](std::optional<std::filesystem::path> target) {
                                 if (!target) return;
                                 if (!copy_key_file(source, *target)) {
                                     show_toast(held.get(), tr_fmt("Could not save key file."));
                                     return;
                                 }
                                 show_toast(held.get(), tr_fmt("Key file saved. Keep it separate from this "
                                                               "computer and from the backup server."));
                                 mark_exported(key_id);
                             });
}

void confirm_delete_key(std::int64_t key_id, std::string_view key_name, AdwToastOverlay* overlay) {
    const PageCtx* ctx = page_ctx();
    if (ctx == nullptr) return;
    auto held = glib::share(overlay);
    GtkWidget* dialog = compat::confirmation_dialog_new(
        ctx->main_window.get(), "key-delete-dialog", tr_fmt("Delete key «{name}»?", {{"name", key_name}}),
        tr_fmt("Profiles using this key must be changed first."), {"cancel", tr_fmt("Cancel")},
        {"delete", tr_fmt("Delete")}, ADW_RESPONSE_DESTRUCTIVE, compat::DefaultAnswer::Dismiss,
        [key_id, held](bool affirmed) {
            if (affirmed) run_delete(key_id, held);
        });
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace corvanta::encryption_keys
