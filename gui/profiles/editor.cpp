#include "gui/profiles/editor.hpp"

#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::editor {

void present(GtkWindow*, const std::optional<profile::BackupProfile>&, std::function<void()>) {
    util::show_toast(i18n::tr_fmt("The profile editor is not part of this build yet."));
}

}  // namespace corvanta::profiles::editor
