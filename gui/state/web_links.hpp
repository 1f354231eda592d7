// Web pages the program opens from more than one place.
#pragma once

namespace corvanta::web_links {

// The partner's page that "Discover PBS Cloud" opens (the first-run card and the Profiles page).
inline constexpr const char* kPartnerUrl = "https://www.proxmox.com/en/services/partners";

}  // namespace corvanta::web_links
