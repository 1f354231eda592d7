#include "gui/profiles/page.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/base/log.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/profiles/editor.hpp"
#include "gui/profiles/page_model.hpp"
#include "gui/profiles/profile_io.hpp"
#include "gui/profiles/run_history.hpp"
#include "gui/state/backup_actions.hpp"
#include "gui/state/web_links.hpp"
#include "gui/widgets/info_callout.hpp"
#include "gui/widgets/keyed_rows.hpp"
#include "gui/widgets/scroller.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles {

namespace {

using i18n::tr_fmt;
using icons::Icon;

constexpr std::string_view kTarget = "corvanta::profiles";

thread_local std::function<void()> ANSWER_OBSERVER;

// What a profile's row was built for; its buttons act on this copy of the profile.
struct ShownProfile {
    profile::BackupProfile profile;
    std::optional<profile::ProfileStatus> status;
};

// The summary under the profile's name, with the running backup's elapsed time as of now.
std::string row_summary(const profile::BackupProfile& profile, const std::optional<profile::ProfileStatus>& status) {
    std::optional<std::string> duration;
    if (status && status->backup_in_progress && status->last_run) {
        duration = util::format_duration_since(status->last_run->started_at);
    }
    return summary_text(profile, status_line(status, duration));
}

RefreshCallback make_refresh(const PageContext& context) {
    return std::make_shared<const std::function<void()>>(
        [context] { refresh_list(context.page.get(), context.window.get(), context.overlay.get()); });
}

std::function<void()> as_callback(const RefreshCallback& refresh) {
    return [refresh] { (*refresh)(); };
}

// An icon-only flat button; its tooltip is also its name for screen readers unless `spoken` names it
// more fully (a row's button names the row's profile, which the eye takes from the row).
GtkWidget* icon_button(Icon icon, const std::string& tooltip, const char* name, const std::string& spoken = {}) {
    GtkWidget* button = gtk_button_new_from_icon_name(icons::shown_name(icon));
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_set_tooltip_text(button, tooltip.c_str());
    util::set_accessible_label(button, spoken.empty() ? tooltip : spoken);
    gtk_widget_set_name(button, name);
    return button;
}

GtkWidget* icon_image(Icon icon, const char* css_class, const std::string& tooltip, const char* name) {
    GtkWidget* image = compat::image_from_icon_name(icons::name(icon));
    gtk_image_set_pixel_size(GTK_IMAGE(image), 16);
    gtk_widget_add_css_class(image, css_class);
    gtk_widget_set_tooltip_text(image, tooltip.c_str());
    util::set_accessible_label(image, tooltip);
    gtk_widget_set_valign(image, GTK_ALIGN_CENTER);
    gtk_widget_set_name(image, name);
    return image;
}

// The list's only row: the empty or the error row (start-aligned, margins 12 and 10, wrapping),
// kept as it is when it already shows `text`.
void show_only_label_row(GtkListBox* list, const std::string& text, const char* row_name) {
    keyed_rows::show_only_label_row(list, row_name, text, [&] { return util::label_row(text, row_name, 10); });
}

void duplicate_profile(std::int64_t profile_id, const PageContext& context) {
    dbus_runtime::spawn<profile::BackupProfile>(
        [profile_id]() -> dbus_client::Result<profile::BackupProfile> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            auto reply = proxy->clone_profile(profile_id, "");
            if (!reply) return tl::unexpected(std::move(reply.error()));
            return dbus_client::parse_json<profile::BackupProfile>(*reply);
        },
        [context](dbus_client::Result<profile::BackupProfile> result) {
            if (!result) {
                backup_actions::show_toast_on(
                    context.overlay.get(),
                    {tr_fmt("Could not duplicate profile: {err}", {{"err", result.error().display()}}), std::nullopt});
                return;
            }
            backup_actions::show_toast_on(
                context.overlay.get(),
                {tr_fmt("Profile duplicated as \"{name}\".", {{"name", result->name}}), std::nullopt});
            refresh_list(context.page.get(), context.window.get(), context.overlay.get());
        });
}

// The row's text column: the title line (a pause icon for a paused profile, then the name) and the
// summary.
GtkWidget* text_column(const profile::BackupProfile& profile, const std::optional<profile::ProfileStatus>& status) {
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_hexpand(column, TRUE);
    GtkWidget* title_line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (!profile.enabled) {
        gtk_box_append(GTK_BOX(title_line),
                       icon_image(Icon::Paused, "dim-label", tr_fmt("Profile is paused"), kRowPausedName));
    }
    // Labels show text as written (no markup), so a name with "<" or "&" needs no escaping.
    GtkWidget* name = gtk_label_new(profile.name.c_str());
    gtk_label_set_xalign(GTK_LABEL(name), 0.0F);
    gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_END);
    gtk_widget_add_css_class(name, "title-4");
    gtk_widget_set_hexpand(name, TRUE);
    gtk_widget_set_name(name, kRowTitleName);
    gtk_box_append(GTK_BOX(title_line), name);
    gtk_box_append(GTK_BOX(column), title_line);

    // One line each for the summary and the status line, cut with "…" where the row is too narrow
    // (the tooltip has it all): wrapping labels cost seconds of layout in a list of 200 rows.
    const std::string text = row_summary(profile, status);
    GtkWidget* summary = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(summary), 0.0F);
    gtk_label_set_ellipsize(GTK_LABEL(summary), PANGO_ELLIPSIZE_END);
    gtk_widget_set_tooltip_text(summary, text.c_str());
    gtk_widget_add_css_class(summary, "dim-label");
    gtk_widget_set_name(summary, kRowSummaryName);
    gtk_box_append(GTK_BOX(column), summary);
    return column;
}

// The row's buttons: export, edit, duplicate, history, then cancel (while a backup runs) or start.
GtkWidget* actions_box(const profile::BackupProfile& profile, const std::optional<profile::ProfileStatus>& status,
                       const PageContext& context, const RefreshCallback& refresh) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_add_css_class(box, "linked");
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    const std::int64_t id = profile.id;
    const std::string name = profile.name;

    const i18n::TrArg named{"name", name};
    GtkWidget* export_button = icon_button(Icon::ExportFile, tr_fmt("Export profile to YAML"), kExportButtonName,
                                           tr_fmt("Export profile {name} to YAML", {named}));
    glib::connect(export_button, "clicked", [context, id, name](GtkButton*) {
        profile_io::export_profile_yaml(context.window.get(), context.overlay.get(), id, name);
    });
    gtk_box_append(GTK_BOX(box), export_button);

    GtkWidget* edit =
        icon_button(Icon::EditProfile, tr_fmt("Edit profile"), kEditButtonName, tr_fmt("Edit profile {name}", {named}));
    glib::connect(edit, "clicked", [context, refresh, profile](GtkButton*) {
        editor::open(context.window.get(), profile, as_callback(refresh));
    });
    gtk_box_append(GTK_BOX(box), edit);

    GtkWidget* duplicate = icon_button(Icon::Copy, tr_fmt("Duplicate profile"), kDuplicateButtonName,
                                       tr_fmt("Duplicate profile {name}", {named}));
    glib::connect(duplicate, "clicked", [context, id](GtkButton*) { duplicate_profile(id, context); });
    gtk_box_append(GTK_BOX(box), duplicate);

    GtkWidget* history = icon_button(Icon::RunHistory, tr_fmt("Backup history"), kHistoryButtonName,
                                     tr_fmt("Backup history of {name}", {named}));
    glib::connect(history, "clicked",
                  [context, id, name](GtkButton*) { run_history::open_dialog(context.window.get(), id, name); });
    gtk_box_append(GTK_BOX(box), history);

    if (status && status->backup_in_progress) {
        GtkWidget* cancel = icon_button(Icon::CancelBackup, tr_fmt("Cancel backup"), kCancelButtonName,
                                        tr_fmt("Cancel backup of {name}", {named}));
        // A flat destructive button draws its icon in the card's own colour: this one keeps its
        // red background so it stands out.
        gtk_widget_remove_css_class(cancel, "flat");
        gtk_widget_add_css_class(cancel, "destructive-action");
        glib::connect(cancel, "clicked", [context, id](GtkButton*) {
            backup_actions::cancel_backup(id, context.overlay.get(), context.page.get());
        });
        gtk_box_append(GTK_BOX(box), cancel);
    } else {
        GtkWidget* start = icon_button(Icon::StartBackup, tr_fmt("Start backup"), kStartButtonName,
                                       tr_fmt("Start backup of {name}", {named}));
        gtk_widget_set_sensitive(start, profile.enabled);
        glib::connect(start, "clicked", [context, id](GtkButton*) {
            backup_actions::start_backup(id, context.overlay.get(), context.window.get(), context.page.get());
        });
        gtk_box_append(GTK_BOX(box), start);
    }
    return box;
}

GtkWidget* partner_callout(GtkWindow* main_window) {
    GtkWidget* callout = build_info_callout_with_icon(
        icons::name(Icon::Information), std::nullopt, tr_fmt("Modern backup. Without compromise."),
        tr_fmt("Proxmox Backup as a Service — hosted in Switzerland, operated by experts."));
    gtk_box_set_spacing(GTK_BOX(callout), 8);
    gtk_widget_set_margin_top(callout, 12);
    GtkWidget* group = adw_preferences_group_new();
    GtkWidget* row = compat::plain_action_row(tr_fmt("Backup as a Service by Quillfern GmbH"), partner_url());
    gtk_widget_set_name(row, kPartnerRowName);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
    GtkWidget* link = compat::image_from_icon_name(icons::name(Icon::ExternalLink));
    gtk_image_set_pixel_size(GTK_IMAGE(link), 16);
    gtk_widget_add_css_class(link, "dim-label");
    util::set_decorative(link);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), link);
    glib::connect(row, "activated", [w = glib::share(main_window)](AdwActionRow*) { open_cloud_backup_url(w.get()); });
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    // A group without a title: its list is named for the offer it holds.
    util::set_list_label(group, tr_fmt("Backup as a Service by Quillfern GmbH"));
    gtk_box_append(GTK_BOX(callout), group);
    return callout;
}

constexpr const char* kGenerationKey = "corvanta-profiles-generation";
// The first rows are built at once (a window's worth), the rest a chunk per idle callback, so the
// page shows its first rows soon after the answer however many profiles there are.
constexpr std::size_t kFirstRows = 10;
constexpr std::size_t kRowsPerChunk = 24;

// The rows of one answer still to build.
struct PendingRows {
    std::vector<profile::BackupProfile> profiles;
    std::unordered_map<std::int64_t, profile::ProfileStatus> statuses;
    PageContext context;
    RefreshCallback refresh;
    std::size_t next = 0;
    std::uint64_t generation = 0;
};

std::optional<profile::ProfileStatus> status_of(const PendingRows& pending, std::int64_t profile_id) {
    const auto it = pending.statuses.find(profile_id);
    if (it == pending.statuses.end()) return std::nullopt;
    return it->second;
}

void append_rows(GtkListBox* list, PendingRows& pending, std::size_t count) {
    const std::size_t end = std::min(pending.profiles.size(), pending.next + count);
    for (; pending.next < end; ++pending.next) {
        const auto& p = pending.profiles[pending.next];
        gtk_list_box_append(list, profile_row(p, status_of(pending, p.id), pending.context, pending.refresh));
    }
}

// The row of `list` that shows `profile` with `status` unchanged, or null. A running backup's
// elapsed time is the one text that changes by itself: the kept row's summary is set again when
// it differs (only then, as setting a label's text asks for a layout).
GtkWidget* unchanged_row(const std::unordered_map<std::int64_t, GtkWidget*>& rows,
                         const profile::BackupProfile& profile, const std::optional<profile::ProfileStatus>& status) {
    const auto found = rows.find(profile.id);
    if (found == rows.end()) return nullptr;
    const ShownProfile* shown = keyed_rows::row_item<ShownProfile>(found->second);
    if (shown == nullptr || !(shown->profile == profile) || !(shown->status == status)) return nullptr;
    GtkWidget* summary = util::find_child_by_name(found->second, kRowSummaryName);
    const std::string text = row_summary(profile, status);
    if (summary != nullptr && GTK_IS_LABEL(summary) && text != gtk_label_get_text(GTK_LABEL(summary))) {
        gtk_label_set_text(GTK_LABEL(summary), text.c_str());
        gtk_widget_set_tooltip_text(summary, text.c_str());
        util::set_accessible_description(found->second, text);
    }
    return found->second;
}

// Brings the profile rows already in `list` to the answer in `pending`: as many leading profiles
// have rows as before (at least the first screenful); a profile that came back unchanged keeps its
// row, any other gets a new one at its place, and the rows of profiles gone are removed.
void update_rows_in_place(GtkListBox* list, PendingRows& pending) {
    std::unordered_map<std::int64_t, GtkWidget*> rows;
    for (GtkWidget* c = gtk_widget_get_first_child(GTK_WIDGET(list)); c != nullptr;
         c = gtk_widget_get_next_sibling(c)) {
        if (const ShownProfile* shown = keyed_rows::row_item<ShownProfile>(c)) rows.emplace(shown->profile.id, c);
    }
    const std::size_t count = std::min(pending.profiles.size(), std::max(rows.size(), kFirstRows));
    keyed_rows::update_rows(
        list, count,
        [&](std::size_t i) {
            const auto& p = pending.profiles[i];
            return unchanged_row(rows, p, status_of(pending, p.id));
        },
        [&](std::size_t i) {
            const auto& p = pending.profiles[i];
            return profile_row(p, status_of(pending, p.id), pending.context, pending.refresh);
        });
    pending.next = count;
}

void continue_rows(GtkListBox* list, const std::shared_ptr<PendingRows>& pending) {
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [held = glib::share(list), pending] {
        const auto* generation = static_cast<std::uint64_t*>(g_object_get_data(G_OBJECT(held.get()), kGenerationKey));
        if (generation == nullptr || *generation != pending->generation) return;
        append_rows(held.get(), *pending, kRowsPerChunk);
        if (pending->next < pending->profiles.size()) continue_rows(held.get(), pending);
    });
}

}  // namespace

const char* partner_url() { return web_links::kPartnerUrl; }

GtkWidget* build_page(GtkWindow* main_window, AdwToastOverlay* overlay) {
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_name(page, kPageName);
    gtk_widget_set_margin_start(page, 24);
    gtk_widget_set_margin_end(page, 24);
    gtk_widget_set_margin_top(page, 24);
    gtk_widget_set_margin_bottom(page, 24);
    const PageContext context{glib::share(page), glib::share(main_window), glib::share(overlay)};
    const RefreshCallback refresh = make_refresh(context);

    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_hexpand(spacer, TRUE);
    gtk_box_append(GTK_BOX(header), spacer);
    GtkWidget* import = icon_button(Icon::ImportFile, tr_fmt("Import profile from YAML"), kImportButtonName);
    gtk_widget_remove_css_class(import, "flat");
    gtk_box_append(GTK_BOX(header), import);
    GtkWidget* add = icon_button(Icon::AddItem, tr_fmt("Add profile"), kAddButtonName);
    gtk_widget_remove_css_class(add, "flat");
    gtk_widget_add_css_class(add, "suggested-action");
    gtk_box_append(GTK_BOX(header), add);
    gtk_box_append(GTK_BOX(page), header);

    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_widget_set_name(list, kListName);
    util::set_list_label(list, tr_fmt("Profiles"));
    // A row's activation (click, Enter) opens its profile as the row's edit button does.
    glib::connect(list, "row-activated", [](GtkListBox*, GtkListBoxRow* row) {
        if (GtkWidget* edit = util::find_child_by_name(GTK_WIDGET(row), kEditButtonName)) {
            g_signal_emit_by_name(edit, "clicked");
        }
    });
    gtk_box_append(GTK_BOX(page), list);

    glib::connect(add, "clicked", [context, refresh](GtkButton*) {
        editor::present(context.window.get(), std::nullopt, as_callback(refresh));
    });
    glib::connect(import, "clicked", [context, refresh](GtkButton*) {
        profile_io::import_profile_yaml(context.window.get(), context.overlay.get(), as_callback(refresh));
    });

    gtk_box_append(GTK_BOX(page), partner_callout(main_window));

    return scroller::vertical(page);
}

dbus_client::Result<ProfilesAndStatuses> daemon_list_profiles_and_statuses() {
    auto proxy = dbus_client::connect();
    if (!proxy) return tl::unexpected(std::move(proxy.error()));
    auto profiles = dbus_client::list_profiles(*proxy);
    if (!profiles) return tl::unexpected(std::move(profiles.error()));
    auto statuses = dbus_client::list_statuses(*proxy);
    if (!statuses) return tl::unexpected(std::move(statuses.error()));
    return ProfilesAndStatuses{std::move(*profiles), std::move(*statuses)};
}

void refresh_list(GtkWidget* page, GtkWindow* main_window, AdwToastOverlay* overlay) {
    GtkWidget* found = util::find_child_by_name(page, kListName);
    auto list = glib::share(found);
    const PageContext context{glib::share(page), glib::share(main_window), glib::share(overlay)};
    dbus_runtime::spawn<ProfilesAndStatuses>([] { return daemon_list_profiles_and_statuses(); },
                                             [list, context](dbus_client::Result<ProfilesAndStatuses> answer) {
                                                 if (ANSWER_OBSERVER) ANSWER_OBSERVER();
                                                 if (!list || !GTK_IS_LIST_BOX(list.get())) return;
                                                 fill_list(GTK_LIST_BOX(list.get()), context, answer);
                                             });
}

void fill_list(GtkListBox* list, const PageContext& context, const dbus_client::Result<ProfilesAndStatuses>& answer) {
    // A new fill ends the chunks of the one before (the later completion wins, never both sets).
    auto* generation = static_cast<std::uint64_t*>(g_object_get_data(G_OBJECT(list), kGenerationKey));
    if (generation == nullptr) {
        generation = new std::uint64_t(0);
        g_object_set_data_full(G_OBJECT(list), kGenerationKey, generation,
                               [](gpointer p) { delete static_cast<std::uint64_t*>(p); });
    }
    ++*generation;
    if (!answer) {
        show_only_label_row(list, list_error_text(answer.error().display()), kErrorRowName);
        return;
    }
    if (answer->profiles.empty()) {
        show_only_label_row(list, tr_fmt("No profiles yet. Click + to create your first backup profile."),
                            kEmptyRowName);
        return;
    }
    auto pending = std::make_shared<PendingRows>(
        PendingRows{answer->profiles, status_lookup(answer->statuses), context, make_refresh(context), 0, *generation});
    update_rows_in_place(list, *pending);
    if (pending->next < pending->profiles.size()) continue_rows(list, pending);
}

GtkWidget* profile_row(const profile::BackupProfile& profile, const std::optional<profile::ProfileStatus>& status,
                       const PageContext& context, const RefreshCallback& refresh) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);
    gtk_widget_set_margin_top(box, 6);
    gtk_widget_set_margin_bottom(box, 6);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(box), text_column(profile, status));

    GtkWidget* badge = profile.encryption_key_id
                           ? icon_image(Icon::Encrypted, "success",
                                        tr_fmt("Backup encryption is active for this profile"), kRowEncryptionName)
                           : icon_image(Icon::NotEncrypted, "dim-label",
                                        tr_fmt("Backups from this profile are not encrypted"), kRowEncryptionName);
    gtk_widget_set_margin_end(badge, 4);
    gtk_box_append(GTK_BOX(box), badge);
    gtk_box_append(GTK_BOX(box), actions_box(profile, status, context, refresh));

    GtkWidget* row = gtk_list_box_row_new();
    gtk_widget_set_name(row, kRowName);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
    // The row takes the focus: a screen reader reads its profile's name and summary, which GTK
    // does not gather from the row's labels by itself.
    util::set_accessible_label(row, profile.name);
    util::set_accessible_description(row, row_summary(profile, status));
    keyed_rows::set_row_item(row, ShownProfile{profile, status});
    return row;
}

void detail::set_answer_observer(std::function<void()> observer) { ANSWER_OBSERVER = std::move(observer); }

void open_cloud_backup_url(GtkWindow* main_window) {
    compat::show_uri(main_window, partner_url(), [](const std::string& err) {
        log::warn(kTarget, "failed to open cloud backup website", {{"err", err}});
    });
}

}  // namespace corvanta::profiles
