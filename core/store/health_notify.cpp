#include "core/store/health_notify.hpp"

#include "core/base/files.hpp"
#include "core/base/paths.hpp"

namespace corvanta::health_notify {

std::filesystem::path state_path() { return paths::config_dir() / "health-notify-state.json"; }

HealthNotifyState load_health_notify_state() {
    auto text = files::read_text(state_path());
    if (!text) return {};
    auto parsed = json::from_json<HealthNotifyState>(*text);
    if (!parsed) return {};
    return std::move(*parsed);
}

Result<void> save_health_notify_state(const HealthNotifyState& state) {
    CORVANTA_TRY_VOID(paths::ensure_data_dirs());
    return files::write_atomic(state_path(), json::to_json_pretty(state));
}

}  // namespace corvanta::health_notify
