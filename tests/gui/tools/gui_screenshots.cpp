// Builds the main window in this process (against the service on the current session bus), shows
// each page and writes a PNG of the window for every page that is built (pages still showing their
// "Loading…" placeholder are skipped), then the profile editor: a new profile, a stored one with
// hooks and retention (top, scrolled to the hooks and to the verification), a failed connection
// test, and a stored profile with its token secret whose server was changed (the token row asks for
// the secret again); the Restore page browsing a folder with a selection, its conflict dialog, and
// an archive with no certain original folder; the Settings page's "Check for updates now" row after
// a check and after the check failed, and the update dialog's three forms; the release
// notes after an upgrade from 1.0.2; the overview also with the block shown while the backup client
// is missing; where the sidebar folds away, the sidebar shown over the Profiles page.
// Used by scripts/screenshot.sh under Xvfb.
//
// Usage: corvanta_gui_screenshots OUTPUT_DIR [WIDTH HEIGHT [light|dark]]
#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/log.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/store/app_settings.hpp"
#include "gui/app/primary_menu.hpp"
#include "gui/app/window.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/overview/pbs_client_setup.hpp"
#include "gui/profiles/editor.hpp"
#include "gui/profiles/page.hpp"
#include "gui/profiles/run_history.hpp"
#include "gui/restore/browser.hpp"
#include "gui/restore/page.hpp"
#include "gui/settings/settings_apply.hpp"
#include "gui/state/release_notes.hpp"
#include "gui/state/updates.hpp"
#include "gui/widgets/advanced_ui.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"
#include "tests/gui/capture/widget_capture.hpp"

namespace {

using namespace corvanta;

// Lets service calls come back and the page settle: runs the loop for `span`.
void settle(std::chrono::milliseconds span) {
    (void)testing::iterate_until([] { return false; }, span);
}

// Opens the run history from the history button of the last row whose profile has a last run (the
// sample profiles with several runs come last) and writes its window.
bool save_run_history(GtkWindow* main, const std::filesystem::path& file) {
    GtkWidget* list = util::find_child_by_name(GTK_WIDGET(main), profiles::kListName);
    if (list == nullptr) return false;
    GtkWidget* button = nullptr;
    for (GtkWidget* row = gtk_widget_get_first_child(list); row != nullptr; row = gtk_widget_get_next_sibling(row)) {
        GtkWidget* summary = util::find_child_by_name(row, profiles::kRowSummaryName);
        if (summary == nullptr) continue;
        if (std::string(gtk_label_get_text(GTK_LABEL(summary))).find("\n") == std::string::npos) continue;
        button = util::find_child_by_name(row, profiles::kHistoryButtonName);
    }
    if (button == nullptr) return false;
    g_signal_emit_by_name(button, "clicked");
    GtkWidget* history = nullptr;
    testing::iterate_until(
        [&] {
            GListModel* tops = gtk_window_get_toplevels();
            for (guint i = 0; i < g_list_model_get_n_items(tops) && history == nullptr; ++i) {
                auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
                g_object_unref(w);
                if (std::string(gtk_widget_get_name(w)) == profiles::run_history::kWindowName) history = w;
            }
            return history != nullptr;
        },
        std::chrono::seconds(3));
    if (history == nullptr) return false;
    settle(std::chrono::milliseconds(1500));
    const bool saved = testing::save_png(history, file);
    if (saved) std::printf("%-10s %s\n", "history", file.c_str());
    gtk_window_destroy(GTK_WINDOW(history));
    return saved;
}

// The alert dialog on screen, if any.
GtkWidget* shown_message_dialog() {
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWidget* found = nullptr;
    for (guint i = 0; i < g_list_model_get_n_items(toplevels) && found == nullptr; ++i) {
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_mapped(w)) found = w;
        g_object_unref(w);
    }
    return found;
}

// Whether `root` holds a label whose text starts with `prefix`.
bool holds_label_starting(GtkWidget* root, std::string_view prefix) {
    if (GTK_IS_LABEL(root) && std::string_view(gtk_label_get_text(GTK_LABEL(root))).starts_with(prefix)) return true;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (holds_label_starting(c, prefix)) return true;
    }
    return false;
}

// Whether a toast on screen in `root` reads a text that starts with `prefix`.
bool toast_shown(GtkWidget* root, std::string_view prefix) {
    if (std::string_view(G_OBJECT_TYPE_NAME(root)) == "AdwToastWidget") {
        return gtk_widget_get_mapped(root) && holds_label_starting(root, prefix);
    }
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (toast_shown(c, prefix)) return true;
    }
    return false;
}

GtkWidget* first_of_type(GtkWidget* root, GType type) {
    if (root == nullptr || G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = first_of_type(c, type)) return found;
    }
    return nullptr;
}

// Scrolls the editor's form so that `row` shows near the top. The point is taken in the viewport,
// which moves with the form: the current scroll position is added to it.
void scroll_to(GtkWidget* editor, GtkWidget* row) {
    GtkWidget* scrolled = first_of_type(editor, GTK_TYPE_SCROLLED_WINDOW);
    if (scrolled == nullptr || row == nullptr) return;
    graphene_point_t at;
    GtkWidget* content = gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(scrolled));
    const graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0);
    if (!gtk_widget_compute_point(row, content, &origin, &at)) return;
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
    gtk_adjustment_set_value(adjustment, gtk_adjustment_get_value(adjustment) + at.y - 12);
}

int shoot(GtkWidget* widget, const std::filesystem::path& file, const char* label = "editor") {
    if (widget == nullptr || !testing::save_png(widget, file)) {
        std::fprintf(stderr, "could not write %s\n", file.c_str());
        return 0;
    }
    std::printf("%-10s %s\n", label, file.c_str());
    return 1;
}

// The editor's pictures; the advanced-mode setting is put back afterwards.
int shoot_editor(GtkWindow* main, const std::filesystem::path& out) {
    namespace editor = profiles::editor;
    const bool advanced = advanced_ui::advanced_mode_enabled();
    int written = 0;
    editor::present(main, std::nullopt, [] {});
    settle(std::chrono::milliseconds(1500));
    written += shoot(GTK_WIDGET(editor::EDITOR_WINDOW.get()), out / "editor-new.png");
    // A failed connection test: the modelled server knows no credentials.
    GtkWidget* new_editor = GTK_WIDGET(editor::EDITOR_WINDOW.get());
    const std::pair<const char*, const char*> fields[] = {
        {"profile-name", "Documents"},
        {"profile-host", "backup-nas"},
        {"profile-username", "alice"},
        {"profile-api-token", "nightly=0000aaaa-9d3f-4a6e-8b5c-0f1e2d3c4b5a"},
        {"profile-datastore", "store1"}};
    for (const auto& [name, text] : fields) {
        if (GtkWidget* row = util::find_child_by_name(new_editor, name)) gtk_editable_set_text(GTK_EDITABLE(row), text);
    }
    if (GtkWidget* test = util::find_child_by_name(new_editor, "profile-test-connection-button")) {
        g_signal_emit_by_name(test, "clicked");
        if (testing::iterate_until([] { return shown_message_dialog() != nullptr; }, std::chrono::seconds(30))) {
            settle(std::chrono::milliseconds(800));
            written += shoot(shown_message_dialog(), out / "editor-connection-failed.png");
            gtk_window_destroy(GTK_WINDOW(shown_message_dialog()));
        }
    }
    // A stored profile with hooks and retention, in advanced mode.
    auto proxy = dbus_client::connect();
    auto profiles = proxy ? dbus_client::list_profiles(*proxy) : tl::unexpected(proxy.error());
    if (profiles && !profiles->empty()) {
        advanced_ui::persist_advanced_mode(true);
        profile::BackupProfile p = profiles->front();
        p.pre_backup.enabled = true;
        p.pre_backup.steps = {{"dump", "pg_dump -Fc app > \"$CORVANTA_STAGING_DIR/app.dump\"", std::nullopt},
                              {"", "/usr/local/bin/flush-cache && sync", std::nullopt}};
        p.post_backup.enabled = true;
        p.post_backup.steps = {{"", "notify-send 'Backup done'", std::nullopt}};
        p.retention.enabled = true;
        p.retention.keep_daily = 7;
        p.retention.keep_weekly = 4;
        p.verification.enabled = true;
        p.verification.depth = profile::VerificationDepth::Full;
        editor::present(main, p, [] {});
        settle(std::chrono::milliseconds(2000));
        GtkWidget* stored = GTK_WIDGET(editor::EDITOR_WINDOW.get());
        written += shoot(stored, out / "editor-stored.png");
        scroll_to(stored, util::find_child_by_name(stored, "profile-pre-enabled"));
        settle(std::chrono::milliseconds(500));
        written += shoot(stored, out / "editor-stored-hooks.png");
        // The longest choice in the narrow editor: "Full (catalog dump per archive)".
        if (const auto lifecycle = editor::detail::last_lifecycle()) {
            scroll_to(stored, lifecycle->verification_group);
            settle(std::chrono::milliseconds(500));
            written += shoot(stored, out / "editor-stored-verification.png");
        }
        advanced_ui::persist_advanced_mode(advanced);
    }
    // A stored profile whose token secret is stored, with another server typed in: its token row
    // asks for the secret again. Nothing is saved.
    const profile::BackupProfile* with_secret = nullptr;
    if (profiles) {
        for (const auto& p : *profiles) {
            if (p.api_token_configured && with_secret == nullptr) with_secret = &p;
        }
    }
    if (with_secret != nullptr) {
        editor::present(main, *with_secret, [] {});
        settle(std::chrono::milliseconds(1500));
        GtkWidget* stored = GTK_WIDGET(editor::EDITOR_WINDOW.get());
        GtkWidget* host = util::find_child_by_name(stored, "profile-host");
        GtkWidget* token = util::find_child_by_name(stored, "profile-api-token");
        if (host != nullptr && token != nullptr) {
            gtk_editable_set_text(GTK_EDITABLE(host), "backup-nas-2");
            scroll_to(stored, host);
            settle(std::chrono::milliseconds(500));
            written += shoot(stored, out / "editor-token-again.png");
        }
    }
    if (GtkWindow* w = editor::EDITOR_WINDOW.get()) gtk_window_destroy(w);
    return written;
}

// The Restore page browsing a folder with two files ticked (the profile CORVANTA_SHOT_RESTORE_PROFILE
// names is chosen; scripts/screenshot.sh gives it a snapshot with a few files in its archive
// home.pxar), then the conflict dialog of restoring them into ~/Restored, where they already are;
// then its older snapshot, whose "home.pxar" has no certain original folder, with "Restore to
// original location" asked for.
int shoot_restore(GtkWindow* main, const std::filesystem::path& out) {
    gtk_stack_set_visible_child_name(window::VIEW_STACK.get(), "restore");
    // Shown again, the page reloads its profiles: let that settle before choosing one.
    settle(std::chrono::milliseconds(1500));
    auto ctx = restore::page_ctx();
    GtkWidget* page = ctx ? ctx->page.get() : nullptr;
    GtkWidget* snapshots = page != nullptr ? util::find_child_by_name(page, "restore-snapshots-list") : nullptr;
    if (snapshots == nullptr) return 0;
    const auto first_row_name = [&]() -> std::string {
        GtkWidget* first = gtk_widget_get_first_child(snapshots);
        return first != nullptr ? gtk_widget_get_name(first) : "";
    };
    // The profile with a snapshot (scripts/screenshot.sh names it); the others have no token.
    const char* wanted = std::getenv("CORVANTA_SHOT_RESTORE_PROFILE");
    const auto& ids = ctx->state->profile_ids;
    const auto at = std::find(ids.begin(), ids.end(), wanted != nullptr ? std::atoll(wanted) : -1);
    if (at != ids.end()) adw_combo_row_set_selected(ctx->profile_combo.get(), static_cast<guint>(at - ids.begin()));
    testing::iterate_until([&] { return first_row_name().starts_with("snap|"); }, std::chrono::seconds(10));
    if (!first_row_name().starts_with("snap|")) {
        std::fprintf(stderr, "restore: no profile with a snapshot\n");
        return 0;
    }
    // The first profile's failed load shows a toast for 8 s: let it go first.
    settle(std::chrono::milliseconds(7000));
    gtk_list_box_select_row(GTK_LIST_BOX(snapshots), GTK_LIST_BOX_ROW(gtk_widget_get_first_child(snapshots)));
    const auto shown = [&](const std::string& name) {
        if (testing::iterate_until([&] { return util::find_child_by_name(page, name) != nullptr; },
                                   std::chrono::seconds(10))) {
            return true;
        }
        std::fprintf(stderr, "restore: no row %s\n", name.c_str());
        return false;
    };
    if (!shown("arc|home.pxar")) return 0;
    restore::enter_archive(page, ctx->toast_overlay.get(), ctx->state, "home.pxar");
    if (!shown("cat|home.pxar|Documents")) return 0;
    ctx->state->current_path = "Documents";
    restore::load_catalog(page, ctx->toast_overlay.get(), ctx->state);
    int written = 0;
    for (std::string_view file : {"Documents/Budget 2024.ods", "Documents/Tax return 2023.pdf"}) {
        const std::string row = "cat|home.pxar|" + std::string(file);
        if (!shown(row)) return 0;
        GtkWidget* check = util::find_child_by_name(util::find_child_by_name(page, row), "restore-item-check");
        if (check != nullptr) gtk_check_button_set_active(GTK_CHECK_BUTTON(check), TRUE);
    }
    if (GtkWidget* target = util::find_child_by_name(page, "restore-target-entry")) {
        const std::string restored = std::string(g_get_home_dir()) + "/Restored";
        gtk_editable_set_text(GTK_EDITABLE(target), restored.c_str());
    }
    settle(std::chrono::milliseconds(1000));
    written += shoot(GTK_WIDGET(main), out / "restore-browse.png", "restore");
    if (GtkWidget* button = util::find_child_by_name(page, "restore-selected-btn")) {
        g_signal_emit_by_name(button, "clicked");
        if (testing::iterate_until([] { return shown_message_dialog() != nullptr; }, std::chrono::seconds(30))) {
            settle(std::chrono::milliseconds(800));
            written += shoot(shown_message_dialog(), out / "restore-conflict.png", "restore");
            // Answered, the dialog goes as its button makes it go: left open, later pictures of
            // a message would find it first.
            GtkWidget* dialog = shown_message_dialog();
            adw_message_dialog_response(ADW_MESSAGE_DIALOG(dialog), "cancel");
            gtk_window_destroy(GTK_WINDOW(dialog));
        }
    }
    settle(std::chrono::milliseconds(300));
    // The older snapshot was taken while another folder of the home folder's last name came first:
    // its "home.pxar" is that removed folder's, the home folder's archive has its digest name. Asked
    // to restore it to its original location, the page says it has none. The two files are unticked
    // first, so that no toast about ticks the older snapshot lacks hides that message.
    for (std::string_view file : {"Documents/Budget 2024.ods", "Documents/Tax return 2023.pdf"}) {
        GtkWidget* row = util::find_child_by_name(page, "cat|home.pxar|" + std::string(file));
        GtkWidget* check = row != nullptr ? util::find_child_by_name(row, "restore-item-check") : nullptr;
        if (check != nullptr) gtk_check_button_set_active(GTK_CHECK_BUTTON(check), FALSE);
    }
    GtkWidget* first = gtk_widget_get_first_child(snapshots);
    GtkWidget* older = first != nullptr ? gtk_widget_get_next_sibling(first) : nullptr;
    if (older == nullptr || ctx->state->backup_paths.empty()) {
        std::fprintf(stderr, "restore: no older snapshot of the home folder\n");
        return written;
    }
    gtk_list_box_select_row(GTK_LIST_BOX(snapshots), GTK_LIST_BOX_ROW(older));
    if (!shown("arc|" + pbs::colliding_archive_name(ctx->state->backup_paths.front()))) return written;
    restore::enter_archive(page, ctx->toast_overlay.get(), ctx->state, "home.pxar");
    if (!shown("cat|home.pxar|Letters")) return written;
    GtkWidget* original = util::find_child_by_name(page, "restore-original-path");
    if (original == nullptr || !GTK_IS_SWITCH(original)) return written;
    gtk_switch_set_active(GTK_SWITCH(original), TRUE);
    settle(std::chrono::milliseconds(1000));
    written += shoot(GTK_WIDGET(main), out / "restore-no-original-place.png", "restore");
    return written;
}

// The Settings page's "Check for updates now" row after a check by hand (the service's release
// list is unreachable here, so its toast says the check failed), the row once it shows that failure,
// then the update dialog in its three forms for a sample release: install (a Debian system), Flatpak
// and unsupported.
int shoot_updates(GtkWindow* main, const std::filesystem::path& out, const std::function<void()>& force_style) {
    int written = 0;
    gtk_stack_set_visible_child_name(window::VIEW_STACK.get(), "settings");
    GtkWidget* page = util::find_child_by_name(GTK_WIDGET(main), "settings-page");
    GtkWidget* advanced = page != nullptr ? util::find_child_by_name(page, "settings-advanced") : nullptr;
    GtkWidget* check = page != nullptr ? util::find_child_by_name(page, "settings-check-now") : nullptr;
    if (advanced == nullptr || check == nullptr) return 0;
    const bool was_advanced = gtk_switch_get_active(GTK_SWITCH(advanced)) != FALSE;
    gtk_switch_set_active(GTK_SWITCH(advanced), TRUE);
    force_style();
    settle(std::chrono::milliseconds(500));
    scroll_to(page, check);
    g_signal_emit_by_name(check, "activated");
    settle(std::chrono::milliseconds(1500));
    if (testing::save_png(GTK_WIDGET(main), out / "settings-updates.png")) {
        std::printf("%-10s %s\n", "settings", (out / "settings-updates.png").c_str());
        ++written;
    }
    // The row once the check has failed, after the toast "Checking for updates…" has gone: the row
    // names the failure, and so does the toast that follows (a text too long for a toast comes as
    // a message instead, closed again once the page is taken).
    const std::string failed = i18n::tr_fmt("Update check failed: {detail}", {{"detail", ""}});
    const std::string checking = i18n::tr_fmt("Checking for updates…");
    const auto row_failed = [&] {
        const char* subtitle = adw_action_row_get_subtitle(ADW_ACTION_ROW(check));
        return subtitle != nullptr && std::string_view(subtitle).starts_with(failed);
    };
    if (testing::iterate_until([&] { return row_failed() && !toast_shown(GTK_WIDGET(main), checking); },
                               std::chrono::seconds(30))) {
        testing::iterate_until(
            [&] { return toast_shown(GTK_WIDGET(main), failed) || shown_message_dialog() != nullptr; },
            std::chrono::seconds(3));
        settle(std::chrono::milliseconds(600));
        written += shoot(GTK_WIDGET(main), out / "settings-updates-failed.png", "settings");
        if (GtkWidget* message = shown_message_dialog()) gtk_window_destroy(GTK_WINDOW(message));
    } else {
        std::fprintf(stderr, "settings: the update check did not end in a failure\n");
    }
    updates::UpdateAvailability sample;
    sample.version = "1.0.5";
    sample.tag = "v1.0.5";
    sample.download_url = "https://code.quillfern.ch/Corvanta/App/releases/download/v1.0.5/corvanta-1.0.5-amd64.deb";
    sample.package_filename = "corvanta-1.0.5-amd64.deb";
    sample.release_url = "https://code.quillfern.ch/Corvanta/App/releases/tag/v1.0.5";
    sample.notes = "Restores keep file owners again.\nThe tray shows paused backups.";
    const std::filesystem::path bare = out / "no-package-base";
    std::filesystem::create_directories(bare);
    const struct {
        const char* file;
        const char* flatpak_id;   // null: unset
        const char* format_root;  // null: the system's own
    } forms[] = {{"update-dialog.png", nullptr, nullptr},
                 {"update-dialog-flatpak.png", "ch.quillfern.corvanta", nullptr},
                 {"update-dialog-unsupported.png", nullptr, bare.c_str()}};
    for (const auto& form : forms) {
        if (form.flatpak_id != nullptr) g_setenv("FLATPAK_ID", form.flatpak_id, TRUE);
        if (form.format_root != nullptr) g_setenv("CORVANTA_PACKAGE_FORMAT_ROOT", form.format_root, TRUE);
        GtkWidget* dialog = updates::present_update_dialog(main, sample);
        settle(std::chrono::milliseconds(800));
        written += shoot(dialog, out / form.file, "update");
        gtk_window_destroy(GTK_WINDOW(dialog));
        g_unsetenv("FLATPAK_ID");
        g_unsetenv("CORVANTA_PACKAGE_FORMAT_ROOT");
    }
    std::filesystem::remove_all(bare);
    gtk_switch_set_active(GTK_SWITCH(advanced), was_advanced ? TRUE : FALSE);
    force_style();
    settle(std::chrono::milliseconds(300));
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR [WIDTH HEIGHT [light|dark]]\n", argv[0]);
        return 2;
    }
    std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    if (!gtk_init_check()) {
        std::fprintf(stderr, "no display (run under xvfb-run -a)\n");
        return 1;
    }
    adw_init();
    i18n::init();
    log::init(log::Filter::parse("warn"));
    settings_apply::apply_loaded();
    // After the stored settings, which set the style too; again after every settings change the
    // tool makes, as the program applies the stored style then.
    const auto force_style = [&] {
        if (argc != 5) return;
        const bool dark = std::string(argv[4]) == "dark";
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(),
                                           dark ? ADW_COLOR_SCHEME_FORCE_DARK : ADW_COLOR_SCHEME_FORCE_LIGHT);
    };
    force_style();
    AdwApplication* app = adw_application_new("ch.quillfern.corvanta.screenshots", G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(G_APPLICATION(app), nullptr, nullptr)) return 1;
    window::APP.set(G_APPLICATION(app));
    window::APP_HOLD.emplace(G_APPLICATION(app));
    window::detail::set_process_exit([](int) {});

    window::present(GTK_APPLICATION(app));
    GtkWindow* main = window::MAIN_WINDOW.get();
    if (argc >= 4) gtk_window_set_default_size(main, std::atoi(argv[2]), std::atoi(argv[3]));
    if (!testing::iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main)); }, std::chrono::seconds(20))) return 1;
    // The service check and the first refresh of the overview.
    testing::iterate_until([] { return window::detail::service_checks_completed() > 0; }, std::chrono::seconds(30));
    settle(std::chrono::milliseconds(1500));

    int written = 0;
    for (const auto& page : window::pages()) {
        GtkStack* stack = window::VIEW_STACK.get();
        gtk_stack_set_visible_child_name(stack, page.name);
        std::string placeholder = std::string(page.name) + "-placeholder";
        bool built = testing::iterate_until([&] { return util::find_child_by_name(GTK_WIDGET(main), placeholder) == nullptr; },
                               std::chrono::seconds(3));
        if (!built) {
            std::printf("%-10s not built yet (placeholder), skipped\n", page.name);
            continue;
        }
        settle(std::chrono::milliseconds(1500));
        auto file = out / (std::string(page.name) + ".png");
        if (!testing::save_png(GTK_WIDGET(main), file)) {
            // Named and passed over: the other pictures are still taken.
            std::fprintf(stderr, "could not write %s\n", file.c_str());
            continue;
        }
        std::printf("%-10s %s\n", page.name, file.c_str());
        ++written;
    }
    // Where the sidebar folds away (800x600, or 1100x720 in German), the sidebar shown over the
    // Profiles page, as the header's button shows it.
    if (GtkWidget* split = util::find_child_by_name(GTK_WIDGET(main), "main-split-view");
        split != nullptr && compat::split_view_get_collapsed(split)) {
        gtk_stack_set_visible_child_name(window::VIEW_STACK.get(), "profiles");
        settle(std::chrono::milliseconds(800));
        compat::split_view_set_show_sidebar(split, true);
        settle(std::chrono::milliseconds(800));
        if (testing::save_png(GTK_WIDGET(main), out / "sidebar-shown.png")) {
            std::printf("%-10s %s\n", "sidebar", (out / "sidebar-shown.png").c_str());
            ++written;
        }
        compat::split_view_set_show_sidebar(split, false);
    }
    // The run history of the Profiles page's first profile that has one.
    gtk_stack_set_visible_child_name(window::VIEW_STACK.get(), "profiles");
    settle(std::chrono::milliseconds(1500));
    if (save_run_history(main, out / "run-history.png")) ++written;
    // The Settings page scrolled to its end, then the same with advanced mode on (switched back
    // off afterwards, so later runs start as this one did).
    gtk_stack_set_visible_child_name(window::VIEW_STACK.get(), "settings");
    if (GtkWidget* page = util::find_child_by_name(GTK_WIDGET(main), "settings-page")) {
        auto save_bottom = [&](const char* name) {
            GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(page));
            gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj));
            settle(std::chrono::milliseconds(600));
            gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj));
            settle(std::chrono::milliseconds(300));
            if (testing::save_png(GTK_WIDGET(main), out / name)) {
                std::printf("%-10s %s\n", "settings", (out / name).c_str());
                ++written;
            }
        };
        save_bottom("settings-bottom.png");
        GtkWidget* advanced = util::find_child_by_name(page, "settings-advanced");
        if (advanced != nullptr && !gtk_switch_get_active(GTK_SWITCH(advanced))) {
            gtk_switch_set_active(GTK_SWITCH(advanced), TRUE);
            force_style();
            settle(std::chrono::milliseconds(500));
            save_bottom("settings-advanced-bottom.png");
            gtk_switch_set_active(GTK_SWITCH(advanced), FALSE);
            force_style();
            settle(std::chrono::milliseconds(500));
        }
    }
    written += shoot_restore(main, out);
    written += shoot_updates(main, out, force_style);
    // The overview as it is while the backup client is missing (this machine's system detected);
    // the sample service has the client, so the block is put back as its answer says afterwards.
    gtk_stack_set_visible_child_name(window::VIEW_STACK.get(), "dashboard");
    pbs_client_setup::update_dashboard_banner(main, main, window::TOAST_OVERLAY.get(), false);
    settle(std::chrono::milliseconds(800));
    if (testing::save_png(GTK_WIDGET(main), out / "dashboard-client-banner.png")) ++written;
    pbs_client_setup::update_dashboard_banner(main, main, window::TOAST_OVERLAY.get(), true);
    // The primary menu's popover and the two windows it opens.
    GtkWidget* menu = util::find_child_by_name(GTK_WIDGET(main), primary_menu::kButtonName);
    if (menu != nullptr) {
        gtk_menu_button_popup(GTK_MENU_BUTTON(menu));
        settle(std::chrono::milliseconds(500));
        GtkPopover* popover = gtk_menu_button_get_popover(GTK_MENU_BUTTON(menu));
        if (popover != nullptr && testing::save_png(GTK_WIDGET(popover), out / "menu.png")) ++written;
        gtk_menu_button_popdown(GTK_MENU_BUTTON(menu));
    }
    GtkWidget* about = primary_menu::present_about(main);
    settle(std::chrono::milliseconds(800));
    if (testing::save_png(about, out / "about-window.png")) ++written;
    gtk_window_destroy(GTK_WINDOW(about));
    // The release notes as shown after an upgrade from 1.0.2 (not marked seen here).
    const auto language = app_settings::load_app_settings().appearance.language;
    GtkWidget* notes = release_notes::present_dialog(
        main, release_notes::notes_since_version("1.0.2", release_notes::kInstalledVersion, language), false);
    settle(std::chrono::milliseconds(800));
    written += shoot(notes, out / "release-notes.png", "release");
    gtk_window_destroy(GTK_WINDOW(notes));
    if (gtk_widget_activate_action(GTK_WIDGET(main), "win.show-help-overlay", nullptr)) {
        settle(std::chrono::milliseconds(800));
        GtkShortcutsWindow* shortcuts = gtk_application_window_get_help_overlay(GTK_APPLICATION_WINDOW(main));
        if (shortcuts != nullptr && testing::save_png(GTK_WIDGET(shortcuts), out / "shortcuts.png")) ++written;
    }
    written += shoot_editor(main, out);
    window::hide_main_window();
    window::APP_HOLD.reset();
    g_object_unref(app);
    return written > 0 ? 0 : 1;
}
