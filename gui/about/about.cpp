/*
 * Builds the About page as one column: the logo if a file is found, then the groups for versions,
 * updates and legal matters. The page is complete when build_page() returns, except for the backup
 * client's version, which a worker delivers later to a row it finds through a weak reference. The
 * logo is reloaded on a dark-mode notification or through refresh_logo_picture(), and both paths
 * end in show_logo(). The row handlers capture the window as a plain pointer, so it must outlive
 * the rows.
 */
#include "gui/about/about.hpp"

#include <adwaita.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "core/client/pbs/credentials.hpp"
#include "core/jobs/updates/release.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icon_names.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/state/release_notes.hpp"
#include "gui/state/updates.hpp"
#include "gui/widgets/scroller.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::about {

namespace {

namespace fs = std::filesystem;
using i18n::tr_fmt;

// The file a logo picture shows, kept on the picture (its paintable does not say).
constexpr const char* kLogoFileKey = "corvanta-logo-file";

// When set, it replaces the process's icon environment in branding_logo_path().
inline thread_local std::optional<icons::IconEnv> ICON_ENV;
// GTK thread only, like the pages that read it.
inline thread_local std::chrono::milliseconds ABOUT_CLIENT_VERSION_LIMIT = pbs::kVersionTextLimit;

// `texture` is null when the file could not be decoded; `size` is usable even then.
struct LoadedLogo {
    glib::Ptr<GdkTexture> texture;
    PixelSize size;
};

// The error is collected only to be freed, since callers look at the texture alone. Without a
// texture `natural` stays empty, and scaled_logo_size_for() answers with the fallback size.
LoadedLogo load_logo(const fs::path& file) {
    glib::Ptr<GError> error;
    glib::Ptr<GdkTexture> texture(gdk_texture_new_from_filename(file.c_str(), glib::out(error)));
    std::optional<PixelSize> natural;
    if (texture) natural = PixelSize{gdk_texture_get_width(texture.get()), gdk_texture_get_height(texture.get())};
    return {std::move(texture), scaled_logo_size_for(natural)};
}

// Puts the file into the picture (the picture keeps the file even when it cannot be decoded) and
// gives the picture and its box the display size.
void show_logo(GtkWidget* picture, const fs::path& file) {
    const LoadedLogo logo = load_logo(file);
    if (logo.texture) {
        gtk_picture_set_paintable(GTK_PICTURE(picture), GDK_PAINTABLE(logo.texture.get()));
    } else {
        gtk_picture_set_filename(GTK_PICTURE(picture), file.c_str());
    }
    // Setting the key again frees the previous copy of the path, so repeated refreshes do not pile
    // up strings.
    g_object_set_data_full(G_OBJECT(picture), kLogoFileKey, g_strdup(file.c_str()), g_free);
    gtk_widget_set_size_request(picture, logo.size.width, logo.size.height);
    // A picture that stands outside a box is still given its own size; only the surrounding
    // widgets are skipped.
    GtkWidget* parent = gtk_widget_get_parent(picture);
    if (parent == nullptr || !GTK_IS_BOX(parent)) return;
    g_object_set(parent, "width-request", logo.size.width, "height-request", logo.size.height, nullptr);
    GtkWidget* clamp = gtk_widget_get_parent(parent);
    if (clamp != nullptr && ADW_IS_CLAMP(clamp)) {
        // With the threshold equal to the maximum there is no range in which the clamp tightens
        // gradually: the box gets the full width available up to the logo's width, and no more.
        adw_clamp_set_maximum_size(ADW_CLAMP(clamp), logo.size.width);
        adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), logo.size.width);
    }
}

// When no file is found for the new appearance, the picture keeps showing the logo it had.
void refresh_logo(GtkWidget* picture) {
    if (picture == nullptr) return;
    if (auto file = branding_logo_path()) show_logo(picture, *file);
}

// The signal's arguments are not needed, because branding_logo_path() reads the dark state afresh.
// Under a fixed Light or Dark scheme the reload picks the same file name again.
void on_dark_changed(GObject*, GParamSpec*, gpointer picture) { refresh_logo(GTK_WIDGET(picture)); }

// The picture in a box of its display size, held by a clamp of its width: a picture's natural
// width follows its height (rounded up), which would otherwise let it grow a few pixels wider.
GtkWidget* build_logo_block(const fs::path& file) {
    GtkWidget* clamp = adw_clamp_new();
    gtk_widget_set_halign(clamp, GTK_ALIGN_CENTER);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    adw_clamp_set_child(ADW_CLAMP(clamp), box);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(box, FALSE);
    gtk_widget_set_vexpand(box, FALSE);
    gtk_widget_set_margin_bottom(box, 12);
    GtkWidget* picture = gtk_picture_new();
    gtk_widget_set_name(picture, "about-logo");
    gtk_picture_set_can_shrink(GTK_PICTURE(picture), TRUE);
    gtk_picture_set_content_fit(GTK_PICTURE(picture), GTK_CONTENT_FIT_CONTAIN);
    gtk_widget_set_halign(picture, GTK_ALIGN_FILL);
    gtk_widget_set_valign(picture, GTK_ALIGN_FILL);
    gtk_widget_set_hexpand(picture, FALSE);
    gtk_widget_set_vexpand(picture, FALSE);
    gtk_picture_set_alternative_text(GTK_PICTURE(picture), "Corvanta");
    gtk_box_append(GTK_BOX(box), picture);
    // Must come after the picture is in the box and the box in the clamp: show_logo() finds both
    // by walking up the parents and would otherwise size the picture only.
    show_logo(picture, file);

    LOGO_SLOT.set(picture);
    // The default style manager belongs to the default display, so it is not asked for without
    // one; branding_logo_path() makes the same check.
    if (gdk_display_get_default() != nullptr) {
        // Disconnected when the picture goes, so a later build's handler is the only one left.
        g_signal_connect_object(adw_style_manager_get_default(), "notify::dark", G_CALLBACK(on_dark_changed), picture,
                                GConnectFlags{});
    }
    return clamp;
}

// A group without a title, its list named for what it holds.
GtkWidget* new_group(const std::string& name) {
    GtkWidget* group = adw_preferences_group_new();
    util::set_list_label(group, name);
    return group;
}

void add(GtkWidget* group, GtkWidget* row) { adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row); }

// A row that only shows something.
GtkWidget* info_row(const std::string& title, const std::string& subtitle, const char* name) {
    GtkWidget* row = compat::plain_action_row(title, subtitle);
    gtk_widget_set_name(row, name);
    return row;
}

// A row that acts when activated, marked by `icon` at its end.
GtkWidget* activatable_row(const std::string& title, const std::string& subtitle, icons::Icon icon, const char* name) {
    GtkWidget* row = info_row(title, subtitle, name);
    // Activatable makes a click or the Enter key emit "activated"; the handler is left to the
    // caller, as the update check's row shows.
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
    GtkWidget* image = compat::image_from_icon_name(icons::name(icon));
    util::set_decorative(image);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), image);
    return row;
}

// The same with its action; `on_activated` gets the row.
template <class F>
GtkWidget* action_row(const std::string& title, const std::string& subtitle, icons::Icon icon, const char* name,
                      F&& on_activated) {
    GtkWidget* row = activatable_row(title, subtitle, icon, name);
    // GLib frees the closure with the row, so whatever it captured by value lasts as long as the
    // row can be activated.
    glib::connect(row, "activated", std::forward<F>(on_activated));
    return row;
}

// Asks the backup client for its version on a worker (it is a child process that may be slow) and
// puts the answer into the row, if the row still exists then.
void fill_client_version(GtkWidget* row) {
    // A WeakSlot can be neither copied nor moved, so a shared pointer carries it into the
    // completion lambda.
    auto weak = std::make_shared<glib::WeakSlot<GtkWidget>>();
    weak->set(row);
    using Answer = std::optional<std::string>;
    // Read here and captured by value because the variable is thread-local: the worker would see
    // its own copy, with the default limit instead of one set on the GTK thread.
    const auto limit = ABOUT_CLIENT_VERSION_LIMIT;
    dbus_runtime::spawn<Answer>([limit]() -> dbus_runtime::Outcome<Answer> { return pbs::pbs_client_version(limit); },
                                [weak](dbus_runtime::Outcome<Answer> answer) {
                                    // The first test covers a failed job, the second a client that
                                    // gave no version. Either way the row keeps the subtitle it
                                    // was built with, the program's version alone.
                                    if (!answer || !*answer) return;
                                    // Owns the strong reference from get(), so the row cannot
                                    // vanish during the update and the reference is dropped on
                                    // return.
                                    glib::Ptr<GtkWidget> alive(weak->get());
                                    if (!alive) return;
                                    adw_action_row_set_subtitle(ADW_ACTION_ROW(alive.get()),
                                                                version_subtitle(**answer).c_str());
                                });
}

GtkWidget* build_version_group(GtkWindow* window) {
    GtkWidget* group = new_group(tr_fmt("Version"));
    GtkWidget* version = info_row(tr_fmt("Version"), version_subtitle(std::nullopt), "about-version");
    add(group, version);
    fill_client_version(version);
    const std::string highlights = tr_fmt("Highlights for version {version}", {{"version", updates::kProgramVersion}});
    add(group, action_row(tr_fmt("What's new"), highlights, icons::Icon::Information, "about-whats-new",
                          [window](AdwActionRow*) { release_notes::present_installed_version_notes(window); }));
    return group;
}

GtkWidget* build_updates_group(GtkWindow* window) {
    GtkWidget* group = new_group(tr_fmt("Updates"));
    // The update check owns this row: its action, and its subtitle once a check has run.
    GtkWidget* check = activatable_row(tr_fmt("Check for updates"), tr_fmt("Tap to search for a newer version."),
                                       icons::Icon::CheckUpdates, "about-check-updates");
    add(group, check);
    updates::register_about_status_row(check);
    updates::connect_check_button(check);

    // Read once, while the page is built, so the row below depends on what an earlier check
    // stored. The comparison keeps out a stored version that is not newer than the installed one.
    const updates::UpdateState state = updates::load_update_state();
    if (state.available && updates::is_update_newer_than_installed(*state.available)) {
        // A copy, because the handler runs long after `state` is gone.
        const updates::UpdateAvailability available = *state.available;
        add(group,
            action_row(tr_fmt("View available update"), tr_fmt("Version {version}", {{"version", available.version}}),
                       icons::Icon::Package, "about-view-update",
                       [window, available](AdwActionRow*) { updates::present_update_dialog(window, available); }));
    }
    add(group, action_row(tr_fmt("Release page"), std::string(updates::kRepositoryPageUrl), icons::Icon::ExternalLink,
                          "about-release-page", [window](AdwActionRow*) { updates::open_release_page(window); }));
    return group;
}

GtkWidget* build_maker_group(GtkWindow* window) {
    GtkWidget* group = new_group(tr_fmt("Legal notice and support"));
    // The year is fixed when the page is built; a page left open over New Year keeps the old one.
    add(group, info_row(tr_fmt("Legal notice"), legal_notice(local_year(std::time(nullptr))), "about-legal"));
    add(group, info_row(tr_fmt("License"), tr_fmt("All rights reserved."), "about-license"));
    add(group, action_row(tr_fmt("Website"), std::string(updates::kWebsiteUrl), icons::Icon::ExternalLink,
                          "about-website", [window](AdwActionRow*) { open_uri(window, updates::kWebsiteUrl); }));
    add(group, action_row(tr_fmt("Support"), tr_fmt("Open support ticket"), icons::Icon::ExternalLink, "about-support",
                          [window](AdwActionRow*) { open_uri(window, updates::kSupportTicketUrl); }));
    return group;
}

}  // namespace

GtkWidget* build_page(GtkWindow* window) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
    gtk_widget_set_margin_top(box, 24);
    gtk_widget_set_margin_bottom(box, 24);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);
    // Keeps the column at its natural height at the top instead of stretching it over a tall
    // window.
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    // Without a logo file the block is left out and LOGO_SLOT is not touched.
    if (auto logo = branding_logo_path()) gtk_box_append(GTK_BOX(box), build_logo_block(*logo));
    gtk_box_append(GTK_BOX(box), build_version_group(window));
    gtk_box_append(GTK_BOX(box), build_updates_group(window));
    gtk_box_append(GTK_BOX(box), build_maker_group(window));

    GtkWidget* scrolled = scroller::vertical(box);
    gtk_widget_set_name(scrolled, "about-page");
    return scrolled;
}

// The scheme, the dark state and the icon environment are asked for on each call, so a refresh
// follows the present state and not that of the page build. Without a display the desktop counts
// as light, which matters only for the System scheme.
std::optional<fs::path> branding_logo_path() {
    const auto scheme = app_settings::load_app_settings_for_query().appearance.color_scheme;
    const bool desktop_dark =
        gdk_display_get_default() != nullptr && adw_style_manager_get_dark(adw_style_manager_get_default()) != FALSE;
    return logo_path(ICON_ENV ? *ICON_ENV : icons::icon_env_from_process(), scheme, desktop_dark);
}

// Decodes the whole image just to measure it, so the size agrees with what show_logo() would set.
PixelSize scaled_logo_size(const fs::path& file) { return load_logo(file).size; }

// A picture already gone gives null here, which refresh_logo() ignores.
void refresh_logo_picture(const glib::WeakSlot<GtkWidget>& picture) {
    glib::Ptr<GtkWidget> alive(picture.get());
    refresh_logo(alive.get());
}

void open_uri(GtkWindow* window, std::string_view address) { updates::open_uri(window, address); }

namespace detail {
// Both overrides are thread-local, so they must be set on the thread that builds the page.
void set_icon_env(std::optional<icons::IconEnv> env) { ICON_ENV = std::move(env); }
void set_client_version_limit(std::chrono::milliseconds limit) { ABOUT_CLIENT_VERSION_LIMIT = limit; }
}  // namespace detail

}  // namespace corvanta::about
