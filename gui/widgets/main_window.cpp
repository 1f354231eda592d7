#include "gui/widgets/main_window.hpp"

namespace corvanta::main_window {

namespace {

// The stand-in while no window is installed: no window, nothing to show or refresh.
class NoWindow final : public Host {
public:
    GtkWindow* window() override { return nullptr; }
    AdwToastOverlay* toast_overlay() override { return nullptr; }
    GtkWidget* profiles_page() override { return nullptr; }
    bool is_shown(Page) override { return false; }
    void present() override {}
    void show_page(Page) override {}
    void refresh_page(Page) override {}
    void set_page_subtitle(Page, std::string_view) override {}
    void overview_cycle_ended() override {}
    void open_new_profile(GtkWindow*) override {}
    void open_new_key(GtkWindow*) override {}
    void close_profile_editor() override {}
    void reload_language() override {}
    void restart() override {}
    void quit() override {}
};

// Constant-initialised, so a host installed by another file's start-up code is never overwritten.
Host* INSTALLED = nullptr;

}  // namespace

void install(Host* host) { INSTALLED = host; }

Host& host() {
    static NoWindow none;
    return INSTALLED != nullptr ? *INSTALLED : none;
}

}  // namespace corvanta::main_window
