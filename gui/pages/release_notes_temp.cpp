// Stands in for the release-notes dialog until it is merged: showing the notes does nothing yet.
#include "gui/pages/release_notes.hpp"

namespace corvanta::release_notes {

void present_installed_version_notes(GtkWindow*) {}

}  // namespace corvanta::release_notes
