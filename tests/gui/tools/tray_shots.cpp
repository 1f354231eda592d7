// scripts/screenshot.sh: the tray icon in each of its states as PNG strips, one per state, the five
// pixmap sizes side by side, each with the overlay sign drawn at half size in its bottom-right
// corner the way tray hosts draw it (taken from the display's icon theme). Needs a display.
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "glib/glib_ptr.hpp"
#include "gui/desktop/icons.hpp"

namespace {

using namespace corvanta;

// The ARGB pixmap as an RGBA picture.
GdkPixbuf* picture_of(const icons::TrayPixmap& pixmap) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, pixmap.width, pixmap.height);
    const int stride = gdk_pixbuf_get_rowstride(p);
    guint8* pixels = gdk_pixbuf_get_pixels(p);
    for (int y = 0; y < pixmap.height; ++y) {
        for (int x = 0; x < pixmap.width; ++x) {
            const std::uint8_t* argb = &pixmap.data[static_cast<std::size_t>((y * pixmap.width + x) * 4)];
            guint8* rgba = pixels + y * stride + x * 4;
            rgba[0] = argb[1];
            rgba[1] = argb[2];
            rgba[2] = argb[3];
            rgba[3] = argb[0];
        }
    }
    return p;
}

// The overlay sign at `size` pixels from the icon theme; null when there is none.
GdkPixbuf* overlay_of(const std::string& name, int size) {
    if (name.empty()) return nullptr;
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
    glib::Ptr<GtkIconPaintable> icon(gtk_icon_theme_lookup_icon(theme, name.c_str(), nullptr, size, 1, GTK_TEXT_DIR_LTR,
                                                                GTK_ICON_LOOKUP_FORCE_REGULAR));
    glib::Ptr<GFile> file(gtk_icon_paintable_get_file(icon.get()));
    if (!file) return nullptr;
    glib::Ptr<char> path(g_file_get_path(file.get()));
    return path ? gdk_pixbuf_new_from_file_at_size(path.get(), size, size, nullptr) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    gtk_init();
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    struct State {
        const char* file;
        std::uint8_t indicator, blink;
    };
    const State states[] = {{"tray-0-unknown.png", 0, 0}, {"tray-1-ok.png", 1, 0},
                            {"tray-2-warning.png", 2, 0}, {"tray-3-critical.png", 3, 0},
                            {"tray-4-running.png", 4, 0}, {"tray-4-running-blink.png", 4, 1}};
    icons::init_tray_pixmaps();
    int written = 0;
    for (const auto& state : states) {
        const auto assets = icons::tray_assets_for_indicator(state.indicator, state.blink);
        int width = 0;
        for (const auto& p : assets.pixmaps) width += p.width + 8;
        if (width == 0) continue;
        glib::Ptr<GdkPixbuf> strip(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, 48));
        gdk_pixbuf_fill(strip.get(), 0);
        int x = 0;
        for (const auto& pixmap : assets.pixmaps) {
            glib::Ptr<GdkPixbuf> picture(picture_of(pixmap));
            const int y = 48 - pixmap.height;
            gdk_pixbuf_copy_area(picture.get(), 0, 0, pixmap.width, pixmap.height, strip.get(), x, y);
            const int half = pixmap.width / 2;
            if (glib::Ptr<GdkPixbuf> overlay{overlay_of(assets.overlay_icon_name, half)}) {
                gdk_pixbuf_composite(overlay.get(), strip.get(), x + pixmap.width - half, 48 - half, half, half,
                                     x + pixmap.width - half, 48 - half, 1, 1, GDK_INTERP_BILINEAR, 255);
            }
            x += pixmap.width + 8;
        }
        if (gdk_pixbuf_save(strip.get(), (out / state.file).c_str(), "png", nullptr, nullptr)) ++written;
    }
    std::printf("%d tray pictures in %s\n", written, out.c_str());
    return written == 6 ? 0 : 1;
}
