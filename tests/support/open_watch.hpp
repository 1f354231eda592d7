// Sees every file of one folder that any process opens or reads while the watch lives (inotify),
// so a test can tell that code left those files alone, not only that its answer looks right.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace corvanta::testing {

class OpenWatch {
public:
    // Watches `folder` (which must exist) from now on; fails the test when it cannot.
    explicit OpenWatch(const std::filesystem::path& folder);
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    ~OpenWatch();

    // The names of the files in the folder opened or read since the watch began (the folder's own
    // listing is not counted).
    [[nodiscard]] std::set<std::string> touched();

private:
    int fd_ = -1;
    std::set<std::string> seen_;
};

}  // namespace corvanta::testing
