// Snapshot mounts on the desktop side: the confirmation before an archive is mounted, the mount
// request and its answer, the disconnect confirmation and request, opening a mounted folder in
// the file manager, loading the service's list of live mounts, and the overview's "Mounted
// backups" group with one row per live mount.
//
// Mounts live in the service; nothing here keeps mount state. The Restore page keeps its own copy
// of the live mounts and the ids of the mounts it started (see mount_ui_model.hpp for the rules it
// draws its archive rows' mount buttons by).
//
// Everything runs on the GTK thread; each service call goes through the call runner. Toasts are
// escaped (libadwaita 1.2 reads toast titles as markup; service errors and paths are outside
// texts). A completion handed to a flow is called exactly once when that flow ends, before its
// outcome is shown:
// - mount: on the answer to the request, and also when no request is sent (the confirmation is
//   cancelled or closed, or FUSE cannot be used here), so a row marked as mounting never stays so;
// - disconnect: on the answer to the request; a cancelled confirmation sends nothing and calls
//   nothing.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/pbs_mount.hpp"
#include "gui/state/archive_item.hpp"
#include "gui/state/mount_ui_model.hpp"

namespace corvanta::mount_ui {

using Completion = std::function<void()>;

// Checks that FUSE can be used here (else the toast "FUSE is not available on this system…"),
// asks on `parent` whether to mount the item's archive of the snapshot read-only, and on "Mount"
// starts the mount (start_mount). Without a parent window nothing is asked or sent.
void confirm_and_mount_archive(GtkWindow* parent, AdwToastOverlay* overlay, std::int64_t profile_id,
                               const std::string& snapshot, const browser::ArchiveBrowseItem& item, MountKey key,
                               Completion done);

// Sends MountSnapshot for the item's archive (its label as the source label) and shows the answer
// on `overlay`; a new mount refreshes the overview.
void start_mount(AdwToastOverlay* overlay, std::int64_t profile_id, const std::string& snapshot,
                 const browser::ArchiveBrowseItem& item, const MountKey& key, Completion done);

// Asks on `parent` whether to disconnect the mount, and on "Disconnect" sends UnmountSnapshot with
// its id and shows the answer on `overlay`; a disconnected mount refreshes the overview.
void confirm_unmount(GtkWindow* parent, AdwToastOverlay* overlay, const pbs_mount::ActiveMount& mount, Completion done);

// Starts "xdg-open PATH" (the path as its one argument, no shell, no input or output), neither
// waited for nor checked. An empty path does nothing; a path that is not absolute is refused with a
// warning in the log.
void open_path_in_file_manager(std::string_view path);

// Loads ListActiveMounts; `done` gets the list, or none when the call failed.
void fetch_active_mounts(std::function<void(std::optional<std::vector<pbs_mount::ActiveMount>>)> done);

// Empties `box`; hides it when there are no mounts, otherwise fills it with the "Mounted backups"
// group (a row per mount, in the order given: activating it opens the folder, its "Disconnect…"
// button asks to disconnect) and shows it. A disconnect refreshes the overview.
void apply_dashboard_mount_banners(GtkBox* box, const std::vector<pbs_mount::ActiveMount>& mounts,
                                   GtkWindow* main_window);

}  // namespace corvanta::mount_ui
