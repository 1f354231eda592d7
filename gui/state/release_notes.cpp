/*
 * Shows the "What's new" dialog, either once after an upgrade or on request for the installed
 * version. Both ways end in present_dialog, which builds the window from the notes; only the
 * upgrade path asks it to record the notes as seen on closing. That record in the app settings
 * decides whether a later start prompts again. The check flag and the link opener are kept per
 * thread, so the functions that set and read them must run on the same thread.
 */
#include "gui/state/release_notes.hpp"

#include <adwaita.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/log.hpp"
#include "core/store/app_settings.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/state/release_notes_model.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/scroller.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::release_notes {

namespace {

using i18n::tr_fmt;

constexpr const char* kTarget = "corvanta::release_notes";

// Set by the first maybe_present_after_upgrade on this thread; later calls then return at once,
// whatever the first one found.
inline thread_local bool UPGRADE_CHECK_DONE = false;
// Empty by default, which makes open_uri use the desktop; when set, it receives each address
// instead.
inline thread_local std::function<void(const std::string&)> URI_OPENER;

constexpr const char* kStyleSheet =
    ".corvanta-release-notes-header {"
    " background: linear-gradient(135deg, alpha(@yellow_2, 0.55), alpha(@accent_bg_color, 0.35));"
    " border-radius: 12px; padding: 18px 20px 14px 20px; }"
    ".corvanta-release-notes-emoji { font-size: 2.75rem; line-height: 1; min-height: 2.75rem; }";

// Added once per process for the default display; without one the dialog shows unstyled and the
// sheet is not tried again.
void install_style_sheet() {
    static std::once_flag once;
    // The flag counts as used even when the lambda returns early for lack of a display, hence no
    // second try.
    std::call_once(once, [] {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return;
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, kStyleSheet, -1);
        gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // The display holds its own reference to the provider, so the one from
        // gtk_css_provider_new is given up here.
        g_object_unref(provider);
    });
}

// gtk_label_new takes the text as plain, so "&" or "<" in release notes needs no escaping.
// `xalign` runs from 0 (left) to 1 (right).
GtkWidget* label_with(const std::string& text, float xalign, const char* css_class = nullptr) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), xalign);
    if (css_class != nullptr) gtk_widget_add_css_class(label, css_class);
    return label;
}

GtkWidget* bullet_row(const std::string& text) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    GtkWidget* dot = label_with("\u2022", 0.0F);
    // Both labels are aligned to the top, so the dot stays beside the first line when the body
    // wraps over several.
    gtk_label_set_yalign(GTK_LABEL(dot), 0.0F);
    GtkWidget* body = label_with(text, 0.0F);
    gtk_label_set_yalign(GTK_LABEL(body), 0.0F);
    gtk_label_set_wrap(GTK_LABEL(body), TRUE);
    gtk_widget_set_hexpand(body, TRUE);
    gtk_box_append(GTK_BOX(row), dot);
    gtk_box_append(GTK_BOX(row), body);
    return row;
}

GtkWidget* version_box(const VersionReleaseNotes& notes, i18n::UiLanguage date_language) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_append(GTK_BOX(box), label_with(version_heading(notes, date_language), 0.0F, "title-4"));
    for (const auto& section : notes.sections) {
        GtkWidget* part = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        gtk_box_append(GTK_BOX(part), label_with(section.title, 0.0F, "heading"));
        for (const auto& bullet : section.bullets) gtk_box_append(GTK_BOX(part), bullet_row(bullet));
        gtk_box_append(GTK_BOX(box), part);
    }
    return box;
}

GtkWidget* notes_view(const std::vector<VersionReleaseNotes>& notes) {
    // Read once per view, so all headings format their dates in the same language.
    const auto date_language = app_settings::load_app_settings().appearance.language;
    GtkWidget* list = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
    gtk_widget_set_margin_top(list, 4);
    gtk_widget_set_margin_bottom(list, 4);
    gtk_widget_set_margin_start(list, 12);
    gtk_widget_set_margin_end(list, 12);
    for (const auto& entry : notes) gtk_box_append(GTK_BOX(list), version_box(entry, date_language));
    // The list scrolls inside its own area, which leaves the header and the buttons in view
    // however long the notes are.
    GtkWidget* scrolled = scroller::vertical(list, false);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), 280);
    gtk_widget_set_margin_start(scrolled, 12);
    gtk_widget_set_margin_end(scrolled, 12);
    return scrolled;
}

GtkWidget* header_box(const std::string& title) {
    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_top(header, 16);
    gtk_widget_set_margin_bottom(header, 12);
    gtk_widget_set_margin_start(header, 20);
    gtk_widget_set_margin_end(header, 20);
    gtk_widget_add_css_class(header, "corvanta-release-notes-header");
    GtkWidget* emoji = gtk_label_new("\U0001F389");
    gtk_widget_set_halign(emoji, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(emoji, "corvanta-release-notes-emoji");
    GtkWidget* heading = label_with(title, 0.5F, "title-2");
    gtk_label_set_justify(GTK_LABEL(heading), GTK_JUSTIFY_CENTER);
    gtk_label_set_wrap(GTK_LABEL(heading), TRUE);
    gtk_box_append(GTK_BOX(header), emoji);
    gtk_box_append(GTK_BOX(header), heading);
    return header;
}

// The widget name is an identifier that doesn't change with the language, unlike the translated
// label.
GtkWidget* button_named(const std::string& text, const char* name) {
    GtkWidget* button = gtk_button_new_with_label(text.c_str());
    gtk_widget_set_name(button, name);
    return button;
}

}  // namespace

// Bootstraps the baseline first, since the prompt decision and the last seen version below are
// read after it. Notes are then shown at once, put off behind the update dialog, or marked as seen
// when there are none.
void maybe_present_after_upgrade(GtkWindow* parent) {
    if (UPGRADE_CHECK_DONE) return;
    // Set before any work, so a failure or an early return below is not retried on this thread
    // until the flag is reset.
    UPGRADE_CHECK_DONE = true;
    // A failure is only logged; the check goes on with whatever state is stored.
    if (!bootstrap_release_notes_baseline_if_needed()) log::warn(kTarget, "failed to bootstrap release-notes baseline");
    if (!should_prompt_release_notes()) return;
    const auto settings = app_settings::load_app_settings();
    // Without a recorded version the installed one serves as the starting point.
    const std::string since = settings.release_notes.last_seen_version.value_or(std::string(kInstalledVersion));
    auto notes = notes_since_version(since, kInstalledVersion, settings.appearance.language);
    if (!notes.empty()) {
        // One dialog at a time: notes due while the update prompt is open follow once it closes.
        auto shown_parent = glib::share(parent);
        // The lambda may run after this function has returned, so it captures the notes by copy
        // and the parent through a shared handle. It presents only if that parent is still the
        // main window; otherwise nothing is shown or marked as seen.
        const bool waiting = util::after_dialog_closes(updates::kDialogName, [shown_parent, notes] {
            if (GtkWindow* main = main_window::host().window(); main == shown_parent.get())
                present_dialog(main, notes, true);
        });
        if (!waiting) present_dialog(parent, notes, true);
    } else {
        (void)mark_release_notes_seen();  // nothing to show; a failure only means asking again next time
    }
}

// Builds the window from top to bottom, connects its signals and only then presents it. The
// returned pointer is not an owned reference: GTK keeps the toplevel until it is closed and
// destroyed. With `mark_seen_on_close` false, closing leaves the stored state untouched.
GtkWidget* present_dialog(GtkWindow* parent, const std::vector<VersionReleaseNotes>& notes, bool mark_seen_on_close) {
    const std::string title = dialog_title(notes);
    install_style_sheet();

    // libadwaita 1.2 has no AdwDialog: a modal window whose flat header bar holds the close control.
    GtkWidget* window = compat::dialog_window_new(parent, tr_fmt("What's new"), 520, 460);
    gtk_widget_set_name(window, kDialogName);
    GtkWidget* bar = adw_header_bar_new();
    gtk_widget_add_css_class(bar, "flat");
    // An empty title widget replaces the window title the header bar would show by default, as the
    // heading below already carries one.
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));

    GtkWidget* changelog = button_named(tr_fmt("Full changelog"), kChangelogButtonName);
    GtkWidget* got_it = button_named(tr_fmt("Got it"), kGotItButtonName);
    gtk_widget_add_css_class(got_it, "suggested-action");
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    gtk_widget_set_margin_top(buttons, 12);
    gtk_widget_set_margin_bottom(buttons, 20);
    gtk_widget_set_margin_start(buttons, 24);
    gtk_widget_set_margin_end(buttons, 24);
    gtk_box_append(GTK_BOX(buttons), changelog);
    gtk_box_append(GTK_BOX(buttons), got_it);

    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(body), header_box(title));
    gtk_box_append(GTK_BOX(body), notes_view(notes));
    gtk_box_append(GTK_BOX(body), buttons);
    adw_window_set_content(ADW_WINDOW(window), compat::toolbar_view_new(bar, body));

    auto shown_parent = glib::share(parent);
    glib::connect(changelog, "clicked", [shown_parent](GtkButton*) { open_uri(shown_parent.get(), changelog_url()); });
    // gtk_window_close emits "close-request", so this button also passes through the handler
    // below; destroying the window directly would skip it.
    glib::connect(got_it, "clicked", [window](GtkButton*) { gtk_window_close(GTK_WINDOW(window)); });
    if (mark_seen_on_close) {
        // Every way of closing (the button, Escape, the close control) asks here first.
        glib::connect(window, "close-request", [](GtkWindow*) -> gboolean {
            // A failed save is logged but doesn't keep the window open.
            if (auto saved = mark_release_notes_seen(); !saved)
                log::warn(kTarget, "failed to persist release-notes state", {{"err", saved.error().display()}});
            // FALSE lets GTK's default handling go on and destroy the window; TRUE would keep it
            // open.
            return FALSE;
        });
    }
    // As the default widget, "Got it" is what Enter activates, and the focus starts there too.
    gtk_window_set_default_widget(GTK_WINDOW(window), got_it);
    gtk_widget_grab_focus(got_it);
    gtk_window_present(GTK_WINDOW(window));
    return window;
}

// Opened without the upgrade check and passes false, so reading the notes this way doesn't count
// as having seen the upgrade prompt. Without notes for the installed version only a warning is
// logged.
void present_installed_version_notes(GtkWindow* parent) {
    const auto language = app_settings::load_app_settings().appearance.language;
    auto notes = notes_for_version(kInstalledVersion, language);
    if (!notes) {
        log::warn(kTarget, "no embedded release notes for installed version", {{"version", kInstalledVersion}});
        return;
    }
    present_dialog(parent, {std::move(*notes)}, false);
}

void open_uri(GtkWindow* parent, std::string_view address) {
    // An owned copy, because the error callback may run after the caller's view has gone.
    const std::string uri(address);
    if (URI_OPENER) {
        // A set opener replaces the desktop call entirely, and `parent` is then unused.
        URI_OPENER(uri);
        return;
    }
    compat::show_uri(parent, uri, [uri](const std::string& err) {
        log::warn(kTarget, "failed to open changelog link", {{"err", err}, {"uri", uri}});
    });
}

namespace detail {
// Lets the next maybe_present_after_upgrade on the calling thread run its check again; other
// threads keep their own flag.
void forget_upgrade_check() { UPGRADE_CHECK_DONE = false; }
// Passing an empty function brings back the desktop's handling.
void set_uri_opener(std::function<void(const std::string&)> opener) { URI_OPENER = std::move(opener); }
}  // namespace detail

}  // namespace corvanta::release_notes
