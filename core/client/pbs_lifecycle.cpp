#include "core/client/pbs_lifecycle.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "core/client/restore/snapshots.hpp"

namespace corvanta::pbs_lifecycle {

namespace {

constexpr std::string_view kTarget = "corvanta::pbs_lifecycle";

// The keep values of a policy in their fixed order, with their option names.
struct Keep {
    std::string_view name;
    const std::optional<std::uint32_t>& value;
};

std::vector<Keep> keeps_of(const profile::RetentionPolicy& policy) {
    return {{"keep-last", policy.keep_last},
            {"keep-daily", policy.keep_daily},
            {"keep-weekly", policy.keep_weekly},
            {"keep-monthly", policy.keep_monthly},
            {"keep-yearly", policy.keep_yearly}};
}

// Whether a catalog fetched for `archive` names it: by lines of its own, or by the archive's own
// entry ("{archive}.didx" at the dump's root), which an archive without files still has. Both make
// it one of the catalog's archives; the own entries of the snapshot's other archives do not.
bool catalog_names_archive(const restore::Catalog& catalog, const std::string& archive) {
    return std::binary_search(catalog.archives().begin(), catalog.archives().end(), archive);
}

}  // namespace

std::optional<std::string> validate_retention(const profile::RetentionPolicy& policy) {
    if (!policy.enabled) return std::nullopt;
    const auto keeps = keeps_of(policy);
    if (std::none_of(keeps.begin(), keeps.end(), [](const Keep& k) { return k.value.has_value(); })) {
        return std::string("retention is enabled but no keep rule is set (e.g. keep-last or keep-daily)");
    }
    for (const auto& k : keeps) {
        if (k.value && *k.value == 0) return fmt::format("{} must be at least 1", k.name);
    }
    return std::nullopt;
}

void append_keep_args(restore::PbsInvocation& invocation, const profile::RetentionPolicy& policy) {
    for (const auto& k : keeps_of(policy)) {
        if (k.value) invocation.options.push_back(fmt::format("--{}={}", k.name, *k.value));
    }
}

bool looks_like_prune_permission_denied(std::string_view text) {
    const std::string t = text::to_lower_unicode(text);
    for (std::string_view phrase :
         {"permission denied", "access denied", "forbidden", "not authorized", "not authorised", "insufficient privilege",
          "insufficient privileges", "lacks permission", "privilege check failed", "no permission",
          "permission check failed"}) {
        if (text::contains(t, phrase)) return true;
    }
    return text::contains(t, "prune") && text::contains(t, "denied");
}

bool looks_like_missing_backup_group(std::string_view text) {
    const std::string t = text::to_lower_unicode(text);
    return text::contains_any(t, {"no such file or directory", "enoent", "(os error 2)"});
}

Result<profile::PruneResult> run_prune_internal(const profile::BackupProfile& profile,
                                                const profile::RetentionPolicy& policy, bool dry_run,
                                                std::chrono::milliseconds limit) {
    restore::PbsInvocation invocation;
    invocation.leading = {"prune", restore::snapshot_group(profile)};
    invocation.options.emplace_back("--output-format=json");
    if (dry_run) invocation.options.emplace_back("--dry-run=true");
    append_keep_args(invocation, policy);
    log::debug(kTarget, "prune attempt", {{"profile", profile.id}, {"dry_run", dry_run}});
    CORVANTA_TRY(auto output,
                 restore::run_pbs_command(profile, invocation, std::nullopt, encryption::KeyMode::None, limit));
    profile::PruneResult result;
    result.dry_run = dry_run;
    if (!output.success()) {
        result.ok = false;
        result.message = restore::pbs_stderr(output);
        return result;
    }
    result.ok = true;
    result.removed_count = parse_prune_removed_count(output.stdout_text);
    log::debug(kTarget, "prune answer parsed", {{"profile", profile.id}, {"removed", result.removed_count}});
    if (dry_run) {
        result.message = result.removed_count == 0
                             ? std::string("dry-run: no snapshots would be removed")
                             : fmt::format("dry-run: {} snapshot(s) would be removed", result.removed_count);
    } else {
        result.message = result.removed_count == 0 ? std::string("no snapshots removed")
                                                   : fmt::format("removed {} snapshot(s)", result.removed_count);
    }
    return result;
}

Result<profile::PruneResult> run_prune(const profile::BackupProfile& profile, bool dry_run,
                                       std::chrono::milliseconds limit) {
    if (!profile.retention.enabled) {
        return profile::PruneResult{true, dry_run, 0, std::string("retention is disabled")};
    }
    if (auto broken = validate_retention(profile.retention)) return fail(CoreError::pbs_command(*broken));
    return run_prune_internal(profile, profile.retention, dry_run, limit);
}

profile::PrunePermissionResult check_prune_permission(const profile::BackupProfile& profile,
                                                      std::chrono::milliseconds limit) {
    profile::RetentionPolicy probe;
    probe.enabled = true;
    probe.keep_last = 1;
    probe.run_after_backup = true;
    const auto outcome = run_prune_internal(profile, probe, true, limit);
    if (outcome && outcome->ok) return {true, std::nullopt};
    const std::string failure = outcome ? outcome->message.value_or("") : outcome.error().display();
    if (looks_like_prune_permission_denied(failure)) return {false, std::string(kPruneRefused)};
    // Only the client's own answer can say that the group is missing; a failure to run it cannot.
    if (outcome && looks_like_missing_backup_group(failure)) return {true, std::nullopt};
    return {false, failure};
}

Result<profile::VerifySnapshotResult> verify_snapshot(const profile::BackupProfile& profile, std::string_view snapshot) {
    const std::string_view wanted = text::trim_whitespace(snapshot);
    CORVANTA_TRY_VOID(restore::check_positional_argument(wanted, "snapshot"));
    std::string path;
    if (wanted.find('/') != std::string_view::npos) {
        path = std::string(wanted);
    } else {
        CORVANTA_TRY(auto snapshots, restore::list_snapshots(profile));
        const auto found = restore::find_snapshot(snapshots, wanted);
        path = found ? found->path : fmt::format("host/{}/{}", profile.backup_id, wanted);
    }
    CORVANTA_TRY(auto archives, restore::list_archives_for_snapshot(profile, path));
    const auto count = static_cast<std::uint32_t>(archives.size());
    if (archives.empty()) return profile::VerifySnapshotResult{false, path, 0, std::string("snapshot has no readable archives")};
    if (profile.verification.depth == profile::VerificationDepth::Quick) {
        return profile::VerifySnapshotResult{true, path, count, fmt::format("manifest readable ({} archive(s))", count)};
    }
    std::vector<std::string> missing;
    for (const auto& archive : archives) {
        CORVANTA_TRY(auto catalog, restore::load_catalog_lines(std::nullopt, profile, path, archive, true));
        if (!catalog_names_archive(*catalog, archive)) missing.push_back(archive);
    }
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
        return profile::VerifySnapshotResult{false, path, count,
                                             fmt::format("archive(s) missing from the snapshot catalog: {}", list)};
    }
    return profile::VerifySnapshotResult{true, path, count, fmt::format("catalog verified for {} archive(s)", count)};
}

}  // namespace corvanta::pbs_lifecycle
