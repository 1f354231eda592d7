// The tray's pictures: crop, square, zoom and centre cut with exact sizes and bytes, the order of
// the picture sources, and the assets an indicator gets.
#include "gui/desktop/tray_pixmaps.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "glib/glib_ptr.hpp"
#include "gui/desktop/icon_roots_model.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::icons {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using testing::SandboxTest;

// A w × h picture filled with one colour (RGBA, or RGB without alpha).
glib::Ptr<GdkPixbuf> solid(int w, int h, bool alpha, guint32 rgba) {
    glib::Ptr<GdkPixbuf> p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha ? TRUE : FALSE, 8, w, h));
    gdk_pixbuf_fill(p.get(), rgba);
    return p;
}

const guint8* pixel(GdkPixbuf* p, int x, int y) {
    return gdk_pixbuf_read_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
}

guint8* mutable_pixel(GdkPixbuf* p, int x, int y) {
    return gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
}

void save_png(GdkPixbuf* p, const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr));
}

TEST(TrayPixmaps, ZoomedSidesAndCentreOffsets) {
    const int sides[] = {20, 28, 31, 41, 61};
    const int offsets[] = {2, 3, 3, 4, 6};
    for (std::size_t i = 0; i < std::size(kTrayPixmapSizes); ++i) {
        EXPECT_EQ(zoomed_side(kTrayPixmapSizes[i]), sides[i]);
        EXPECT_EQ((sides[i] - kTrayPixmapSizes[i]) / 2, offsets[i]);
    }
    EXPECT_EQ(zoomed_side(0), 1);
}

TEST(TrayPixmaps, CropAndSquare) {
    struct Case {
        const char* what;
        int w, h;
        guint8 alpha;
        int box_x, box_y, box_w, box_h;  // content box drawn with alpha 255 (w 0: none)
        int side;                        // the square's side
        int content_x, content_y;        // where the source's top-left lands
    };
    const Case cases[] = {
        {"full 200x100 centred vertically", 200, 100, 255, 0, 0, 0, 0, 200, 0, 50},
        {"all alpha 16: not cropped", 10, 6, 16, 0, 0, 0, 0, 10, 0, 2},
        {"content box cut out and centred", 20, 20, 0, 5, 3, 5, 10, 10, 2, 0},
        {"alpha 17 counts as content", 20, 20, 0, 4, 4, 12, 12, 12, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = solid(c.w, c.h, true, 0x33669900U | c.alpha);
        for (int y = c.box_y; y < c.box_y + c.box_h; ++y) {
            for (int x = c.box_x; x < c.box_x + c.box_w; ++x) {
                mutable_pixel(source.get(), x, y)[3] = std::string(c.what).find("17") != std::string::npos ? 17 : 255;
            }
        }
        glib::Ptr<GdkPixbuf> square(cropped_square(source.get()));
        ASSERT_EQ(gdk_pixbuf_get_width(square.get()), c.side);
        ASSERT_EQ(gdk_pixbuf_get_height(square.get()), c.side);
        // The source's first content pixel sits at its offset; the band before it is transparent.
        const guint8* p = pixel(square.get(), c.content_x, c.content_y);
        EXPECT_EQ(p[0], 0x33);
        EXPECT_EQ(p[1], 0x66);
        if (c.content_y > 0) {
            EXPECT_EQ(pixel(square.get(), c.content_x, c.content_y - 1)[3], 0);
        }
        if (c.content_x > 0) {
            EXPECT_EQ(pixel(square.get(), c.content_x - 1, c.content_y)[3], 0);
        }
    }
}

TEST(TrayPixmaps, FiveSizesWithExactByteCountsAndTheCentreOfTheZoomedSquare) {
    // A square with a different colour in each pixel, so a wrong offset shows.
    glib::Ptr<GdkPixbuf> source(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64));
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            guint8* p = mutable_pixel(source.get(), x, y);
            p[0] = static_cast<guint8>(x * 4);
            p[1] = static_cast<guint8>(y * 4);
            p[2] = 7;
            p[3] = 255;
        }
    }
    const auto pixmaps = pixmaps_from_pixbuf(source.get());
    ASSERT_EQ(pixmaps.size(), 5U);
    const std::size_t bytes[] = {1024, 1936, 2304, 4096, 9216};
    for (std::size_t i = 0; i < 5; ++i) {
        const int n = kTrayPixmapSizes[i];
        SCOPED_TRACE(n);
        EXPECT_EQ(pixmaps[i].width, n);
        EXPECT_EQ(pixmaps[i].height, n);
        ASSERT_EQ(pixmaps[i].data.size(), bytes[i]);
        const int side = zoomed_side(n);
        const int offset = (side - n) / 2;
        glib::Ptr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(source.get(), side, side, GDK_INTERP_BILINEAR));
        for (int y : {0, n - 1}) {
            for (int x : {0, n / 2, n - 1}) {
                const guint8* want = pixel(scaled.get(), x + offset, y + offset);
                const std::uint8_t* got = &pixmaps[i].data[static_cast<std::size_t>((y * n + x) * 4)];
                EXPECT_EQ(got[0], want[3]);  // alpha first
                EXPECT_EQ(got[1], want[0]);
                EXPECT_EQ(got[2], want[1]);
                EXPECT_EQ(got[3], want[2]);
            }
        }
    }
}

TEST(TrayPixmaps, PictureWithoutAlphaGivesOpaquePixels) {
    auto source = solid(30, 30, false, 0x10203000U);
    const auto pixmaps = pixmaps_from_pixbuf(source.get());
    ASSERT_EQ(pixmaps.size(), 5U);
    // Never cropped, and every pixel opaque.
    for (std::size_t i = 0; i < pixmaps[0].data.size(); i += 4) ASSERT_EQ(pixmaps[0].data[i], 255);
    EXPECT_EQ(pixmaps[0].data[1], 0x10);
}

TEST(TrayPixmaps, BuiltInPictureDecodes) {
    glib::Ptr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    const auto png = detail::builtin_icon_png();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader.get(), nullptr));
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader.get());
    EXPECT_EQ(gdk_pixbuf_get_width(picture), 256);
    EXPECT_EQ(gdk_pixbuf_get_height(picture), 256);
    EXPECT_EQ(gdk_pixbuf_get_n_channels(picture), 4);
    EXPECT_EQ(detail::builtin_pixmaps().size(), 5U);
}

class TraySources : public SandboxTest {};

TEST_F(TraySources, FirstSourceThatDecodesWins) {
    const fs::path brand = sandbox().root() / "brand";
    const fs::path icons = sandbox().root() / "icons";
    sandbox().env().set("CORVANTA_BRANDING_DIR", brand.string());
    sandbox().env().set("CORVANTA_ICON_DIR", icons.string());
    sandbox().env().unset("FLATPAK_ID");
    const auto builtin = detail::builtin_pixmaps();
    // Nothing anywhere (beyond what the machine has installed): the built-in picture.
    if (!fs::exists("/usr/share/icons/hicolor/256x256/apps/ch.quillfern.corvanta.png") &&
        !fs::exists("/usr/share/corvanta/branding")) {
        EXPECT_EQ(load_tray_pixmaps(), builtin);
        // A corrupt 256 px icon goes straight to the built-in picture.
        Sandbox::write_file(icons / "hicolor/256x256/apps/ch.quillfern.corvanta.png", "not a png");
        EXPECT_EQ(load_tray_pixmaps(), builtin);
    }
    auto red = solid(8, 8, true, 0xff0000ffU);
    save_png(red.get(), icons / "hicolor/256x256/apps/ch.quillfern.corvanta.png");
    EXPECT_EQ(load_tray_pixmaps(), pixmaps_from_pixbuf(red.get()));
    // A corrupt "tray-icon.png" falls through to "icon.png".
    Sandbox::write_file(brand / "tray-icon.png", "not a png");
    auto green = solid(8, 8, true, 0x00ff00ffU);
    save_png(green.get(), brand / "icon.png");
    EXPECT_EQ(load_tray_pixmaps(), pixmaps_from_pixbuf(green.get()));
    auto blue = solid(8, 8, true, 0x0000ffffU);
    save_png(blue.get(), brand / "tray-icon.png");
    EXPECT_EQ(load_tray_pixmaps(), pixmaps_from_pixbuf(blue.get()));
}

TEST_F(TraySources, AssetsOfAnIndicator) {
    const fs::path icons = sandbox().root() / "icons";
    sandbox().env().set("CORVANTA_ICON_DIR", icons.string());
    Sandbox::write_file(icons / "hicolor/32x32/apps/ch.quillfern.corvanta.png", "png");
    init_tray_pixmaps();
    for (int indicator : {0, 2, 3, 4}) {
        SCOPED_TRACE(indicator);
        const auto assets = tray_assets_for_indicator(static_cast<std::uint8_t>(indicator), 0);
        EXPECT_EQ(assets.theme_path, icons.string());
        // With pictures the host draws them, so no name is given.
        EXPECT_FALSE(assets.pixmaps.empty());
        EXPECT_EQ(assets.icon_name, "");
        EXPECT_EQ(assets.overlay_icon_name, overlay_icon_for_indicator(static_cast<std::uint8_t>(indicator), 0));
    }
    EXPECT_EQ(tray_assets_for_indicator(4, 1).overlay_icon_name, "");
}

}  // namespace
}  // namespace corvanta::icons
