// The editor's message dialogs' text rule, without the toolkit.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::profiles::editor {

// The body of the error dialog for a message: the translated namespace hint when the message says
// the namespace holds invalid characters (the server's "parameter verification failed" naming
// 'ns', or "namespace contains invalid characters"), else the message unchanged.
[[nodiscard]] std::string error_dialog_body(std::string_view message);

}  // namespace corvanta::profiles::editor
