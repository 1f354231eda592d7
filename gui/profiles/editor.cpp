#include "gui/profiles/editor.hpp"

#include <adwaita.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/log.hpp"
#include "core/secrets/secrets.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/daemon_lifecycle.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/profiles/connection_test.hpp"
#include "gui/profiles/editor_dialogs.hpp"
#include "gui/profiles/editor_form.hpp"
#include "gui/profiles/editor_save_model.hpp"
#include "gui/profiles/lifecycle_panel.hpp"
#include "gui/profiles/post_backup_panel.hpp"
#include "gui/profiles/pre_backup_panel.hpp"
#include "gui/profiles/preflight_panel.hpp"
#include "gui/widgets/advanced_ui.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::editor {

namespace {

constexpr const char* kTarget = "corvanta::profiles::editor";
// How long a closed editor's form stays in its hidden window, in seconds.
constexpr unsigned kKeepClosedForm = 2;

using Window = std::shared_ptr<GtkWindow>;
using OnSaved = std::shared_ptr<std::function<void()>>;

// What one editor window's handlers share. It holds no reference to the window or its buttons
// (they hold it, through their handlers); completions take their own.
struct EditorContext {
    std::optional<std::int64_t> profile_id;
    std::string stored_name;  // the edited profile's name as stored, for the delete confirmation
    EditorWidgetsPtr form;
    OnSaved on_saved;
    GtkWindow* window = nullptr;
    GtkWidget* save_button = nullptr;
    GtkWidget* delete_button = nullptr;
    lifecycle_panel::LifecycleWidgets lifecycle;
};
using ContextPtr = std::shared_ptr<EditorContext>;

thread_local std::weak_ptr<EditorContext> LAST_CONTEXT;

// The editor's window, kept hidden between uses: a new window's first frame sets up its surface
// and renderer, which costs about as much as building the whole form. Each use brings a header
// and form of its own; the window holds them only while that use lasts.
thread_local glib::ObjectSlot<GtkWindow> KEPT_WINDOW;

// The stored profile the save ended with, and the sentence when its hook commands were lost.
struct SaveOutcome {
    std::int64_t id = 0;
    std::optional<std::string> hooks_lost;
};

// Whether `ctx` is the use the editor shows now. A use that ended (closed, or replaced by the
// next profile's in the same window) leaves the window alone: its late completions only touch its
// own, no longer shown form.
bool in_use(const EditorContext& ctx) { return EDITOR_WINDOW.holds(ctx.window) && LAST_CONTEXT.lock().get() == &ctx; }

// Takes the window's content down. The window's focus holds the focused widget and, through each
// ancestor's focus child, the whole form: it is cleared first, or the form would only go during
// the next use's first frame, when the focus moves into the new form.
void drop_content(GtkWindow* window) {
    gtk_window_set_focus(window, nullptr);
    adw_window_set_content(ADW_WINDOW(window), nullptr);
}

// Puts `content` into the window. A form still there (a use replaced while shown, or closed so
// recently that it is still in place) goes when the window is idle after the new form's first
// frame, not in the middle of building it.
void replace_content(GtkWindow* window, GtkWidget* content) {
    if (GtkWidget* old = adw_window_get_content(ADW_WINDOW(window))) {
        glib::idle_once(G_PRIORITY_LOW, [held = glib::share(old)] {});
        gtk_window_set_focus(window, nullptr);
    }
    adw_window_set_content(ADW_WINDOW(window), content);
}

void close_editor(GtkWindow* window) {
    if (EDITOR_WINDOW.holds(window)) EDITOR_WINDOW.clear();
    gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
    // The closed use's rows go a little later, when the window is idle, so closing does not wait
    // for hundreds of rows to be taken down, and an editor opened again at once (Save, then back
    // in) does not either: its form replaces them and they go after its first frame.
    glib::timeout_seconds_once(kKeepClosedForm, [held = glib::share(window)] {
        glib::idle_once(G_PRIORITY_LOW, [held] {
            // Not when the window is in use again, nor once it has been destroyed.
            if (KEPT_WINDOW.holds(held.get()) && !gtk_widget_get_visible(GTK_WIDGET(held.get()))) {
                drop_content(held.get());
            }
        });
    });
}

void run_on_saved(const OnSaved& on_saved) {
    if (on_saved && *on_saved) (*on_saved)();
}

SaveInput save_input(const EditorContext& ctx) {
    const EditorWidgets& f = *ctx.form;
    SaveInput in;
    in.name = row_text(f.name_row);
    in.credentials = credential_fields(f);
    in.stored = stored_credentials(f);
    in.backup_id = row_text(f.backup_id_row);
    in.paths = *f.paths;
    in.excludes = *f.excludes;
    in.pre_commands = *f.pre_commands;
    in.pre_enabled = switch_active(f.pre_enabled_row);
    in.pre_timeout = spin_value(f.pre_timeout_row);
    in.pre_fail = switch_active(f.pre_fail_row);
    in.pre_staging = switch_active(f.pre_staging_row);
    in.post_commands = *f.post_commands;
    in.post_enabled = switch_active(f.post_enabled_row);
    in.post_timeout = spin_value(f.post_timeout_row);
    in.post_fail = switch_active(f.post_fail_row);
    in.post_when = combo_selected(f.post_when_row);
    in.stored_pre_steps = f.stored_pre_steps;
    in.stored_post_steps = f.stored_post_steps;
    in.schedule = combo_selected(f.schedule_row);
    in.time = row_text(f.time_row);
    in.weekday = combo_selected(f.weekday_row);
    in.cron = row_text(f.cron_row);
    in.warn_days = spin_value(f.warn_days_row);
    in.critical_days = spin_value(f.critical_days_row);
    in.bandwidth = combo_selected(f.bandwidth_row);
    in.bandwidth_limits = f.bandwidth_limits;
    in.network = combo_selected(f.network_row);
    in.network_choices = f.network_choices;
    in.execution = combo_selected(f.execution_row);
    in.host_cli_available = f.host_cli_available;
    in.host_cli_known = f.host_cli_known;
    in.stored_host_cli = f.stored_host_cli;
    in.key_position = combo_selected(f.key_row);
    in.key_ids = f.key_ids;
    in.key_has_password = f.key_has_password;
    in.keys_loaded = f.keys_loaded;
    in.stored_key_id = f.stored_key_id;
    const auto& life = ctx.lifecycle;
    in.retention_enabled = gtk_switch_get_active(GTK_SWITCH(life.retention_enabled_switch)) != FALSE;
    in.prune_refused = *life.prune_allowed == lifecycle_panel::PrunePermission::Refused;
    in.retention = lifecycle_panel::retention_from_widgets(life);
    in.verification = lifecycle_panel::verification_from_widgets(life);
    in.enabled = switch_active(f.enabled_row);
    in.ac_power = switch_active(f.ac_power_row);
    in.vpn = switch_active(f.vpn_row);
    in.server_reachable = switch_active(f.server_reachable_row);
    return in;
}

dbus_client::Result<SaveOutcome> save_profile(std::optional<std::int64_t> profile_id, const profile::NewProfile& sent) {
    // A service older than this program is restarted first (it may not know every field); off the
    // GTK thread, as that waits for the new service.
    daemon_lifecycle::reload_session_daemon_if_outdated();
    auto proxy = dbus_client::connect();
    if (!proxy) return tl::unexpected(std::move(proxy.error()));
    auto stored =
        profile_id ? dbus_client::update_profile(*proxy, *profile_id, sent) : dbus_client::create_profile(*proxy, sent);
    if (!stored) return tl::unexpected(std::move(stored.error()));
    SaveOutcome outcome{stored->id, std::nullopt};
    if (!hook_check_due(sent)) return outcome;
    auto fetched = dbus_client::get_profile(*proxy, stored->id);
    if (!fetched) return tl::unexpected(std::move(fetched.error()));
    outcome.hooks_lost = hooks_not_persisted(sent, *fetched);
    return outcome;
}

void on_save(const ContextPtr& ctx) {
    // One save at a time: a second click while one runs would store the profile twice.
    if (!gtk_widget_get_sensitive(ctx->save_button)) return;
    const std::string heading = i18n::tr_fmt("Could not save");
    auto assembled = assemble_profile(save_input(*ctx));
    if (!assembled) {
        show_editor_message(ctx->window, assembled.error(), heading, true);
        return;
    }
    gtk_widget_set_sensitive(ctx->save_button, FALSE);
    Window window = glib::share(ctx->window);
    auto button = glib::share(ctx->save_button);
    dbus_runtime::spawn<SaveOutcome>(
        [id = ctx->profile_id, sent = std::move(*assembled)]() mutable {
            auto outcome = save_profile(id, sent);
            // The token secret went to the service, which keeps it in the vault: no copy stays here.
            secrets::wipe_text(sent.repository);
            return outcome;
        },
        [ctx, window, button, heading](dbus_client::Result<SaveOutcome> outcome) {
            gtk_widget_set_sensitive(button.get(), TRUE);
            // Closed meanwhile (or showing another profile by now): the message becomes a toast.
            GtkWindow* shown = in_use(*ctx) ? window.get() : nullptr;
            if (outcome && !outcome->hooks_lost) {
                run_on_saved(ctx->on_saved);
                if (shown != nullptr) close_editor(shown);
                return;
            }
            if (outcome) {
                // Stored, though without its commands: the next Save updates that profile.
                ctx->profile_id = outcome->id;
                ctx->form->profile_id = outcome->id;
                run_on_saved(ctx->on_saved);
            }
            const std::string err = outcome ? *outcome->hooks_lost : outcome.error().display();
            show_editor_message(shown, i18n::tr_fmt("Failed to save profile: {err}", {{"err", err}}), heading, true);
        });
}

void delete_profile(const ContextPtr& ctx) {
    if (!ctx->profile_id) return;
    const std::int64_t id = *ctx->profile_id;
    Window window = glib::share(ctx->window);
    auto button = glib::share(ctx->delete_button);
    gtk_widget_set_sensitive(button.get(), FALSE);
    dbus_runtime::spawn<bool>(
        [id]() -> dbus_client::Result<bool> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            auto done = proxy->delete_profile(id);
            if (!done) return tl::unexpected(std::move(done.error()));
            return true;
        },
        [ctx, window, button](dbus_client::Result<bool> deleted) {
            gtk_widget_set_sensitive(button.get(), TRUE);
            GtkWindow* shown = in_use(*ctx) ? window.get() : nullptr;
            if (!deleted) {
                // The profile is still there: say so, and leave the editor open.
                show_editor_message(
                    shown, i18n::tr_fmt("Failed to delete profile: {err}", {{"err", deleted.error().display()}}),
                    i18n::tr_fmt("Could not delete profile"), true);
                return;
            }
            run_on_saved(ctx->on_saved);
            if (shown != nullptr) close_editor(shown);
        });
}

void confirm_delete(const ContextPtr& ctx) {
    std::weak_ptr<EditorContext> weak = ctx;
    GtkWidget* dialog = compat::confirmation_dialog_new(
        ctx->window, "profile-delete-confirm", i18n::tr_fmt("Delete profile?"),
        i18n::tr_fmt("The profile «{name}» is deleted. This cannot be undone.", {{"name", ctx->stored_name}}),
        {"cancel", i18n::tr_fmt("Cancel")}, {"delete", i18n::tr_fmt("Delete")}, ADW_RESPONSE_DESTRUCTIVE,
        compat::DefaultAnswer::Dismiss, [weak](bool affirmed) {
            auto ctx = weak.lock();
            if (ctx && in_use(*ctx) && affirmed) delete_profile(ctx);
        });
    gtk_window_present(GTK_WINDOW(dialog));
}

// Fills the key chooser with the keys the service has, as it records them: no server is asked, so a
// slow one never holds the chooser up. An edited profile shows its stored choice; a
// new one starts on the newest key, so that once the user has made a key, the next profile does not
// back up unencrypted unless "(No encryption)" is chosen.
void refill_encryption_key_combo(std::optional<std::int64_t> current, bool new_profile, const EditorWidgetsPtr& form) {
    dbus_runtime::spawn<std::vector<encryption::EncryptionKey>>(
        []() -> dbus_client::Result<std::vector<encryption::EncryptionKey>> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            return dbus_client::list_encryption_key_records(*proxy);
        },
        [current, new_profile, form](dbus_client::Result<std::vector<encryption::EncryptionKey>> keys) {
            if (!keys) {
                // "(No encryption)" alone would clear the stored key on Save: the key stays as
                // stored (keys_loaded stays false) and the row says why it offers nothing else.
                adw_action_row_set_subtitle(
                    ADW_ACTION_ROW(form->key_row),
                    i18n::tr_fmt("Could not load the encryption keys: {err}", {{"err", keys.error().display()}})
                        .c_str());
                return;
            }
            auto choices = key_choices(*keys, new_profile ? newest_key_id(*keys) : current);
            form->key_ids = std::move(choices.ids);
            form->key_has_password = std::move(choices.has_password);
            form->keys_loaded = true;
            // Setting the model notifies "selected", which shows the chosen key's callouts.
            set_combo_choices(form->key_row, choices.labels, choices.selected);
            const auto callouts = key_callouts(choices.selected, form->key_ids, form->key_has_password);
            gtk_widget_set_visible(form->key_restore_callout, callouts.restore);
            gtk_widget_set_visible(form->key_password_callout, callouts.password);
        });
}

GtkWidget* header_button(const std::string& label, const char* css_class, const char* name) {
    GtkWidget* button = gtk_button_new_with_label(label.c_str());
    if (css_class != nullptr) gtk_widget_add_css_class(button, css_class);
    gtk_widget_set_name(button, name);
    return button;
}

// 640 px high where the screen allows; on a small screen (800×600) less, and the form scrolls.
int fitting_height() {
    constexpr int kHeight = 640;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return kHeight;
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0) return kHeight;
    glib::Ptr<GdkMonitor> monitor(static_cast<GdkMonitor*>(g_list_model_get_item(monitors, 0)));
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor.get(), &area);
    return (area.height > 0 && area.height - 80 < kHeight) ? std::max(area.height - 80, 360) : kHeight;
}

// 600 px wide, and as high as fits; the window grows where the form needs more.
void set_opening_size(GtkWindow* window) { gtk_window_set_default_size(window, 600, fitting_height()); }

bool is_toplevel(GtkWindow* window) {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        glib::Ptr<GObject> each(static_cast<GObject*>(g_list_model_get_item(toplevels, i)));
        if (each.get() == G_OBJECT(window)) return true;
    }
    return false;
}

// The kept window, made on the first use, and again once the kept one was destroyed:
// gtk_window_destroy() takes a window out of the toplevels (the window list, screen readers) and
// unrealizes it, but while this slot holds it the window lives on without "destroy".
GtkWindow* editor_window() {
    if (GtkWindow* kept = KEPT_WINDOW.get()) {
        if (is_toplevel(kept)) {
            // A window keeps the size its last use ended with (widened by the user, or grown
            // around a wider form in another language): a hidden one opens as a new one does.
            // One on screen, whose use is being replaced, stays as the user sees it.
            if (!gtk_widget_get_visible(GTK_WIDGET(kept))) set_opening_size(kept);
            return kept;
        }
        KEPT_WINDOW.clear();
    }
    GtkWidget* window_widget = adw_window_new();
    GtkWindow* window = GTK_WINDOW(window_widget);
    gtk_widget_set_name(window_widget, "profile-editor");
    gtk_window_set_modal(window, TRUE);
    set_opening_size(window);
    glib::connect(window, "close-request", [](GtkWindow* w) -> gboolean {
        close_editor(w);
        return TRUE;
    });
    glib::connect(window, "destroy", [](GtkWidget* w) {
        if (EDITOR_WINDOW.holds(w)) EDITOR_WINDOW.clear();
        if (KEPT_WINDOW.holds(w)) KEPT_WINDOW.clear();
    });
    KEPT_WINDOW.set(window);
    return window;
}

}  // namespace

void present(GtkWindow* main_window, const std::optional<profile::BackupProfile>& profile,
             std::function<void()> on_saved) {
    // A use on screen ends here: its header and form are replaced below.
    EDITOR_WINDOW.clear();
    const bool editing = profile.has_value();
    const std::string title = editing ? i18n::tr_fmt("Edit profile") : i18n::tr_fmt("New profile");

    GtkWindow* window = editor_window();
    gtk_window_set_transient_for(window, main_window);
    // The window list, Alt+Tab and screen readers name the window by its title.
    gtk_window_set_title(window, title.c_str());
    util::set_accessible_label(GTK_WIDGET(window), title);

    auto ctx = std::make_shared<EditorContext>();
    ctx->profile_id = editing ? std::optional<std::int64_t>(profile->id) : std::nullopt;
    if (editing) ctx->stored_name = profile->name;
    ctx->form = build_form(profile);
    LAST_CONTEXT = ctx;
    ctx->on_saved = std::make_shared<std::function<void()>>(std::move(on_saved));
    ctx->window = window;
    const bool host_cli_selected =
        editing && profile->conditions.execution_context == profile::ExecutionContext::HostCli;
    refresh_execution_row(ctx->form->execution_row, ctx->form->host_cli_available, host_cli_selected);
    start_host_cli_lookup(ctx->form, host_cli_selected);
    start_network_lookup(ctx->form);

    GtkWidget* advanced_switch = gtk_switch_new();
    gtk_switch_set_active(GTK_SWITCH(advanced_switch), advanced_ui::advanced_mode_enabled());
    gtk_widget_set_valign(advanced_switch, GTK_ALIGN_CENTER);
    gtk_widget_set_name(advanced_switch, "profile-advanced-switch");
    util::set_accessible_label(advanced_switch, i18n::tr_fmt("Advanced"));
    const ScrolledForm content = build_scrolled_form(ctx->form, window, editing, profile, GTK_SWITCH(advanced_switch));
    ctx->lifecycle = content.lifecycle;
    lifecycle_panel::wire_test_actions(ctx->profile_id, ctx->lifecycle, window);
    if (ctx->profile_id) lifecycle_panel::refresh_prune_permission(*ctx->profile_id, ctx->lifecycle);

    GtkWidget* header = adw_header_bar_new();
    GtkWidget* title_label = gtk_label_new(title.c_str());
    gtk_widget_add_css_class(title_label, "title");
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title_label);
    GtkWidget* cancel = header_button(i18n::tr_fmt("Cancel"), nullptr, "profile-cancel");
    adw_header_bar_pack_start(ADW_HEADER_BAR(header), cancel);
    ctx->save_button = header_button(i18n::tr_fmt("Save"), "suggested-action", "profile-save");
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), ctx->save_button);
    adw_header_bar_pack_end(ADW_HEADER_BAR(header),
                            advanced_ui::build_compact_advanced_toggle(GTK_SWITCH(advanced_switch)));
    if (editing) {
        ctx->delete_button = header_button(i18n::tr_fmt("Delete"), "destructive-action", "profile-delete");
        adw_header_bar_pack_start(ADW_HEADER_BAR(header), ctx->delete_button);
    }

    EDITOR_WINDOW.set(window);
    replace_content(window, compat::toolbar_view_new(header, content.scrolled));

    refill_encryption_key_combo(editing ? profile->encryption_key_id : std::nullopt, !editing, ctx->form);
    // The header buttons' handlers hold the context; it holds none of them, so it goes with the
    // use's header.
    // The test button belongs to the form, which the context holds: its handler holds it weakly.
    std::weak_ptr<EditorContext> weak = ctx;
    glib::connect(ctx->form->test_button, "clicked", [weak](GtkButton*) {
        if (auto c = weak.lock()) run_connection_test(c->window, c->form);
    });
    bind_token_row_reason(ctx->form);
    if (ctx->profile_id) {
        const std::int64_t id = *ctx->profile_id;
        preflight_panel::connect_run_button(content.preflight.button, content.preflight.list, id);
        pre_backup_panel::connect_run_button(content.pre_backup_test.button, content.pre_backup_test.list, id);
        post_backup_panel::connect_run_button(content.post_backup_test.button, content.post_backup_test.list, id);
    }
    glib::connect(cancel, "clicked", [window](GtkButton*) { close_editor(window); });
    glib::connect(ctx->save_button, "clicked", [ctx](GtkButton*) { on_save(ctx); });
    if (ctx->delete_button != nullptr) {
        glib::connect(ctx->delete_button, "clicked", [ctx](GtkButton*) { confirm_delete(ctx); });
    }
    gtk_window_present(window);
    // A new profile starts with its name.
    if (!editing) gtk_widget_grab_focus(ctx->form->name_row);
}

void open(GtkWindow* main_window, const std::optional<profile::BackupProfile>& profile,
          std::function<void()> on_saved) {
    if (!profile) {
        present(main_window, std::nullopt, std::move(on_saved));
        return;
    }
    Window parent = glib::share(main_window);
    const std::int64_t id = profile->id;
    dbus_runtime::spawn<profile::BackupProfile>(
        [id]() -> dbus_client::Result<profile::BackupProfile> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            return dbus_client::get_profile(*proxy, id);
        },
        [parent, on_saved = std::move(on_saved)](dbus_client::Result<profile::BackupProfile> fetched) {
            if (!fetched) {
                log::warn(kTarget, "failed to load profile for editing", {{"err", fetched.error().display()}});
                return;
            }
            present(parent.get(), *fetched, on_saved);
        });
}

EditorWidgetsPtr detail::last_form() {
    auto ctx = LAST_CONTEXT.lock();
    return ctx ? ctx->form : nullptr;
}

std::optional<lifecycle_panel::LifecycleWidgets> detail::last_lifecycle() {
    auto ctx = LAST_CONTEXT.lock();
    if (!ctx) return std::nullopt;
    return ctx->lifecycle;
}

}  // namespace corvanta::profiles::editor
