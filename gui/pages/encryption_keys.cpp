#include "gui/pages/encryption_keys.hpp"

#include <string>

#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::encryption_keys {

void show_create_dialog(GtkWindow*, AdwToastOverlay* overlay) {
    const std::string text = util::escape_pango_markup(i18n::tr_fmt("Creating encryption keys is not part of this build yet."));
    adw_toast_overlay_add_toast(overlay, adw_toast_new(text.c_str()));
}

}  // namespace corvanta::encryption_keys
