/*
 * Tables of expected texts pin how a stored year-month-day date is shown, and how it reappears
 * inside version headings. Each date case first sets or removes LANG in the sandbox and then
 * formats, so no row inherits the environment of the row before it. The title and heading checks
 * run inside a language scope kept alive while the texts are made.
 */
#include "gui/state/release_notes_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/language.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::release_notes {
namespace {

using i18n::UiLanguage;

class ReleaseNotesModelTest : public testing::SandboxTest {};

TEST_F(ReleaseNotesModelTest, DateFormatTable) {
    struct Case {
        const char* date;
        UiLanguage language;
        const char* lang;  // LANG; null: unset
        const char* shown;
    };
    // An explicit language wins over LANG: English with de_DE.UTF-8 still gives "June 03, 2026".
    // System goes by LANG, where "EN" counts as English despite its case, while "e" or no LANG at
    // all gives the dotted form.
    const std::vector<Case> cases{
        {"2026-06-16", UiLanguage::English, nullptr, "June 16, 2026"},
        {"2026-06-03", UiLanguage::English, "de_DE.UTF-8", "June 03, 2026"},
        {"2026-06-16", UiLanguage::German, "en_US.UTF-8", "16.06.2026"},
        {"2026-06-03", UiLanguage::French, nullptr, "03.06.2026"},
        {"2026-12-01", UiLanguage::Italian, nullptr, "01.12.2026"},
        {"2026-06-16", UiLanguage::System, "en_GB.UTF-8", "June 16, 2026"},
        {"2026-06-16", UiLanguage::System, "EN", "June 16, 2026"},
        {"2026-06-16", UiLanguage::System, "de_DE.UTF-8", "16.06.2026"},
        {"2026-06-16", UiLanguage::System, "e", "16.06.2026"},
        {"2026-06-16", UiLanguage::System, nullptr, "16.06.2026"},
        // Not a date: shown as stored.
        {"2026-02-30", UiLanguage::English, nullptr, "2026-02-30"},
        {"2026-13-01", UiLanguage::German, nullptr, "2026-13-01"},
        {"16.06.2026", UiLanguage::English, nullptr, "16.06.2026"},
        {"2026-06-16x", UiLanguage::German, nullptr, "2026-06-16x"},
        {"soon", UiLanguage::German, nullptr, "soon"},
        {"", UiLanguage::English, nullptr, ""},
    };
    for (const auto& c : cases) {
        if (c.lang != nullptr) {
            sandbox().env().set("LANG", c.lang);
        } else {
            sandbox().env().unset("LANG");
        }
        // Streaming a null char pointer is undefined, so an unset LANG is printed as a dash.
        EXPECT_EQ(format_release_date(c.date, c.language), c.shown) << c.date << " " << (c.lang ? c.lang : "-");
    }
}

TEST_F(ReleaseNotesModelTest, TitlesAndHeadings) {
    const VersionReleaseNotes v104{"1.0.4", "2026-06-16", {}};
    const VersionReleaseNotes v103{"1.0.3", "2026-06-12", {}};
    {
        // The braces end this scope before the German one below begins, so the two never overlap.
        testing::LanguageScope english(sandbox(), UiLanguage::English);
        EXPECT_EQ(dialog_title({v104, v103}), "What's new in Corvanta");
        EXPECT_EQ(dialog_title({v104}), "What's new in version 1.0.4");
        EXPECT_EQ(version_heading(v104, UiLanguage::English), "Version 1.0.4 (June 16, 2026)");
    }
    testing::LanguageScope german(sandbox(), UiLanguage::German);
    EXPECT_EQ(version_heading(v104, UiLanguage::German), "Version 1.0.4 (16.06.2026)");
}

}  // namespace
}  // namespace corvanta::release_notes
