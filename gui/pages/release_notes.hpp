// The release notes of the installed version, shown on demand (the About page's "What's new").
#pragma once

#include <gtk/gtk.h>

namespace corvanta::release_notes {

// Shows the notes of the installed version in a dialog on `parent`.
void present_installed_version_notes(GtkWindow* parent);

}  // namespace corvanta::release_notes
