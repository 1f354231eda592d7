#include "gui/pages/updates.hpp"

namespace corvanta::updates {

void refresh_status_from_state() {}
void maybe_present_pending_update() {}

}  // namespace corvanta::updates
