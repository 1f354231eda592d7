/*
 * Stores and reloads the per-profile notification levels as one JSON file. Loading turns a failed
 * read, text that is not UTF-8 or a failed parse into an empty state, while saving hands its
 * errors to the caller.
 */
#include "core/store/health_notify.hpp"

#include "core/base/files.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace corvanta::health_notify {

namespace {
// A few profiles' levels; anything larger is not ours and is read as empty.
constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 20;
}  // namespace

std::filesystem::path state_path() { return paths::config_dir() / "health-notify-state.json"; }

HealthNotifyState load_health_notify_state() {
    auto text = files::read_regular_file(state_path(), kMaxStateFileBytes, files::FollowLinks::Yes);
    if (!text || !text::is_valid_utf8(*text)) return {};
    auto parsed = json::from_json<HealthNotifyState>(*text);
    if (!parsed) return {};
    return std::move(*parsed);
}

Result<void> save_health_notify_state(const HealthNotifyState& state) {
    // A failure to prepare the folders ends the save here, before the stored file is touched.
    CORVANTA_TRY_VOID(paths::ensure_data_dirs());
    return files::write_atomic(state_path(), json::to_json_pretty(state));
}

}  // namespace corvanta::health_notify
