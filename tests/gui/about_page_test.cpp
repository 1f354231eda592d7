// The About page in the real window: the version line filled in from the (fake) backup client
// after the page is shown, the light and dark logo at most 160 px wide (and none for a dark scheme
// without a dark logo), the rows and their links, and "View available update" only for a stored
// release newer than the program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/jobs/updates/release.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/update_state.hpp"
#include "gui/about/about.hpp"
#include "gui/settings/settings_apply.hpp"
#include "gui/state/updates.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using app_settings::ColorScheme;

constexpr const char* kFullVersion = "1.0.4 (proxmox-backup-client 3.4.1)";
// What a 3.4.1 client prints for `version` without a repository.
constexpr const char* kVersionAnswer = R"({"command":"version","stdout":["client version: 3.4.1"],"exit":0})";

class AboutPageTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The logos from the repository, in a branding folder of the test's own.
        branding_ = sandbox().root() / "branding";
        fs::create_directories(branding_);
        for (const char* name : {"logo.png", "logo-dark.png"}) {
            fs::copy_file(fs::path(CORVANTA_SOURCE_DIR) / "data" / "branding" / name, branding_ / name);
        }
        icons::IconEnv env;
        env.branding_dir = branding_.string();
        env.repository_data = sandbox().root() / "no-repository";
        about::detail::set_icon_env(env);
        updates::detail::set_uri_opener([this](const std::string& uri) { opened_.push_back(uri); });
        fake().add_rule(kVersionAnswer);
    }
    void TearDown() override {
        for (GtkWidget* dialog : {toplevel_named(updates::kDialogName)}) {
            if (dialog != nullptr) gtk_window_destroy(GTK_WINDOW(dialog));
        }
        iterate_until([] { return false; }, std::chrono::milliseconds(50));
        about::detail::set_icon_env(std::nullopt);
        updates::detail::set_uri_opener(nullptr);
        updates::register_about_status_row(nullptr);
        GuiTest::TearDown();
        adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
    }

    static void store_scheme(ColorScheme scheme) {
        ASSERT_TRUE(app_settings::update_app_settings(
            [scheme](app_settings::AppSettings& s) { s.appearance.color_scheme = scheme; }));
        settings_apply::apply_loaded();
    }
    // Shows the page; with `wait_for_client` also until the client's version is in.
    void open_page(bool wait_for_client = true) {
        present();
        gtk_stack_set_visible_child_name(stack(), "about");
        ASSERT_TRUE(iterate_until([&] { return find("about-page") != nullptr; }));
        if (wait_for_client) {
            ASSERT_TRUE(iterate_until([&] { return subtitle(find("about-version")) == kFullVersion; }));
        }
    }
    static std::string subtitle(GtkWidget* row) {
        if (row == nullptr || !ADW_IS_ACTION_ROW(row)) return "";
        const char* s = adw_action_row_get_subtitle(ADW_ACTION_ROW(row));
        return s != nullptr ? s : "";
    }
    static std::string title(GtkWidget* row) {
        const char* s = adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row));
        return s != nullptr ? s : "";
    }
    static std::string logo_file(GtkWidget* picture) {
        const char* file = static_cast<const char*>(g_object_get_data(G_OBJECT(picture), "corvanta-logo-file"));
        return file != nullptr ? fs::path(file).filename().string() : "";
    }
    // The logo is drawn at most 160 px wide, at the 1195 x 300 picture's 160 x 40.
    void expect_logo(const char* name) {
        GtkWidget* picture = find("about-logo");
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(logo_file(picture), name);
        int width = 0, height = 0;
        gtk_widget_get_size_request(picture, &width, &height);
        EXPECT_EQ(width, 160);
        EXPECT_EQ(height, 40);
        ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(picture) > 0; }));
        EXPECT_LE(gtk_widget_get_width(picture), 160);
        EXPECT_LE(gtk_widget_get_width(gtk_widget_get_parent(picture)), 160);
    }
    // A page built on its own (not the window's), kept until the test ends.
    GtkWidget* build_detached() {
        GtkWidget* page = g_object_ref_sink(about::build_page(window()));
        detached_.emplace_back(page, [](GtkWidget* w) { g_object_unref(w); });
        return page;
    }
    static void store_release(const std::string& version) {
        updates::UpdateState state;
        updates::UpdateAvailability a;
        a.version = version;
        a.tag = "v" + version;
        a.download_url = "https://code.quillfern.ch/dl/pkg.deb";
        a.package_filename = "pkg.deb";
        a.release_url = fmt::format("{}/releases/tag/v{}", updates::kRepositoryPageUrl, version);
        state.available = a;
        ASSERT_TRUE(updates::save_update_state(state));
    }

    fs::path branding_;
    std::vector<std::string> opened_;
    std::vector<std::shared_ptr<GtkWidget>> detached_;
};

TEST_F(AboutPageTest, TheVersionLineGetsTheClientsVersionAfterThePageIsShown) {
    present();
    iterate_until([&] { return service_checks_done() > 0; });
    // The client does not answer until the page is on screen: the page does not wait for it.
    fake().clear_rules();
    fake().add_rule(
        R"({"command":"version","times":1,"until_file":"version-go","stdout":["client version: 3.4.1"],"exit":0})");
    fake().add_rule(kVersionAnswer);
    open_page(false);
    GtkWidget* version = find("about-version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(title(version), "Version");
    EXPECT_EQ(subtitle(version), "1.0.4");
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(version); }));
    Sandbox::write_file(fake().state_dir() / "version-go", "");
    EXPECT_TRUE(iterate_until([&] { return subtitle(version) == kFullVersion; }));
}

TEST_F(AboutPageTest, TheLightLogoThenTheDarkOneWhenTheSchemeChanges) {
    store_scheme(ColorScheme::Light);
    open_page();
    expect_logo("logo.png");
    store_scheme(ColorScheme::Dark);
    expect_logo("logo-dark.png");
}

TEST_F(AboutPageTest, TheDarkLogoWithTheDarkScheme) {
    store_scheme(ColorScheme::Dark);
    open_page();
    expect_logo("logo-dark.png");
}

TEST_F(AboutPageTest, ADarkSchemeWithOnlyTheLightLogoShowsNoLogo) {
    fs::remove(branding_ / "logo-dark.png");
    store_scheme(ColorScheme::Dark);
    open_page();
    EXPECT_EQ(find("about-logo"), nullptr);
    // Light later does not make the missing block appear: only a shown logo is refreshed.
    store_scheme(ColorScheme::Light);
    EXPECT_EQ(find("about-logo"), nullptr);
}

TEST_F(AboutPageTest, TheRowsAndTheirLinks) {
    open_page();
    struct Row {
        const char* name;
        const char* title;
        std::string subtitle;  // empty: not compared (the status row's text comes from the update check)
        bool activatable;
    };
    const Row rows[] = {
        {"about-version", "Version", kFullVersion, false},
        {"about-whats-new", "What's new", "Highlights for version 1.0.4", true},
        {"about-check-updates", "Check for updates", "", true},
        {"about-release-page", "Release page", std::string(updates::kRepositoryPageUrl), true},
        {"about-legal", "Legal notice", "", false},
        {"about-license", "License", "All rights reserved.", false},
        {"about-website", "Website", std::string(updates::kWebsiteUrl), true},
        {"about-support", "Support", "Open support ticket", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GtkWidget* widget = find(row.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(title(widget), row.title);
        if (!row.subtitle.empty()) {
            EXPECT_EQ(subtitle(widget), row.subtitle);
        }
        EXPECT_EQ(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(widget)) != FALSE, row.activatable);
    }
    EXPECT_TRUE(subtitle(find("about-legal")).starts_with("© 20")) << subtitle(find("about-legal"));
    EXPECT_EQ(subtitle(find("about-check-updates")), "Installed version 1.0.4");  // the status row, from the state
    EXPECT_EQ(find("about-view-update"), nullptr);

    ASSERT_TRUE(click(find("about-website")));
    ASSERT_TRUE(click(find("about-support")));
    ASSERT_TRUE(click(find("about-release-page")));
    EXPECT_EQ(opened_,
              (std::vector<std::string>{std::string(updates::kWebsiteUrl), std::string(updates::kSupportTicketUrl),
                                        std::string(updates::kRepositoryPageUrl)}));
}

TEST_F(AboutPageTest, AnAvailableUpdateRowOnlyForAStoredNewerRelease) {
    open_page();
    store_release("1.0.4");  // installed already
    EXPECT_EQ(find_widget(build_detached(), "about-view-update"), nullptr);

    store_release("1.0.5");
    GtkWidget* page = build_detached();
    GtkWidget* row = find_widget(page, "about-view-update");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(title(row), "View available update");
    EXPECT_EQ(subtitle(row), "Version 1.0.5");
    // Below the update check, above the release page.
    EXPECT_EQ(gtk_widget_get_prev_sibling(row), find_widget(page, "about-check-updates"));
    EXPECT_EQ(gtk_widget_get_next_sibling(row), find_widget(page, "about-release-page"));
    g_signal_emit_by_name(row, "activated");
    EXPECT_TRUE(iterate_until([] { return toplevel_named(updates::kDialogName) != nullptr; }));
}

}  // namespace
}  // namespace corvanta::testing
