// The report a failed start-up writes on standard error: the context, then the chain of causes.
#pragma once

#include <string>
#include <vector>

namespace corvanta::daemon {

// "Error: {context}" followed, when there are causes, by a blank line, "Caused by:" and one line
// per cause indented by four spaces (numbered "0: ", "1: " ... when there is more than one).
std::string format_error_report(const std::string& context, const std::vector<std::string>& causes);

}  // namespace corvanta::daemon
