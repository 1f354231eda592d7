// Start at login. Not built yet: the check only logs.
#pragma once

namespace corvanta::autostart {

void ensure_autostart_from_settings();

}  // namespace corvanta::autostart
