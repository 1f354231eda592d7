#include "tests/gui/capture/widget_capture.hpp"

namespace corvanta::testing {

bool iterate_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        // Blocks for at most the next timer; an idle wake-up every 10 ms keeps the deadline honest.
        guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        if (GSource* s = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(s);
    }
}

void drain_main_context() {
    for (int round = 0; round < 50 && g_main_context_pending(nullptr); ++round) g_main_context_iteration(nullptr, FALSE);
}

bool save_png(GtkWidget* widget, const std::filesystem::path& file) {
    if (widget == nullptr || !gtk_widget_get_realized(widget)) return false;
    int width = gtk_widget_get_width(widget);
    int height = gtk_widget_get_height(widget);
    if (width <= 0 || height <= 0) return false;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    bool ok = false;
    if (node != nullptr) {
        GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
        if (texture != nullptr) {
            std::filesystem::create_directories(file.parent_path().empty() ? "." : file.parent_path());
            ok = gdk_texture_save_to_png(texture, file.c_str()) != FALSE;
            g_object_unref(texture);
        }
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return ok;
}

}  // namespace corvanta::testing
