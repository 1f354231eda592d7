/*
 * Decides from three plain values whether the first-run card is shown and what its rows say. The
 * result is a value without widgets, so two states can be compared directly.
 */
#include "gui/overview/onboarding_model.hpp"

#include "gui/desktop/icon_names.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::onboarding {

using icons::Icon;

using i18n::tr_fmt;

CardState card_state(std::size_t profile_count, bool completed, std::uint32_t key_count) {
    CardState card;
    // Either condition alone hides the card: one profile with completed == false still returns the
    // default state, with no texts or rows.
    if (completed || profile_count > 0) return card;
    card.visible = true;
    card.title = tr_fmt("Set up your first backup");
    card.description = tr_fmt(
        "Start with an encryption key, then connect your Proxmox Backup Server and create a backup profile.");

    // The three empty fields are subtitle, icon and CSS class, which the branches below fill in.
    // The row can be activated only while there is no key.
    CardRow key{RowAction::CreateKey, tr_fmt("Create encryption key"), {}, {}, {}, key_count == 0};
    if (key_count == 0) {
        key.subtitle = tr_fmt("Recommended first step — required to encrypt backups and restore them later.");
        key.icon = icons::name(Icon::KeyMissing);
        key.css_class = "dim-label";
    } else {
        // key_count picks the plural form and also fills {count}: 1 gives "1 key configured", 2
        // gives "2 keys configured".
        key.subtitle = i18n::tr_n("{count} key configured — you can add another key later in Encryption keys.",
                                  "{count} keys configured — you can add another key later in Encryption keys.",
                                  key_count, {{"count", std::to_string(key_count)}});
        key.icon = icons::name(Icon::KeyConfigured);
        key.css_class = "success";
    }
    // The order of these calls is the order of the rows on screen.
    card.rows.push_back(std::move(key));
    card.rows.push_back({RowAction::ConnectOwnServer, tr_fmt("Connect your own PBS"),
                         tr_fmt("Repository, token, backup paths, and encryption"), icons::name(Icon::OwnServer),
                         "dim-label", true});
    card.rows.push_back({RowAction::DiscoverCloud, tr_fmt("Discover PBS Cloud"),
                         tr_fmt("Compatible hosted Proxmox Backup Server offerings"), icons::name(Icon::Web),
                         "dim-label", true});
    card.rows.push_back({RowAction::ConfigureLater, tr_fmt("Configure later"),
                         tr_fmt("Hide this assistant until you add a profile"), icons::name(Icon::More), "dim-label",
                         true});
    return card;
}

}  // namespace corvanta::onboarding
