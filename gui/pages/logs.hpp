// The Log page. Placeholder until the log page lands: the functions the shell calls.
#pragma once

#include <gtk/gtk.h>

namespace corvanta::logs {

// Builds the page (it does not load).
[[nodiscard]] GtkWidget* build_page(GtkWindow* main_window);
// Reloads the entries when the page exists; nothing otherwise.
void refresh();

}  // namespace corvanta::logs
