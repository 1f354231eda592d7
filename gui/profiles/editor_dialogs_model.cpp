/*
 * Swaps an error text that refuses the namespace for a readable hint.
 */
#include "gui/profiles/editor_dialogs_model.hpp"

#include "core/base/text.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::editor {

std::string error_dialog_body(std::string_view message) {
    // The first case needs both fragments, since "parameter verification failed" without 'ns' may
    // be about another parameter and must reach the user unchanged.
    const bool namespace_refused =
        (text::contains(message, "parameter verification failed") && text::contains(message, "'ns'")) ||
        text::contains(message, "namespace contains invalid characters");
    if (!namespace_refused) return std::string(message);
    return i18n::tr_fmt(
        "Namespace contains invalid characters. Allowed: letters (A-Z/a-z), digits, '-' and '/'. Please remove "
        "'\\' and spaces.");
}

}  // namespace corvanta::profiles::editor
