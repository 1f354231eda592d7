// The info callout the profile pages and the overview share: an icon, a title and a body in a box
// with the CSS class corvanta-partner-info.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace corvanta::profiles {

// A horizontal box of the icon (22 px, top-aligned) and a column of the title and the body.
[[nodiscard]] GtkWidget* build_callout_header(const char* icon_name, const std::string& title, const std::string& body);

// Installs the callouts' style sheet on the default display the first time it runs.
void ensure_partner_info_styles();

// A vertical box (class corvanta-partner-info, and `extra_class` when given; margins top and
// bottom 4) holding a header of the icon, the title and the body. Installs its style sheet once.
[[nodiscard]] GtkWidget* build_info_callout_with_icon(const char* icon_name, const std::optional<std::string>& extra_class,
                                                      const std::string& title, const std::string& body);

}  // namespace corvanta::profiles
