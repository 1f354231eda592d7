#pragma once
// Keeps GLib's dropped arrays of quark names reachable for the leak check, and nothing else.
//
// GLib keeps the name of each quark in one array, which it replaces by a copy 2048 entries longer
// whenever it is full; the old array is dropped on purpose, never freed, as other threads may still
// be reading names from it without a lock (gquark.c). Nothing points at a dropped array, so the
// leak check reports it as a direct leak from g_malloc() with no frame of GLib's caller (GLib is
// built without frame pointers), a report no suppression can tell from a leak of the program's
// own callbacks. A widget test program makes a new array every 2048 quarks (type, signal and
// property names, interned strings) and drops the one before.
//
// Each block allocated as GLib is about to grow the array, of the size the grown array has, is
// noted in this program's globals, which the leak check reads as roots. At exit, ahead of the leak
// check, a noted block stays only if it still holds the name of every quark it has room for, as
// GLib's arrays do: any other block of that size, allocated at that moment by chance, is let go and
// reported as before.
namespace corvanta::testing::quark_arrays {

// Starts noting GLib's quark arrays. Call it before GLib starts (a pre-initialiser of the program
// runs before any library's constructor). Without AddressSanitizer it does nothing, as does the
// function below.
void watch();

// Registers the check at exit that lets go of every noted block that is not a quark array. Call it
// from main(): exit handlers run in reverse order, and this one must run before the leak check,
// which the sanitizer registers while the program starts.
void check_at_exit();

namespace detail {
// Whether `block` is noted as one of GLib's arrays so far (the check at exit has the last word).
bool noted(const void* block);
}  // namespace detail

}  // namespace corvanta::testing::quark_arrays
