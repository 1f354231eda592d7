// The icon table against the icon theme installed on this machine (Debian 12: Adwaita 43), through
// the default display's real GtkIconTheme: every role shows an icon the theme has, names the theme
// lacks fall back, and no source below gui/ names an icon outside the table.
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "glib/glib_ptr.hpp"
#include "gui/desktop/icon_names.hpp"
#include "gui/desktop/icon_roots_model.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/widgets/util.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using icons::Icon;

bool theme_has(std::string_view name) {
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
    return gtk_icon_theme_has_icon(theme, std::string(name).c_str()) != FALSE;
}

TEST(IconTable, EveryRoleShowsAnIconTheInstalledThemeHas) {
    for (const auto& entry : icons::kIconTable) {
        SCOPED_TRACE(std::string(entry.name));
        const std::string shown = icons::shown_name(icons::name(entry.icon));
        EXPECT_TRUE(theme_has(shown)) << "shown as " << shown;
        // A fallback is there for a name the theme lacks, and is one it has.
        if (!entry.fallback.empty()) {
            EXPECT_TRUE(theme_has(entry.fallback));
        }
        if (!theme_has(entry.name)) {
            EXPECT_EQ(shown, entry.fallback);
        }
    }
}

TEST(IconTable, NamesMissingFromAdwaita43ShowTheirFallback) {
    // The two names that showed a broken image on Debian 12.
    ASSERT_FALSE(theme_has("clock-symbolic"));
    ASSERT_FALSE(theme_has("globe-symbolic"));
    EXPECT_STREQ(icons::shown_name(Icon::Pending), "document-open-recent-symbolic");
    EXPECT_STREQ(icons::shown_name(Icon::Web), "web-browser-symbolic");
    // The prefix image of a pending run, as rows build it.
    GtkWidget* image = util::status_prefix_widget(icons::name(Icon::Pending), "dim-label");
    g_object_ref_sink(image);
    EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(image)), "document-open-recent-symbolic");
    g_object_unref(image);
}

TEST(IconTable, NamesHandedToTheTrayHostNeedNoFallback) {
    // The tray item and its menu name icons that the host looks up itself, without our fallback.
    for (Icon icon :
         {Icon::AppFallback, Icon::TrayStartBackup, Icon::Quit, Icon::Warning, Icon::Error, Icon::Running}) {
        SCOPED_TRACE(icons::name(icon));
        EXPECT_TRUE(theme_has(icons::name(icon)));
    }
}

// Icon names appear only in the table: a literal "...-symbolic" name, or a literal handed to a
// call that takes an icon name, anywhere else below gui/ is a name no test checks.
TEST(IconTable, NoSourceNamesAnIconOutsideTheTable) {
    const fs::path gui = fs::path(CORVANTA_SOURCE_DIR) / "gui";
    const fs::path table = gui / "desktop" / "icon_names.hpp";
    const std::regex symbolic(R"re("[a-z0-9-]+-symbolic")re");
    const std::regex literal_to_icon_call(R"re(icon_name\w*\s*\([^;]*"[a-z])re");
    const std::regex icon_property(R"re("icon-name"\s*,\s*")re");
    std::vector<std::string> offending;
    for (const auto& file : fs::recursive_directory_iterator(gui)) {
        const fs::path path = file.path();
        if (!file.is_regular_file() || path == table) continue;
        if (path.extension() != ".cpp" && path.extension() != ".hpp") continue;
        std::ifstream in(path);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const auto code = line.find_first_not_of(" \t");
            if (code != std::string::npos && line.compare(code, 2, "//") == 0) continue;
            if (std::regex_search(line, symbolic) || std::regex_search(line, literal_to_icon_call) ||
                std::regex_search(line, icon_property)) {
                offending.push_back(fs::relative(path, gui).string() + ":" + std::to_string(number) + ": " + line);
            }
        }
    }
    EXPECT_TRUE(offending.empty()) << [&] {
        std::string all;
        for (const auto& o : offending) all += o + "\n";
        return all;
    }();
}

// The program installed with `cmake --install` into a temporary prefix finds its own icon there:
// the installed program's prefix is one of its icon roots, the icon name is the application id,
// and an icon theme searching those roots shows the installed files (the symbolic one too).
class InstalledTree : public SandboxTest {};

TEST_F(InstalledTree, TheInstalledProgramFindsItsIconInItsPrefix) {
    const fs::path prefix = sandbox().root() / "prefix";
    process::Command install(CORVANTA_CMAKE_COMMAND, {"--install", CORVANTA_BUILD_DIR, "--prefix", prefix.string()});
    auto installed = process::run(install);
    ASSERT_TRUE(installed) << installed.error().display();
    ASSERT_TRUE(installed->success()) << installed->stderr_text;
    ASSERT_TRUE(fs::is_regular_file(prefix / "bin" / "corvanta"));

    // What the installed program reads of its surroundings; nothing from the repository.
    icons::IconEnv env = icons::icon_env_from_process();
    env.icon_dir.reset();
    env.home = sandbox().home().string();
    env.installed_data = icons::installed_data_for_program(prefix / "bin" / "corvanta");
    env.repository_data = sandbox().root() / "no-repository";
    const fs::path icons_root = prefix / "share" / "icons";
    EXPECT_EQ(icons::app_icon_name(env), icons::kAppId);
    EXPECT_EQ(icons::tray_theme_root(env), icons_root);
    EXPECT_EQ(icons::hicolor_app_icon_path_in_root(icons_root, icons::kSourceIconSize),
              icons_root / "hicolor/256x256/apps/ch.quillfern.corvanta.png");

    glib::Ptr<GtkIconTheme> theme(gtk_icon_theme_new());
    std::vector<std::string> texts;
    for (const auto& root : icons::icon_search_paths(env)) texts.push_back(root.string());
    std::vector<const char*> list;
    for (const auto& text : texts) list.push_back(text.c_str());
    list.push_back(nullptr);
    gtk_icon_theme_set_search_path(theme.get(), list.data());
    struct Case {
        const char* name;
        int size;
        const char* file;
    };
    const Case cases[] = {
        {icons::kAppId, 48, "hicolor/48x48/apps/ch.quillfern.corvanta.png"},
        {icons::kAppId, 256, "hicolor/256x256/apps/ch.quillfern.corvanta.png"},
        {"ch.quillfern.corvanta-symbolic", 16, "hicolor/symbolic/apps/ch.quillfern.corvanta-symbolic.svg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(gtk_icon_theme_has_icon(theme.get(), c.name));
        glib::Ptr<GtkIconPaintable> icon(gtk_icon_theme_lookup_icon(theme.get(), c.name, nullptr, c.size, 1,
                                                                    GTK_TEXT_DIR_NONE, GtkIconLookupFlags{}));
        ASSERT_NE(icon.get(), nullptr);
        glib::Ptr<GFile> file(gtk_icon_paintable_get_file(icon.get()));
        ASSERT_NE(file.get(), nullptr);
        glib::Ptr<char> path(g_file_get_path(file.get()));
        EXPECT_EQ(fs::path(path.get()), icons_root / c.file);
    }
}

}  // namespace
}  // namespace corvanta::testing
