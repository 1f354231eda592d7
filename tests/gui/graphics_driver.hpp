#pragma once
// Keeps the graphics stack's shared objects mapped until the process ends, for the leak check.
//
// Mesa's DRI driver keeps what it allocates at load (its processor topology among others) in its
// own globals, and GDK's EGL probe or the EGL tear-down at exit unloads it again. Once its globals
// are unmapped the leak check sees those blocks as lost and can no longer name the module that
// allocated them ("<unknown module>"), so no suppression matches. Pinned objects stay mapped: their
// globals are scanned and anything they still leak is reported under their name, which the
// suite's suppressions list. The program's own code gains nothing from this: its leaks are
// reported as before.
namespace corvanta::testing::graphics_driver {

// Before the toolkit starts: loads every DRI driver of the folders Mesa's loader reads
// (LIBGL_DRIVERS_PATH, else the "dri" folder beside the toolkit's library) so that no dlclose()
// unmaps it.
void pin_drivers();

// Pins every shared object loaded now, and registers the same for the moment the process exits,
// ahead of the exit handlers registered before (the graphics stack's own tear-down among them).
void pin_loaded_objects();

}  // namespace corvanta::testing::graphics_driver
