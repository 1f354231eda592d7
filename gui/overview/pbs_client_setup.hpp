// The overview's block for a missing backup client: the detected system and rows that install the
// client in a terminal, copy the install script, or open the installation guide (or the COPR
// page). The block is kept across refreshes and rebuilt only when the detected way to install
// changes. Everything runs on the GTK thread; terminals are started detached and never waited for.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gui/desktop/pbs_install_model.hpp"
#include "gui/overview/pbs_client_setup_model.hpp"

namespace corvanta::pbs_client_setup {

// An empty, hidden vertical box named kSlotName; the overview appends it when it builds its page.
[[nodiscard]] GtkWidget* build_placeholder();

// Hides and empties the slot below `root` when the client is available; otherwise detects the
// system and shows the slot, building its block only when the slot does not already hold the
// block for that system.
void update_dashboard_banner(GtkWindow* root, GtkWindow* main_window, AdwToastOverlay* overlay, bool client_available);

// The install block for `guide`, named banner_widget_name(guide).
[[nodiscard]] GtkWidget* build_setup_block(const pbs_install::PbsClientInstallGuide& guide, GtkWindow* main_window,
                                           AdwToastOverlay* overlay);

// Writes the attempt's files into a fresh private folder and starts the first terminal that can be
// started; the folder is removed again when none starts.
[[nodiscard]] LaunchOutcome launch_install_terminal(std::string_view script);
// The install row's action: launch_install_terminal() and its report (toast, clipboard, notice).
void handle_install_in_terminal(const std::string& script, GtkWindow* main_window, AdwToastOverlay* overlay);
// Starts one program detached with this program's standard streams and its display variables set
// explicitly; whether it started.
bool spawn_command(const std::string& program, const std::vector<std::string>& args);
// An alert dialog with one "OK" response over `parent`.
void show_install_notice(GtkWindow* parent, std::string_view heading, std::string_view body);
// Opens an address; a failure is only logged.
void open_uri(GtkWindow* window, std::string_view address);

namespace detail {
// The os-release file detection reads (tests); an empty path brings back the system's.
void set_os_release_path(std::filesystem::path path);
// Blocks built so far in this process (tests).
[[nodiscard]] int blocks_built();
}  // namespace detail

}  // namespace corvanta::pbs_client_setup
