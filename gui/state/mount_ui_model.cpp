/*
 * Turns the list of live mounts, the set of pending ids and the service's answers into plain
 * values that the toolkit side shows or acts on. The session id from mount_session_id ties the
 * steps together: mount_click hands it out for marking as pending, and mount_state_for_archive
 * looks for the same id in the pending set and then among the active mounts. Nothing is stored
 * here, so a result is only as current as the arguments.
 */
#include "gui/state/mount_ui_model.hpp"

#include <algorithm>
#include <utility>

#include "i18n/i18n.hpp"

namespace corvanta::mount_ui {

using i18n::tr_fmt;
using icons::Icon;

namespace {

// The result points into `mounts`, so it is valid only while that vector lives unchanged; nullptr
// means no mount has the id. With duplicate ids the first one wins.
const pbs_mount::ActiveMount* find_mount(const std::vector<pbs_mount::ActiveMount>& mounts, std::string_view id) {
    auto it = std::find_if(mounts.begin(), mounts.end(), [&](const pbs_mount::ActiveMount& m) { return m.id == id; });
    return it == mounts.end() ? nullptr : &*it;
}

// A translated text (tr_fmt without values) with its placeholders filled in one pass: a value is
// never searched for placeholders itself.
std::string fill_once(const std::string& text, std::initializer_list<i18n::TrArg> args) {
    std::string out;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t open = text.find('{', from);
        if (open == std::string::npos) break;
        const std::size_t close = text.find('}', open);
        if (close == std::string::npos) break;
        // With "{path} at {mount}" and path = "a{mount}", the first round finds braces at 0 and 5,
        // appends "a{mount}" to `out` and goes on at 6. The search runs over `text`, not `out`, so
        // the inserted "{mount}" stays literal.
        const std::string_view key(text.data() + open + 1, close - open - 1);
        auto arg = std::find_if(args.begin(), args.end(), [&](const i18n::TrArg& a) { return a.first == key; });
        out.append(text, from, open - from);
        if (arg == args.end()) {
            // An unknown placeholder is kept with its braces, so a mistake in a translation stays
            // visible instead of swallowing text.
            out.append(text, open, close + 1 - open);
        } else {
            out += arg->second;
        }
        from = close + 1;
    }
    // Copies what follows the last placeholder, including an opening brace that is never closed.
    // The min keeps the start in range, as append throws beyond the end.
    out.append(text, std::min(from, text.size()), std::string::npos);
    return out;
}

// A service message, or `fallback` when there is none (an empty one counts as none).
std::string message_or(const std::optional<std::string>& message, std::string fallback) {
    return message && !message->empty() ? *message : std::move(fallback);
}

}  // namespace

MountState mount_state_for_archive(const std::vector<pbs_mount::ActiveMount>& active_mounts, std::int64_t profile_id,
                                   std::string_view snapshot, std::string_view archive_name,
                                   const std::set<std::string>& pending) {
    const std::string id = pbs_mount::mount_session_id(profile_id, snapshot, archive_name);
    // Pending is tested before the active list, so a mount that is already listed but not yet
    // answered still shows as Mounting and its button stays insensitive.
    if (pending.contains(id)) return MountState::Mounting;
    if (find_mount(active_mounts, id) != nullptr) return MountState::Mounted;
    return MountState::NotMounted;
}

MountButtonLook mount_button_look(MountState state) {
    switch (state) {
        case MountState::Mounting: return {Icon::Mounting, tr_fmt("Mounting…"), false};
        case MountState::Mounted: return {Icon::Success, tr_fmt("Mounted — click to open in file manager"), true};
        case MountState::NotMounted: break;
    }
    return {Icon::MountArchive, tr_fmt("Mount read-only in file manager…"), true};
}

MountClick mount_click(const std::vector<pbs_mount::ActiveMount>& active_mounts, std::optional<std::int64_t> profile_id,
                       const std::optional<std::string>& snapshot, std::string_view archive_name) {
    // Both values must be present before they are dereferenced for the id; the default MountClick
    // has Kind::Nothing.
    if (!profile_id || !snapshot) return {};
    std::string id = pbs_mount::mount_session_id(*profile_id, *snapshot, archive_name);
    // The mount point is copied into the result, so the click outlives the list it was found in.
    if (const auto* mount = find_mount(active_mounts, id)) return {MountClick::Kind::Open, mount->mount_point, {}};
    return {MountClick::Kind::Mount, {}, std::move(id)};
}

pbs_mount::MountSnapshotRequest mount_request(std::int64_t profile_id, std::string_view snapshot,
                                              const browser::ArchiveBrowseItem& item, const MountKey& key) {
    return {profile_id, std::string(snapshot), item.archive, item.label, key.key_id, key.snapshot_fingerprint};
}

std::string snapshot_short_name(std::string_view snapshot) {
    // For "host/web/2024-05-01T08:00:00Z" the last slash is at 8, which leaves
    // "2024-05-01T08:00:00Z"; a path ending in "/" gives an empty name.
    const auto slash = snapshot.rfind('/');
    return std::string(slash == std::string_view::npos ? snapshot : snapshot.substr(slash + 1));
}

std::string mount_confirmation_body(std::string_view label, std::string_view snapshot) {
    const std::string short_name = snapshot_short_name(snapshot);
    // tr_fmt gets no values here, so the placeholders survive translation for fill_once to
    // replace.
    return fill_once(tr_fmt("Mount «{path}» from snapshot {snapshot} as a read-only folder?\n\n"
                            "• Requires network access to the backup server while browsing\n"
                            "• May use noticeable CPU and bandwidth when opening many files\n"
                            "• Only mount backups you trust\n"
                            "• Disconnect the mount from the overview when you are done"),
                     {{"path", label}, {"snapshot", short_name}});
}

std::string unmount_confirmation_body(const pbs_mount::ActiveMount& mount) {
    return fill_once(
        tr_fmt("Stop exposing “{path}” at {mount}?\n\nFiles in the file manager will no longer be available until you "
               "mount again."),
        {{"path", mount.source_label}, {"mount", mount.mount_point}});
}

std::string banner_row_title(const pbs_mount::ActiveMount& mount) {
    return tr_fmt("“{path}” mounted read-only", {{"path", mount.source_label}});
}

Reaction after_mount(const dbus_client::Result<pbs_mount::MountSnapshotResult>& answer) {
    // The order matters: a failed call holds no result to read, and a refusal must be reported
    // before the mount is looked at.
    if (!answer) return {tr_fmt("Mount failed: {err}", {{"err", answer.error().display()}}), false};
    if (!answer->ok) return {message_or(answer->message, tr_fmt("Mount failed.")), false};
    // Success without mount details has no path to name, so there is neither a toast nor a
    // refresh.
    if (!answer->mount) return {};
    return {tr_fmt("Mounted at {path}", {{"path", answer->mount->mount_point}}), true};
}

Reaction after_unmount(const dbus_client::Result<pbs_mount::UnmountSnapshotResult>& answer) {
    if (!answer) return {tr_fmt("Disconnect failed: {err}", {{"err", answer.error().display()}}), false};
    if (!answer->ok) return {message_or(answer->message, tr_fmt("Could not disconnect mount.")), false};
    return {tr_fmt("Mount disconnected."), true};
}

bool openable_path(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

}  // namespace corvanta::mount_ui
