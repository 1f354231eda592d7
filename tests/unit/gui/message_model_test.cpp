/*
 * Checks two text steps for messages shown to the user. One removes an internal command prefix
 * wherever it occurs, even repeated, and keeps the rest. The other splits a single-line message
 * into a heading and a body.
 */
#include "gui/widgets/message_model.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::message {
namespace {

TEST(MessageModel, InternalPrefixesNeverReachAUser) {
    // The prefix goes from the middle as well, so an outer "Import failed: " survives, while other
    // texts containing "failed:" stay as they are.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"pbs command failed: encryption password is incorrect", "encryption password is incorrect"},
        {"Import failed: pbs command failed: key file not found: /x", "Import failed: key file not found: /x"},
        {"pbs command failed: pbs command failed: twice", "twice"},
        {"Restore to /a failed: no space", "Restore to /a failed: no space"},
        {"", ""},
    };
    for (const auto& [text, readable] : cases) EXPECT_EQ(readable_message(text), readable) << text;
}

TEST(MessageModel, ALongMessageSplitsIntoHeadingAndBody) {
    // A stretch of 70 characters is too long for a heading, so that message stays whole in the
    // body.
    const std::string sentence(70, 'x');
    // The first ": " divides the text, provided both sides are non-empty; later ones stay in the
    // body.
    const std::vector<std::pair<std::string, MessageParts>> cases{
        {"Could not delete: the key is in use", {"Could not delete", "the key is in use"}},
        {"No colon here", {"", "No colon here"}},
        {"Ends with: ", {"", "Ends with: "}},
        {": starts with one", {"", ": starts with one"}},
        {sentence + ": rest", {"", sentence + ": rest"}},
        {"Import failed: Invalid: nested", {"Import failed", "Invalid: nested"}},
        // A list, one item a line: every line stays as written, none cut into a heading.
        {"Profile Home not imported: no\nProfile Work not imported: no",
         {"", "Profile Home not imported: no\nProfile Work not imported: no"}},
        {"Profile Home not imported: no\nUpdated profile Work.",
         {"", "Profile Home not imported: no\nUpdated profile Work."}},
    };
    for (const auto& [text, parts] : cases) EXPECT_EQ(message_parts(text), parts) << text;
}

}  // namespace
}  // namespace corvanta::message
