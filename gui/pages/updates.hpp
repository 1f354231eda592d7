// The update prompts and the About page's update status. Not built yet: these do nothing.
#pragma once

namespace corvanta::updates {

void refresh_status_from_state();
void maybe_present_pending_update();

}  // namespace corvanta::updates
