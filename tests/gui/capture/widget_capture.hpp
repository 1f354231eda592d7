// What the widget tests and the screenshot tool share: waiting on the GTK main loop with a
// deadline, and writing a widget as it is drawn now to a PNG. Needs a display; no test framework.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace corvanta::testing {

// Runs the default main context until `condition` holds or `limit` passes; its last answer. The
// default leaves room for a machine busy with other builds, where a page's first answer (a child
// process of the service) can take half a minute.
bool iterate_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Runs pending main-context work (a few rounds, without blocking).
void drain_main_context();
// Renders `widget` as it is drawn now and writes a PNG; false when it cannot (not realized yet).
bool save_png(GtkWidget* widget, const std::filesystem::path& file);

// A widget as it is drawn now, as 8-bit RGBA rows (premultiplied alpha undone by GDK).
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
    // The pixel's colour, alpha ignored.
    [[nodiscard]] std::array<double, 3> rgb(int x, int y) const;
};
// Renders `widget` as save_png() does; none when it cannot.
std::optional<Pixels> render_pixels(GtkWidget* widget);
// The WCAG contrast ratio of two sRGB colours (channels 0..255), 1 to 21.
double contrast_ratio(const std::array<double, 3>& a, const std::array<double, 3>& b);

}  // namespace corvanta::testing
