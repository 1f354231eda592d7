// The notify-send stand-in (tests/fakes/bin/notify-send) pointed at a log in the sandbox: every
// notification sent from then on is one line {"argv": [...]}, its arguments as JSON strings.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace corvanta::testing {

class NotifyLog {
public:
    // Points the stand-in at "notify.jsonl" in the sandbox's root and takes back any scripted exit
    // status or output, so it logs and answers as a notification daemon does.
    explicit NotifyLog(Sandbox& sandbox);

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The notifications so far, one line each, oldest first.
    [[nodiscard]] std::vector<std::string> lines() const;

private:
    std::filesystem::path path_;
};

}  // namespace corvanta::testing
