#include "gui/widgets/message_model.hpp"

#include "core/model/health.hpp"

namespace corvanta::message {

namespace {
// A heading longer than this is a sentence, not a title: the text stays whole in the body.
constexpr std::size_t kMaxHeadingBytes = 60;
}  // namespace

std::string readable_message(std::string_view text) { return health::without_pbs_command_prefix(text); }

MessageParts message_parts(std::string_view text) {
    // A text of several lines is a list, one item a line ("Profile Home not imported: …" for each
    // profile of a file): a heading cut from its first line would word that item unlike the rest.
    if (text.find('\n') != std::string_view::npos) return {{}, std::string(text)};
    const auto colon = text.find(": ");
    if (colon == std::string_view::npos || colon == 0 || colon > kMaxHeadingBytes || colon + 2 >= text.size()) {
        return {{}, std::string(text)};
    }
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 2))};
}

}  // namespace corvanta::message
