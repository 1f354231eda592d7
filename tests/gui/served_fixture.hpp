// Widget tests whose profiles back up for real: the fake backup client serves the datastore
// "store1" on a loopback port (so the preflight finds the server) to the API token
// alice@pbs!nightly, and every toast the backup actions and their pages show is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/profile.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/support/listener.hpp"

namespace corvanta::testing {

class ServedGuiTest : public GuiTest {
protected:
    static constexpr const char* kSecret = "7c4e1b2a-9d3f-4a6e-8b5c-0f1e2d3c4b5a";

    void SetUp() override;
    // Lets a stalled backup go on, stops the status poll, waits for the overview's cycle, then
    // ends as every widget test does (GuiTest::TearDown) and closes the served port.
    void TearDown() override;

    // Stores a profile named `name` that backs up a small folder of its own to the served store
    // (backup id "pc1"); `adjust` may change the record before it is stored. Its id.
    std::int64_t add_profile(const std::string& name, const std::function<void(profile::NewProfile&)>& adjust = {});
    [[nodiscard]] int count_toasts(const std::string& title) const;

    std::vector<std::string> toasts;  // titles as written (unescaped), in order
    std::optional<Listener> server_;
    int profiles_ = 0;
};

}  // namespace corvanta::testing
