// What the widget tests and the screenshot tool share: waiting on the GTK main loop with a
// deadline, and writing a widget as it is drawn now to a PNG. Needs a display; no test framework.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace corvanta::testing {

// Runs the default main context until `condition` holds or `limit` passes; its last answer.
bool iterate_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Runs pending main-context work (a few rounds, without blocking).
void drain_main_context();
// Renders `widget` as it is drawn now and writes a PNG; false when it cannot (not realized yet).
bool save_png(GtkWidget* widget, const std::filesystem::path& file);

}  // namespace corvanta::testing
