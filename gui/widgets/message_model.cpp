#include "gui/widgets/message_model.hpp"

namespace corvanta::message {

namespace {
constexpr std::string_view kInternalPrefix = "pbs command failed: ";
// A heading longer than this is a sentence, not a title: the text stays whole in the body.
constexpr std::size_t kMaxHeadingBytes = 60;
}  // namespace

std::string readable_message(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto at = text.find(kInternalPrefix);
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + kInternalPrefix.size());
    }
    return out;
}

MessageParts message_parts(std::string_view text) {
    const auto colon = text.find(": ");
    if (colon == std::string_view::npos || colon == 0 || colon > kMaxHeadingBytes || colon + 2 >= text.size()) {
        return {{}, std::string(text)};
    }
    return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 2))};
}

}  // namespace corvanta::message
