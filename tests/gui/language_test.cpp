// The language setting through the real window: with the settings file saying German, French or
// Italian, the program's start-up application of the settings gives the window its texts in that
// language, read back from the window's header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/store/app_settings.hpp"
#include "gui/app/shell.hpp"
#include "gui/app/window.hpp"
#include "gui/pages/settings_apply.hpp"
#include "i18n/i18n.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

class LanguageWindowTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // This build's own catalogues, as an installed program finds its.
        sandbox().env().set("CORVANTA_LOCALE_DIR", CORVANTA_TEST_BUILD_LOCALE_DIR);
    }
    void TearDown() override {
        GuiTest::TearDown();
        // Back to the suite's English for the tests that follow.
        ::setenv("LANGUAGE", "en", 1);
        i18n::rebind_textdomain();
    }
    std::string title() const { return adw_window_title_get_title(window::WINDOW_TITLE.get()); }
};

TEST_F(LanguageWindowTest, TheOverviewSpeaksTheLanguageOfTheSettings) {
    struct Case {
        i18n::UiLanguage language;
        std::string title;
    };
    const std::vector<Case> cases = {
        {i18n::UiLanguage::German, "Übersicht"},
        {i18n::UiLanguage::French, "Vue d’ensemble"},
        {i18n::UiLanguage::Italian, "Panoramica"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(*i18n::language_code(c.language)));
        auto saved = app_settings::update_app_settings(
            [&](app_settings::AppSettings& s) { s.appearance.language = c.language; });
        ASSERT_TRUE(saved.has_value());
        settings_apply::apply_loaded();
        present();
        EXPECT_EQ(title(), c.title);
        window::hide_main_window();
    }
}

}  // namespace
}  // namespace corvanta::testing
