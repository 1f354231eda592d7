#include "core/model/pre_backup.hpp"

#include <algorithm>

#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace corvanta::pre_backup {

std::optional<std::string> staging_path_for_backup(const profile::BackupProfile& profile) {
    const auto& hooks = profile.pre_backup;
    if (!hooks.enabled || !hooks.include_staging_in_backup) return std::nullopt;
    bool has_command = std::any_of(hooks.steps.begin(), hooks.steps.end(),
                                   [](const profile::HookStep& s) { return !text::trim_whitespace(s.command).empty(); });
    if (!has_command) return std::nullopt;
    return text::utf8_lossy(paths::profile_staging_dir(profile.id).native());
}

}  // namespace corvanta::pre_backup
