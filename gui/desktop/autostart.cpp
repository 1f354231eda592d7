#include "gui/desktop/autostart.hpp"

#include "core/base/log.hpp"

namespace corvanta::autostart {

void ensure_autostart_from_settings() { log::debug("corvanta::autostart", "autostart check: not available in this build"); }

}  // namespace corvanta::autostart
