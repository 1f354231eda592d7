#include "tests/support/notify_log.hpp"

namespace corvanta::testing {

NotifyLog::NotifyLog(Sandbox& sandbox) : path_(sandbox.root() / "notify.jsonl") {
    sandbox.env().set("CORVANTA_FAKE_NOTIFY_LOG", path_.string());
    sandbox.env().unset("CORVANTA_FAKE_NOTIFY_EXIT");
    sandbox.env().unset("CORVANTA_FAKE_NOTIFY_STDOUT");
}

std::vector<std::string> NotifyLog::lines() const { return lines_of(read_file(path_)); }

}  // namespace corvanta::testing
