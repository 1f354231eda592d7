/*
 * Pins which reported versions count as older than 1.0.4: lower releases and its own release
 * candidate do, while an equal version, even with a trailing newline, a newer one, and empty or
 * unparsable text do not.
 */
#include "gui/link/daemon_lifecycle.hpp"

#include <gtest/gtest.h>

namespace corvanta::daemon_lifecycle {
namespace {

TEST(DaemonLifecycle, OutdatedRule) {
    struct Case {
        const char* reported;
        bool outdated;
    };
    const Case cases[] = {
        {"1.0.3", true},  {"0.9.9", true},    {"1.0.4-rc.1", true}, {"1.0.4", false},   {"1.0.5", false},
        {"2.0.0", false}, {"1.0.4\n", false}, {"", false},          {"garbage", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(version_is_outdated(c.reported, "1.0.4"), c.outdated);
    }
}

}  // namespace
}  // namespace corvanta::daemon_lifecycle
