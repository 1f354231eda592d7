// The update prompts and the About page's update status. Not built yet: these do nothing.
#pragma once

namespace corvanta::updates {

void refresh_status_from_state();
void maybe_present_pending_update();
// The overview's update hint: when the update state holds an available release newer than the
// program, asks whether to update now. "Update" shows the toast "Downloading update…" (the download
// and installation are not part of this build yet); any other answer dismisses the release.
void present_pending_update_if_any();

}  // namespace corvanta::updates
