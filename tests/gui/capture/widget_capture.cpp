/*
 * Waits on the GTK main loop and turns a live widget into pixels that can be saved or measured.
 * save_png() and render_pixels() both go through render_texture(), which snapshots the widget and
 * returns a texture that the caller must unref, or null when there is nothing to draw. Colours
 * read with Pixels::rgb() feed contrast_ratio(), which compares their luminances.
 */
#include "tests/gui/capture/widget_capture.hpp"

#include <algorithm>
#include <cmath>

namespace corvanta::testing {

bool iterate_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        // The condition is asked once more at the deadline, so a change made by the last iteration
        // still counts, and a zero limit still tests it.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        // Blocks for at most the next timer; an idle wake-up every 10 ms keeps the deadline honest.
        guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // Another source may have ended the iteration, leaving the tick attached. Looking it up
        // first matters because a tick that fired is already gone.
        if (GSource* s = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(s);
    }
}

void drain_main_context() {
    // The cap of 50 rounds ends the drain even when a source is always ready.
    for (int round = 0; round < 50 && g_main_context_pending(nullptr); ++round) g_main_context_iteration(nullptr, FALSE);
}

namespace {

// The widget's render node drawn into a texture by the window's own renderer.
GdkTexture* render_texture(GtkWidget* widget) {
    if (widget == nullptr || !gtk_widget_get_realized(widget)) return nullptr;
    int width = gtk_widget_get_width(widget);
    int height = gtk_widget_get_height(widget);
    if (width <= 0 || height <= 0) return nullptr;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    GdkTexture* texture = nullptr;
    // A widget that draws nothing gives a null node, and so a null texture.
    if (node != nullptr) {
        GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
        texture = gsk_renderer_render_texture(renderer, node, &bounds);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return texture;
}

double channel_luminance(double c) {
    c /= 255.0;
    // sRGB decoding: linear near black, a power curve above. 128 becomes 0.502, then about 0.216.
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const std::array<double, 3>& c) {
    return 0.2126 * channel_luminance(c[0]) + 0.7152 * channel_luminance(c[1]) + 0.0722 * channel_luminance(c[2]);
}

}  // namespace

bool save_png(GtkWidget* widget, const std::filesystem::path& file) {
    GdkTexture* texture = render_texture(widget);
    if (texture == nullptr) return false;
    // A bare file name has an empty parent, which create_directories() cannot take.
    std::filesystem::create_directories(file.parent_path().empty() ? "." : file.parent_path());
    const bool ok = gdk_texture_save_to_png(texture, file.c_str()) != FALSE;
    g_object_unref(texture);
    return ok;
}

std::array<double, 3> Pixels::rgb(int x, int y) const {
    // gdk_texture_download() writes Cairo's ARGB32: premultiplied B, G, R, A in memory.
    const std::size_t at =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
    const double a = rgba[at + 3];
    // Avoids dividing by zero: a fully transparent pixel reads as black. Otherwise a stored 64 at
    // alpha 128 gives 127.5.
    if (a == 0) return {0, 0, 0};
    return {rgba[at + 2] * 255.0 / a, rgba[at + 1] * 255.0 / a, rgba[at] * 255.0 / a};
}

std::optional<Pixels> render_pixels(GtkWidget* widget) {
    GdkTexture* texture = render_texture(widget);
    if (texture == nullptr) return std::nullopt;
    Pixels pixels;
    pixels.width = gdk_texture_get_width(texture);
    pixels.height = gdk_texture_get_height(texture);
    pixels.rgba.resize(static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height) * 4);
    // The stride is exactly width * 4, without row padding, as the index in rgb() assumes.
    gdk_texture_download(texture, pixels.rgba.data(), static_cast<gsize>(pixels.width) * 4);
    g_object_unref(texture);
    return pixels;
}

double contrast_ratio(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // Lighter over darker, so argument order does not matter: white and black give 1.05 / 0.05 =
    // 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace corvanta::testing
