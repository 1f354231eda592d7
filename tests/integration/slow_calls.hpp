// Slow calls for tests of the service's limits: a host tool that answers only once the test lets
// it (the calls go out through on_own_connection of the bus fixture).
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>

#include "tests/integration/bus_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::testing {

// Creates the release file of a slow host tool when the test ends, however it ends: declared after
// the futures of the slow calls, it runs before they wait, so none waits for a call's time-out,
// and no tool a dropped call left behind outlives the test.
struct ReleaseAtEnd {
    std::filesystem::path file;
    ~ReleaseAtEnd() {
        try {
            Sandbox::write_file(file, "");
        } catch (...) {}
    }
};

// Makes HostCliAvailable slow: the host tool notes each start in a file, then answers only once the
// test creates the release file. Returns the file of starts.
inline std::filesystem::path install_slow_host_tool(Sandbox& sandbox, const std::filesystem::path& release) {
    const auto started = sandbox.root() / "tool-starts";
    sandbox.add_script("corvanta-cli", "#!/bin/sh\necho started >> '" + started.string() + "'\nwhile [ ! -e '" +
                                           release.string() + "' ] && [ -d '" + sandbox.root().string() +
                                           "' ]; do sleep 0.02; done\nexit 0\n");
    return started;
}

inline std::size_t lines_in(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) return 0;
    const std::string text = read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace corvanta::testing
