// The first-run card at the top of the overview: four steps until the user creates a profile or
// dismisses the assistant. Its decisions are in onboarding_model; the completion is stored by the
// service (CompleteOnboarding). The card is rebuilt inside its slot at every overview update.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>

namespace corvanta::onboarding {

// The hidden slot "dashboard-onboarding" (vertical box, spacing 12).
[[nodiscard]] GtkWidget* build_placeholder();
// Hides and empties, or rebuilds and shows, the card in `page`'s slot.
void update_dashboard(GtkWidget* page, GtkWindow* main_window, std::size_t profile_count, bool completed,
                      std::uint32_t key_count);
// Asks the service to store the completion, then refreshes the overview whatever the outcome.
void mark_completed();
// Opens the profile editor for a new profile on `parent`.
void open_new_profile(GtkWindow* parent);

}  // namespace corvanta::onboarding
