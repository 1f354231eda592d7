#include "gui/restore/archive_mounts.hpp"

#include <utility>
#include <vector>

#include "glib/glib_ptr.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/restore/browser.hpp"

namespace corvanta::restore {

ArchiveMountState archive_mount_state(const PageState& state, std::string_view archive) {
    // Mounting is not part of this page yet: every archive reads as not mounted.
    (void)state;
    (void)archive;
    return ArchiveMountState::NotMounted;
}

void archive_mount_clicked(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                           const browser::ArchiveBrowseItem& item) {
    // Mounting is not part of this page yet.
    (void)page;
    (void)overlay;
    (void)state;
    (void)item;
}

void refresh_active_mounts(const StatePtr& state, GtkWidget* page) {
    using Mounts = std::vector<pbs_mount::ActiveMount>;
    auto held = glib::share(page);
    dbus_runtime::spawn<Mounts>(
        []() -> dbus_client::Result<Mounts> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            return dbus_client::list_active_mounts(*proxy);
        },
        [state, held](dbus_client::Result<Mounts> mounts) {
            if (mounts) state->active_mounts = std::move(*mounts);
            repopulate_file_list_from_state(held.get(), state, search_text(held.get()));
        });
}

}  // namespace corvanta::restore
