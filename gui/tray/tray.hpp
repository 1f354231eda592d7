// The tray icon. Not built yet: spawn() only logs.
#pragma once

namespace corvanta::tray {

void spawn();

}  // namespace corvanta::tray
