// What the tray item shows: the application icon as small pictures (16, 22, 24, 32 and 48 px),
// an icon name and theme folder for hosts that look icons up by name, and the overlay sign.
//
// The pictures come from the first source that yields any: the branding file "tray-icon.png",
// the branding file "icon.png", the 256 px application icon in the icon roots, and last a picture
// compiled into the program. Each is cropped to its visible content, made square, enlarged by
// 1.28 and cut to its centre, so the icon fills the small tray square.
//
// init_tray_pixmaps() fills the process-wide cache once on the GTK thread before the tray starts;
// afterwards the tray thread reads it without a lock (it is never written again).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvanta::icons {

// One picture of the tray item: width × height pixels, rows from the top, each pixel as alpha,
// red, green, blue (the byte order of the StatusNotifierItem IconPixmap property).
struct TrayPixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const TrayPixmap&, const TrayPixmap&) = default;
};

struct TrayIconAssets {
    std::string icon_name;  // empty when pixmaps are given
    std::string theme_path;
    std::vector<TrayPixmap> pixmaps;
    std::string overlay_icon_name;
    friend bool operator==(const TrayIconAssets&, const TrayIconAssets&) = default;
};

inline constexpr int kTrayPixmapSizes[] = {16, 22, 24, 32, 48};
inline constexpr float kTrayZoom = 1.28F;
// Pixels with this alpha or more count as content when cropping.
inline constexpr std::uint8_t kCropAlphaThreshold = 17;

// The pictures of one source picture, in size order; a size whose scaling fails is left out.
[[nodiscard]] std::vector<TrayPixmap> pixmaps_from_pixbuf(GdkPixbuf* pixbuf);
// The picture cropped to the box of its content and padded to a centred square (the first two
// steps of pixmaps_from_pixbuf). A new reference.
[[nodiscard]] GdkPixbuf* cropped_square(GdkPixbuf* pixbuf);
// The side a size is scaled to before its centre is cut: round(n × 1.28), at least 1.
[[nodiscard]] int zoomed_side(int size);
// The pictures of the first source that yields any; empty when none does.
[[nodiscard]] std::vector<TrayPixmap> load_tray_pixmaps();
// Fills the process-wide cache (pictures and theme icon name) once; logs what it holds.
void init_tray_pixmaps();
// The assets for an indicator and blink phase: the cached pictures (or freshly loaded ones before
// the cache is filled), the theme folder holding the 32 px application icon, the overlay sign, and
// the icon name only when there are no pictures.
[[nodiscard]] TrayIconAssets tray_assets_for_indicator(std::uint8_t indicator, std::uint8_t blink);

namespace detail {
// The PNG compiled into the program.
[[nodiscard]] std::span<const std::uint8_t> builtin_icon_png();
// The built-in picture's pictures (the last source).
[[nodiscard]] std::vector<TrayPixmap> builtin_pixmaps();
}  // namespace detail

}  // namespace corvanta::icons
