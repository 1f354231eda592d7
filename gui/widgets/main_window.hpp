// What the code below the window needs of it: the window as the parent of dialogs, its toast
// overlay, presenting it, showing and refreshing a page, and the program-wide actions that rebuild
// or end it. The window (gui/app/) implements Host and installs it; everything below gui/app/
// reaches the window through here and never through the window's own slots.
//
// With no host installed (unit tests, benchmarks that build a page alone) every answer is empty
// and every action does nothing, as with no window. The host answers null while no window is shown
// (closed to the tray). GTK thread only, apart from present(), which may be called from any thread.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <string_view>

namespace corvanta::main_window {

// The pages other code shows, refreshes or titles.
enum class Page { Overview, Profiles, Restore, Logs };

class Host {
public:
    virtual ~Host() = default;
    // The main window while one exists (the parent of dialogs); null otherwise.
    [[nodiscard]] virtual GtkWindow* window() = 0;
    // The window's toast overlay while a window exists; null otherwise.
    [[nodiscard]] virtual AdwToastOverlay* toast_overlay() = 0;
    // The Profiles page once built, while a window exists; null otherwise.
    [[nodiscard]] virtual GtkWidget* profiles_page() = 0;
    // Whether `page` is the one the window shows.
    [[nodiscard]] virtual bool is_shown(Page page) = 0;
    // Presents the window, building it when it was closed to the tray (any thread).
    virtual void present() = 0;
    // Shows `page` (the overview also gets its timer and a refresh).
    virtual void show_page(Page page) = 0;
    // Refreshes `page`: the overview when it is shown, the profile list when it is built.
    virtual void refresh_page(Page page) = 0;
    // The header's subtitle, while `page` is the one shown.
    virtual void set_page_subtitle(Page page, std::string_view subtitle) = 0;
    // The end of an overview refresh cycle (a tray waiting for the first one is started).
    virtual void overview_cycle_ended() = 0;
    // The profile editor for a new profile on `parent`; the profile list is refreshed after a save.
    virtual void open_new_profile(GtkWindow* parent) = 0;
    // The dialog that creates an encryption key on `parent` (while a window exists).
    virtual void open_new_key(GtkWindow* parent) = 0;
    // Closes the profile editor when it is open.
    virtual void close_profile_editor() = 0;
    // Builds every built page again in the language now set.
    virtual void reload_language() = 0;
    // Starts the program again (after an update) and ends this one.
    virtual void restart() = 0;
    // Ends the program.
    virtual void quit() = 0;
};

// Installs the window's host (null removes it). The host must outlive its installation.
void install(Host* host);
// The installed host, else one that answers empty and does nothing.
[[nodiscard]] Host& host();

}  // namespace corvanta::main_window
