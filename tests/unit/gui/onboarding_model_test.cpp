// The first-run card's state.
#include <gtest/gtest.h>

#include "gui/overview/onboarding_model.hpp"

namespace corvanta {
namespace {

using namespace onboarding;

// The card shows only while there are no profiles and setup is not marked completed; either
// condition alone hides it. The number of keys has no say in this.
TEST(OnboardingModelTest, HiddenWhenCompletedOrAProfileExists) {
    struct Case {
        std::size_t profiles;
        bool completed;
        std::uint32_t keys;
        bool visible;
    };
    // The second case keeps the card visible with 2 keys, and the fourth hides it although no
    // profile exists.
    for (const auto& c : {Case{0, false, 0, true}, Case{0, false, 2, true}, Case{1, false, 0, false},
                          Case{0, true, 0, false}, Case{3, true, 1, false}}) {
        SCOPED_TRACE(testing::Message() << c.profiles << " " << c.completed << " " << c.keys);
        auto card = card_state(c.profiles, c.completed, c.keys);
        EXPECT_EQ(card.visible, c.visible);
        // A hidden card has no rows at all, so callers must not index into them without looking at
        // the size.
        EXPECT_EQ(card.rows.size(), c.visible ? 4u : 0u);
    }
}

// Pins the complete content and order of the card for a user who has nothing yet. Each row can be
// activated and has the dimmed style.
TEST(OnboardingModelTest, FourRowsWithoutKeys) {
    auto card = card_state(0, false, 0);
    EXPECT_EQ(card.title, "Set up your first backup");
    EXPECT_EQ(card.description,
              "Start with an encryption key, then connect your Proxmox Backup Server and create a backup profile.");
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(card.rows.size(), 4u);
    EXPECT_EQ(card.rows[0], (CardRow{RowAction::CreateKey, "Create encryption key",
                                     "Recommended first step — required to encrypt backups and restore them later.",
                                     "security-high-symbolic", "dim-label", true}));
    EXPECT_EQ(card.rows[1], (CardRow{RowAction::ConnectOwnServer, "Connect your own PBS",
                                     "Repository, token, backup paths, and encryption", "network-server-symbolic",
                                     "dim-label", true}));
    EXPECT_EQ(card.rows[2], (CardRow{RowAction::DiscoverCloud, "Discover PBS Cloud",
                                     "Compatible hosted Proxmox Backup Server offerings", "globe-symbolic", "dim-label",
                                     true}));
    EXPECT_EQ(card.rows[3], (CardRow{RowAction::ConfigureLater, "Configure later",
                                     "Hide this assistant until you add a profile", "view-more-symbolic", "dim-label",
                                     true}));
}

// Once keys exist, the first row turns into a finished step: the subtitle gives the count, the
// icon and style change, and it no longer reacts to a click. The row stays in place, so the total
// is still four.
TEST(OnboardingModelTest, KeyRowWithKeysIsDoneAndNotActivatable) {
    auto card = card_state(0, false, 2);
    ASSERT_EQ(card.rows.size(), 4u);
    EXPECT_EQ(card.rows[0].subtitle, "2 keys configured — you can add another key later in Encryption keys.");
    EXPECT_EQ(card.rows[0].icon, "object-select-symbolic");
    EXPECT_EQ(card.rows[0].css_class, "success");
    EXPECT_FALSE(card.rows[0].activatable);
}

}  // namespace
}  // namespace corvanta
