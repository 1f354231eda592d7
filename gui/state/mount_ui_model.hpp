// The mount flow's decisions, free of the toolkit: an archive's mount state, what its mount button
// shows and what a click on it does, the mount request, the confirmation texts, the banner row's
// title, what a mount or disconnect answer shows, and which folders may be handed to the file
// manager.
//
// Texts go through tr_fmt, with the outside values (backup paths, snapshot names, mount points)
// filled in one pass, so a value that happens to hold "{mount}" or "{path}" is shown as it is. The
// results are plain text: whatever shows them must not parse markup.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/pbs_mount.hpp"
#include "gui/desktop/icon_names.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/state/archive_item.hpp"

namespace corvanta::mount_ui {

enum class MountState {
    NotMounted,
    Mounting,  // a mount started from the page has not been answered yet
    Mounted,
};

// Mounting when `pending` holds the archive's session id, else mounted when an active mount has
// that id, else not mounted.
[[nodiscard]] MountState mount_state_for_archive(const std::vector<pbs_mount::ActiveMount>& active_mounts,
                                                 std::int64_t profile_id, std::string_view snapshot,
                                                 std::string_view archive_name, const std::set<std::string>& pending);

// What an archive row's mount button shows in each state.
struct MountButtonLook {
    icons::Icon icon;
    std::string tooltip;  // translated
    bool sensitive = true;
    friend bool operator==(const MountButtonLook&, const MountButtonLook&) = default;
};
[[nodiscard]] MountButtonLook mount_button_look(MountState state);

// What a click on an archive row's mount button does.
struct MountClick {
    enum class Kind {
        Nothing,  // no profile or no snapshot selected
        Open,     // the archive is mounted: open `mount_point`
        Mount,    // ask, then mount; `session_id` is the id to mark as pending meanwhile
    };
    Kind kind = Kind::Nothing;
    std::string mount_point;
    std::string session_id;
    friend bool operator==(const MountClick&, const MountClick&) = default;
};
[[nodiscard]] MountClick mount_click(const std::vector<pbs_mount::ActiveMount>& active_mounts,
                                     std::optional<std::int64_t> profile_id, const std::optional<std::string>& snapshot,
                                     std::string_view archive_name);

// The key a mount asks for: the stored key's id when the caller knows it, and the snapshot's key
// fingerprint as listed, by which the service finds the stored key when no id is given.
struct MountKey {
    std::optional<std::int64_t> key_id;
    std::optional<std::string> snapshot_fingerprint;
};

// The request for one archive: the item's archive and label (as the mount's source label).
[[nodiscard]] pbs_mount::MountSnapshotRequest mount_request(std::int64_t profile_id, std::string_view snapshot,
                                                            const browser::ArchiveBrowseItem& item,
                                                            const MountKey& key);

// The part of a snapshot path after its last "/" (the time stamp), the whole path without one.
[[nodiscard]] std::string snapshot_short_name(std::string_view snapshot);

// The mount confirmation's body for an archive shown as `label` of `snapshot`.
[[nodiscard]] std::string mount_confirmation_body(std::string_view label, std::string_view snapshot);
// The disconnect confirmation's body for a mount.
[[nodiscard]] std::string unmount_confirmation_body(const pbs_mount::ActiveMount& mount);
// The title of a mount's row in the overview's "Mounted backups" group.
[[nodiscard]] std::string banner_row_title(const pbs_mount::ActiveMount& mount);

// What the GTK thread shows after an answer: a toast (plain text; none: nothing) and whether the
// overview is refreshed afterwards.
struct Reaction {
    std::optional<std::string> toast;
    bool refresh_dashboard = false;
    friend bool operator==(const Reaction&, const Reaction&) = default;
};
[[nodiscard]] Reaction after_mount(const dbus_client::Result<pbs_mount::MountSnapshotResult>& answer);
[[nodiscard]] Reaction after_unmount(const dbus_client::Result<pbs_mount::UnmountSnapshotResult>& answer);

// Whether a path may be handed to the file manager: an absolute path (it starts with "/", so it
// is never read as an option or a URI) without a NUL, which would cut it short.
[[nodiscard]] bool openable_path(std::string_view path);

}  // namespace corvanta::mount_ui
