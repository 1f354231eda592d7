#include "gui/tray/tray.hpp"

#include "core/base/log.hpp"

namespace corvanta::tray {

void spawn() { log::info("corvanta::tray", "tray: not available in this build"); }

}  // namespace corvanta::tray
