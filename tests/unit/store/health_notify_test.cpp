/*
 * Saves a map of profile ids to health levels in a sandbox and reads it back, then hands the
 * loader damaged JSON and a FIFO, which have to come back as an empty map. The steps share one
 * path and run in order, so each stage replaces what the one before it left there.
 */
#include "core/store/health_notify.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace corvanta::health_notify {
namespace {

class HealthNotifyTest : public testing::SandboxTest {};

TEST_F(HealthNotifyTest, RoundTripAndUnreadableState) {
    EXPECT_TRUE(load_health_notify_state().by_profile.empty());
    HealthNotifyState state;
    state.by_profile = {{"3", "warning"}, {"12", "critical"}};
    ASSERT_TRUE(save_health_notify_state(state));
    EXPECT_EQ(load_health_notify_state(), state);
    // The keys are text and sort as text, so "12" is written before "3" although "3" was listed
    // first.
    EXPECT_EQ(testing::read_file(state_path()),
              "{\n  \"by_profile\": {\n    \"12\": \"critical\",\n    \"3\": \"warning\"\n  }\n}");
    // Any unreadable state loads as the empty state.
    for (const char* text : {R"({"by_profile":{"3":2}})", R"({"by_profile":{"3":"warning","3":"critical"}})",
                             R"({"by_profile":{"3":"warning"},"by_profile":{}})", "{"}) {
        testing::Sandbox::write_file(state_path(), text);
        EXPECT_TRUE(load_health_notify_state().by_profile.empty()) << text;
    }

    // Something that is not a regular file reads as empty at once instead of blocking.
    std::filesystem::remove(state_path());
    testing::make_fifo(state_path());
    // Starts with an entry so that the last check fails if the load never assigned its result.
    HealthNotifyState read{{{"1", "x"}}};
    EXPECT_TRUE(testing::finishes_within(
        std::chrono::seconds(20), [&] { read = load_health_notify_state(); }, state_path()));
    EXPECT_TRUE(read.by_profile.empty());
}

}  // namespace
}  // namespace corvanta::health_notify
