#include "core/store/update_state.hpp"

#include <gtest/gtest.h>

#include "core/base/files.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::updates {
namespace {

using testing::Sandbox;

class UpdateStateTest : public testing::SandboxTest {
protected:
    std::string file_text() {
        auto t = files::read_text(update_state_path());
        EXPECT_TRUE(t) << t.error().display();
        return t ? *t : std::string();
    }
};

UpdateAvailability sample() {
    return UpdateAvailability{"1.0.5", "v1.0.5", "https://dl/corvanta-1.0.5-amd64.deb", "corvanta-1.0.5-amd64.deb",
                              std::nullopt, "https://code/releases/tag/v1.0.5", std::nullopt};
}

TEST_F(UpdateStateTest, WritesTheExactFormat) {
    ASSERT_TRUE(save_update_state(UpdateState{}));
    EXPECT_EQ(file_text(), "{}");

    UpdateState state;
    state.last_check_at = time::Timestamp{1'741'942'800, 0};
    ASSERT_TRUE(save_update_state(state));
    EXPECT_EQ(file_text(), "{\n  \"last_check_at\": \"2025-03-14T09:00:00Z\"\n}");

    state.last_check_at = time::Timestamp{1'741'942'800, 120'000'000};
    state.last_error = "network error: down";
    state.available = sample();
    state.dismissed_tag = "v1.0.5";
    ASSERT_TRUE(save_update_state(state));
    EXPECT_EQ(file_text(), R"({
  "last_check_at": "2025-03-14T09:00:00.120Z",
  "last_error": "network error: down",
  "available": {
    "version": "1.0.5",
    "tag": "v1.0.5",
    "download_url": "https://dl/corvanta-1.0.5-amd64.deb",
    "package_filename": "corvanta-1.0.5-amd64.deb",
    "sha256": null,
    "release_url": "https://code/releases/tag/v1.0.5",
    "notes": null
  },
  "dismissed_tag": "v1.0.5"
})");
    EXPECT_EQ(load_update_state(), state);
}

TEST_F(UpdateStateTest, ReadsLeniently) {
    EXPECT_EQ(load_update_state(), UpdateState{}) << "no file";
    Sandbox::write_file(update_state_path(), R"({"dismissed_tag":"v2","extra":[1,2],
      "available":{"release_url":"r","tag":"v2","version":"2.0.0","download_url":"","package_filename":"p"},
      "last_check_at":"2025-03-14T10:00:00+01:00"})");
    UpdateState expected;
    expected.last_check_at = time::Timestamp{1'741'942'800, 0};
    expected.available = UpdateAvailability{"2.0.0", "v2", "", "p", std::nullopt, "r", std::nullopt};
    expected.dismissed_tag = "v2";
    EXPECT_EQ(load_update_state(), expected);

    const char* unreadable[] = {
        R"({"available":{"tag":"v2","version":"2.0.0","download_url":"","package_filename":"p"}})",  // no release_url
        R"({"last_check_at":"yesterday"})",
        R"({"dismissed_tag":"a","dismissed_tag":"b"})",
        "{\"dismissed_tag\":\"\xff\"}",
        "{",
        "",
    };
    for (const char* text : unreadable) {
        SCOPED_TRACE(text);
        Sandbox::write_file(update_state_path(), text);
        EXPECT_EQ(load_update_state(), UpdateState{});
    }
}

TEST_F(UpdateStateTest, DismissKeepsTheAvailableUpdate) {
    dismiss_available_update();
    EXPECT_EQ(file_text(), "{}") << "nothing to dismiss: the loaded state is written";

    UpdateState state;
    state.available = sample();
    ASSERT_TRUE(save_update_state(state));
    dismiss_available_update();
    const UpdateState after = load_update_state();
    EXPECT_EQ(after.dismissed_tag, "v1.0.5");
    EXPECT_EQ(after.available, sample());
}

}  // namespace
}  // namespace corvanta::updates
