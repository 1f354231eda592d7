/*
 * Ties the mount buttons of the archive rows to mount_ui and keeps the state's active_mounts and
 * mounts_pending up to date. A click is judged against the mounts already known, and an archive
 * that is not mounted gets a pending mark, a redraw and the mount dialog. When that flow ends, the
 * mark is erased and the mounts are fetched again, and the answer redraws the rows.
 */
#include "gui/restore/archive_mounts.hpp"

#include <utility>
#include <vector>

#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/state/mount_ui.hpp"

namespace corvanta::restore {

ArchiveMountState archive_mount_state(const PageState& state, std::string_view archive) {
    if (!state.profile_id || !state.selected_snapshot) return ArchiveMountState::NotMounted;
    return mount_ui::mount_state_for_archive(state.active_mounts, *state.profile_id, *state.selected_snapshot, archive,
                                             state.mounts_pending);
}

void archive_mount_clicked(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state,
                           const browser::ArchiveBrowseItem& item, std::function<void()> redraw) {
    const auto click =
        mount_ui::mount_click(state->active_mounts, state->profile_id, state->selected_snapshot, item.archive);
    switch (click.kind) {
        case mount_ui::MountClick::Kind::Nothing: return;
        case mount_ui::MountClick::Kind::Open: mount_ui::open_path_in_file_manager(click.mount_point); return;
        case mount_ui::MountClick::Kind::Mount: break;
    }
    GtkRoot* root = gtk_widget_get_root(page);
    GtkWindow* parent = (root != nullptr && GTK_IS_WINDOW(root)) ? GTK_WINDOW(root) : nullptr;
    // The mark comes before the redraw, because archive_mount_state reads mounts_pending when the
    // row is drawn.
    state->mounts_pending.insert(click.session_id);
    redraw();
    // Called once however the flow ends (declined, no FUSE, answered), so the row never stays at
    // "Mounting…".
    mount_ui::confirm_and_mount_archive(
        parent, overlay, *state->profile_id, *state->selected_snapshot, item,
        {encryption_key_id_for_snapshot(*state), snapshot_fingerprint_for_request(*state)},
        [state, redraw = std::move(redraw), id = click.session_id] {
            state->mounts_pending.erase(id);
            refresh_active_mounts(state, redraw);
        });
}

void refresh_active_mounts(const StatePtr& state, std::function<void()> redraw) {
    using Mounts = std::vector<pbs_mount::ActiveMount>;
    dbus_runtime::spawn<Mounts>(
        []() -> dbus_client::Result<Mounts> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            return dbus_client::list_active_mounts(*proxy);
        },
        [state, redraw = std::move(redraw)](dbus_client::Result<Mounts> mounts) {
            // The redraw below runs after an error too: the pending mark is already erased, and
            // the row still shows it until it is drawn again.
            if (mounts) state->active_mounts = std::move(*mounts);
            redraw();
        });
}

}  // namespace corvanta::restore
