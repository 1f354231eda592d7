// The error dialog's namespace hint: which messages it replaces.
#include "gui/profiles/editor_dialogs_model.hpp"

#include <gtest/gtest.h>

namespace corvanta::profiles::editor {
namespace {

// Two patterns trigger the hint: the quoted 'ns' together with the verification failure, in either
// order, or the lowercase namespace sentence anywhere in the message. Half of the first pattern is
// not enough, which the 'store' and "not a directory" rows pin down.
TEST(ErrorDialogBody, NamespaceRefusalsBecomeTheHint) {
    const std::string hint =
        "Namespace contains invalid characters. Allowed: letters (A-Z/a-z), digits, '-' and '/'. Please remove "
        "'\\' and spaces.";
    struct Case {
        const char* message;
        bool hinted;
    };
    const Case cases[] = {
        {"Error: parameter verification failed - 'ns': value does not match the regex pattern", true},
        {"'ns' ... parameter verification failed", true},
        {"backup failed: namespace contains invalid characters", true},
        {"parameter verification failed - 'store': unknown datastore", false},
        {"'ns' is not a directory", false},
        {"Namespace contains invalid characters", false},  // case-sensitive, as the server writes it
        {"connection refused", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A message that is not replaced must come back unchanged, down to the empty one, so the
        // message itself is the expected body.
        EXPECT_EQ(error_dialog_body(c.message), c.hinted ? hint : std::string(c.message));
    }
}

}  // namespace
}  // namespace corvanta::profiles::editor
