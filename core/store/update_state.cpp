#include "core/store/update_state.hpp"

#include "core/base/files.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace corvanta::updates {

namespace {
// A state with long release notes is a few kilobytes; anything this large is not ours.
constexpr std::size_t kMaxStateFileBytes = std::size_t{4} << 20;
}  // namespace

std::filesystem::path update_state_path() { return paths::config_dir() / "update-state.json"; }

UpdateState load_update_state() {
    auto text = files::read_regular_file(update_state_path(), kMaxStateFileBytes, files::FollowLinks::Yes);
    if (!text || !text::is_valid_utf8(*text)) return {};
    auto parsed = json::from_json<UpdateState>(*text);
    if (!parsed) return {};
    return std::move(*parsed);
}

Result<void> save_update_state(const UpdateState& state) {
    CORVANTA_TRY_VOID(paths::ensure_data_dirs());
    return files::write_atomic(update_state_path(), json::to_json_pretty(state));
}

void dismiss_available_update() {
    UpdateState state = load_update_state();
    if (state.available) state.dismissed_tag = state.available->tag;
    (void)save_update_state(state);
}

}  // namespace corvanta::updates
