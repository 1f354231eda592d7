// The tests' own environment changes, which run while threads of earlier tests still read it.
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace corvanta::testing {
namespace {

bool holds(char** array, std::string_view entry) {
    for (char** e = array; *e != nullptr; ++e) {
        if (entry == *e) return true;
    }
    return false;
}

// A thread that began reading the environment before a change goes on reading the array it began
// with: that array and its entries must stay as they were, whatever the change adds or removes.
TEST(EnvGuardTest, AnArrayBeingReadSurvivesEveryChange) {
    // setenv() of a new name leaves the environment in an array the C library owns and frees on
    // its next addition.
    ::setenv("CORVANTA_ENV_TEST_OLD", "kept", 1);
    char** const held = environ;
    {
        EnvGuard guard;
        guard.set("CORVANTA_ENV_TEST_NEW", "added");
        guard.set("CORVANTA_ENV_TEST_OLD", "replaced");
        guard.unset("HOME");
        EXPECT_STREQ(std::getenv("CORVANTA_ENV_TEST_NEW"), "added");
        EXPECT_STREQ(std::getenv("CORVANTA_ENV_TEST_OLD"), "replaced");
        EXPECT_EQ(std::getenv("HOME"), nullptr);
        EXPECT_TRUE(holds(held, "CORVANTA_ENV_TEST_OLD=kept"));
    }
    EXPECT_EQ(std::getenv("CORVANTA_ENV_TEST_NEW"), nullptr);
    EXPECT_STREQ(std::getenv("CORVANTA_ENV_TEST_OLD"), "kept");
    EXPECT_NE(std::getenv("HOME"), nullptr);
    EXPECT_TRUE(holds(held, "CORVANTA_ENV_TEST_OLD=kept"));
    // The C library's own calls go on working on the array the guard left.
    ::unsetenv("CORVANTA_ENV_TEST_OLD");
    EXPECT_EQ(std::getenv("CORVANTA_ENV_TEST_OLD"), nullptr);
    EXPECT_TRUE(holds(held, "CORVANTA_ENV_TEST_OLD=kept"));
}

}  // namespace
}  // namespace corvanta::testing
