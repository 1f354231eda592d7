// The first-run card's decisions, without the toolkit: whether it is shown, and the texts, icons
// and activatability of its four rows for the numbers of the last dashboard fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gui/state/web_links.hpp"

namespace corvanta::onboarding {

// The partner's page that "Discover PBS Cloud" opens.
inline constexpr const char* kPartnerUrl = web_links::kPartnerUrl;

// What a row does when activated.
enum class RowAction { CreateKey, ConnectOwnServer, DiscoverCloud, ConfigureLater };

struct CardRow {
    RowAction action;
    std::string title;
    std::string subtitle;
    std::string icon;
    std::string css_class;  // of the prefix icon
    bool activatable = true;
    friend bool operator==(const CardRow&, const CardRow&) = default;
};

struct CardState {
    bool visible = false;
    std::string title;        // of the group
    std::string description;  // of the group
    std::vector<CardRow> rows;  // empty when hidden
    friend bool operator==(const CardState&, const CardState&) = default;
};

// The card for `profile_count` profiles, the stored completion and `key_count` keys: hidden once
// completed or once any profile exists; otherwise the four rows, in their order.
[[nodiscard]] CardState card_state(std::size_t profile_count, bool completed, std::uint32_t key_count);

}  // namespace corvanta::onboarding
