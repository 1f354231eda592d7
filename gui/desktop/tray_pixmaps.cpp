#include "gui/desktop/tray_pixmaps.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/log.hpp"
#include "glib/glib_ptr.hpp"
#include "gui/desktop/icon_names.hpp"
#include "gui/desktop/icon_roots_model.hpp"

namespace corvanta::icons {
namespace {

constexpr std::string_view kTrayPixmapsLog = "corvanta::icons";

struct Box {
    int x0, y0, x1, y1;  // inclusive
};

// The box of the pixels whose alpha counts as content; none when no pixel does.
std::optional<Box> content_box(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::optional<Box> box;
    for (int y = 0; y < height; ++y) {
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            if (row[x * channels + 3] < kCropAlphaThreshold) continue;
            if (!box) {
                box = Box{x, y, x, y};
            } else {
                box->x0 = std::min(box->x0, x);
                box->x1 = std::max(box->x1, x);
                box->y0 = std::min(box->y0, y);
                box->y1 = std::max(box->y1, y);
            }
        }
    }
    return box;
}

// A new reference to the picture cut to its content (the picture itself when nothing is cut).
GdkPixbuf* cropped(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    if (gdk_pixbuf_get_n_channels(pixbuf) < 4 || width < 1 || height < 1) return GDK_PIXBUF(g_object_ref(pixbuf));
    auto box = content_box(pixbuf);
    if (!box || (box->x0 == 0 && box->y0 == 0 && box->x1 == width - 1 && box->y1 == height - 1)) {
        return GDK_PIXBUF(g_object_ref(pixbuf));
    }
    // A copy, so the result owns its pixels rather than pointing into the source's.
    glib::Ptr<GdkPixbuf> part(
        gdk_pixbuf_new_subpixbuf(pixbuf, box->x0, box->y0, box->x1 - box->x0 + 1, box->y1 - box->y0 + 1));
    return gdk_pixbuf_copy(part.get());
}

// The centred n × n piece of `scaled` as ARGB bytes.
std::vector<std::uint8_t> centre_argb(GdkPixbuf* scaled, int n) {
    const int side = gdk_pixbuf_get_width(scaled);
    const int offset = (side - n) / 2;
    const int stride = gdk_pixbuf_get_rowstride(scaled);
    const int channels = gdk_pixbuf_get_n_channels(scaled);
    const guint8* pixels = gdk_pixbuf_read_pixels(scaled);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 4);
    for (int y = offset; y < offset + n; ++y) {
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = offset; x < offset + n; ++x) {
            const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
            out.push_back(channels >= 4 ? p[3] : 255);
            out.push_back(p[0]);
            out.push_back(p[1]);
            out.push_back(p[2]);
        }
    }
    return out;
}

std::vector<TrayPixmap> pixmaps_from_file(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    glib::Ptr<GError> error;
    glib::Ptr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_file(path->c_str(), glib::out(error)));
    if (!pixbuf) return {};
    return pixmaps_from_pixbuf(pixbuf.get());
}

// Set once, then only read (from any thread).
std::mutex g_cache_writer;
std::atomic<const std::vector<TrayPixmap>*> g_pixmaps{nullptr};
std::atomic<const std::string*> g_theme_icon_name{nullptr};

}  // namespace

int zoomed_side(int size) {
    const float zoomed = static_cast<float>(size) * kTrayZoom;
    return std::max(1, static_cast<int>(std::round(zoomed)));
}

GdkPixbuf* cropped_square(GdkPixbuf* pixbuf) {
    glib::Ptr<GdkPixbuf> cut(cropped(pixbuf));
    const int width = gdk_pixbuf_get_width(cut.get());
    const int height = gdk_pixbuf_get_height(cut.get());
    if (width == height) return cut.release();
    const int side = std::max(width, height);
    GdkPixbuf* square = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
    if (square == nullptr) return cut.release();
    gdk_pixbuf_fill(square, 0);
    gdk_pixbuf_copy_area(cut.get(), 0, 0, width, height, square, (side - width) / 2, (side - height) / 2);
    return square;
}

std::vector<TrayPixmap> pixmaps_from_pixbuf(GdkPixbuf* pixbuf) {
    glib::Ptr<GdkPixbuf> square(cropped_square(pixbuf));
    std::vector<TrayPixmap> pixmaps;
    for (int n : kTrayPixmapSizes) {
        const int side = zoomed_side(n);
        glib::Ptr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(square.get(), side, side, GDK_INTERP_BILINEAR));
        if (!scaled) continue;
        pixmaps.push_back(TrayPixmap{n, n, centre_argb(scaled.get(), n)});
    }
    return pixmaps;
}

std::vector<TrayPixmap> load_tray_pixmaps() {
    const IconEnv env = icon_env_from_process();
    for (const char* file : {"tray-icon.png", "icon.png"}) {
        auto pixmaps = pixmaps_from_file(branding_file_path(env, file));
        if (!pixmaps.empty()) return pixmaps;
    }
    // Only the first root that has the large application icon is tried.
    for (const auto& root : icon_root_candidates(env)) {
        if (auto path = hicolor_app_icon_path_in_root(root, kSourceIconSize)) {
            auto pixmaps = pixmaps_from_file(path);
            if (!pixmaps.empty()) return pixmaps;
            break;
        }
    }
    return detail::builtin_pixmaps();
}

void init_tray_pixmaps() {
    {
        std::lock_guard lock(g_cache_writer);
        if (g_pixmaps.load(std::memory_order_acquire) == nullptr) {
            g_pixmaps.store(new std::vector<TrayPixmap>(load_tray_pixmaps()), std::memory_order_release);
        }
        if (g_theme_icon_name.load(std::memory_order_acquire) == nullptr) {
            g_theme_icon_name.store(new std::string(app_icon_name()), std::memory_order_release);
        }
    }
    const auto* pixmaps = g_pixmaps.load(std::memory_order_acquire);
    if (!pixmaps->empty()) {
        log::debug(kTrayPixmapsLog, "tray pixmaps cached", {{"count", pixmaps->size()}});
    } else {
        log::warn(kTrayPixmapsLog,
                  "Tray icon: no pixmap source (add branding/icon.png or install the application icon)");
    }
}

TrayIconAssets tray_assets_for_indicator(std::uint8_t indicator, std::uint8_t blink) {
    TrayIconAssets assets;
    const auto* cached = g_pixmaps.load(std::memory_order_acquire);
    assets.pixmaps = cached != nullptr ? *cached : load_tray_pixmaps();
    if (auto root = tray_theme_root(icon_env_from_process())) assets.theme_path = root->string();
    assets.overlay_icon_name = overlay_icon_for_indicator(indicator, blink);
    if (assets.pixmaps.empty()) {
        const auto* theme_name = g_theme_icon_name.load(std::memory_order_acquire);
        assets.icon_name = theme_name != nullptr ? *theme_name : name(Icon::AppFallback);
    }
    return assets;
}

namespace detail {

std::vector<TrayPixmap> builtin_pixmaps() {
    const auto png = builtin_icon_png();
    glib::Ptr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    glib::Ptr<GError> error;
    if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), glib::out(error))) {
        (void)gdk_pixbuf_loader_close(loader.get(), nullptr);
        return {};
    }
    if (!gdk_pixbuf_loader_close(loader.get(), glib::out(error))) return {};
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (picture == nullptr) return {};
    return pixmaps_from_pixbuf(picture);
}

}  // namespace detail

}  // namespace corvanta::icons
