// The lifecycle of a profile's snapshots on the server: prune by the profile's keep rules (real or
// as a dry run), the probe of whether the login may prune at all, and snapshot verification.
//
// Every operation blocks the calling thread until its client processes have ended. A prune never
// hands the client a key: it reads no archive content.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/client/prune_answer.hpp"
#include "core/client/restore/command.hpp"
#include "core/model/profile.hpp"

namespace corvanta::pbs_lifecycle {

// The probe's message when the server refused the prune itself (not when it could not be asked).
inline constexpr std::string_view kPruneRefused = "The PBS API user does not have permission to prune this datastore.";

// The first keep rule a policy breaks, as the sentence people see; none when it passes. A disabled
// policy always passes.
[[nodiscard]] std::optional<std::string> validate_retention(const profile::RetentionPolicy& policy);

// "--keep-last=", "--keep-daily=", "--keep-weekly=", "--keep-monthly=", "--keep-yearly=" for each
// keep value the policy has, in that order, among the command's own options.
void append_keep_args(restore::PbsInvocation& invocation, const profile::RetentionPolicy& policy);

// Whether a failure text reads as the server refusing the login the right to prune.
[[nodiscard]] bool looks_like_prune_permission_denied(std::string_view text);

// Whether a failure text reads as the server finding no backup group to read: a group without any
// snapshot yet has no folder and no owner file on the server ("No such file or directory", ENOENT).
[[nodiscard]] bool looks_like_missing_backup_group(std::string_view text);

// "prune host/{id} --repository=... --output-format=json [--dry-run=true] {keep options} [--ns=...]".
// A client that fails is a result (ok false, its failure text); only a failure to run it is an error.
[[nodiscard]] Result<profile::PruneResult> run_prune_internal(const profile::BackupProfile& profile,
                                                              const profile::RetentionPolicy& policy, bool dry_run,
                                                              std::chrono::milliseconds limit = restore::kPruneLimit);

// Prunes by the profile's own retention policy: "retention is disabled" without running anything
// when it is off; the broken keep rule's sentence as an error when it is invalid.
[[nodiscard]] Result<profile::PruneResult> run_prune(const profile::BackupProfile& profile, bool dry_run,
                                                     std::chrono::milliseconds limit = restore::kPruneLimit);

// A dry run keeping the last snapshot: allowed when it succeeds, and when the client's failure only
// says that the group does not exist yet (the server checks the right to prune before it looks for
// the group); otherwise not allowed, with a fixed sentence when the failure reads as a refusal and
// the failure text else.
[[nodiscard]] profile::PrunePermissionResult check_prune_permission(
    const profile::BackupProfile& profile, std::chrono::milliseconds limit = restore::kPruneLimit);

// Checks that a snapshot can be read back: at the quick depth that the server lists archives for
// it, at the full depth also that each archive's catalog can be fetched and names that archive.
// `snapshot` is a full snapshot path or only its time. Only archives the server lists for the
// snapshot are checked. Failing client commands are errors; a snapshot without archives, or with
// an archive its catalog does not name, is a result with ok false.
[[nodiscard]] Result<profile::VerifySnapshotResult> verify_snapshot(const profile::BackupProfile& profile,
                                                                    std::string_view snapshot);

}  // namespace corvanta::pbs_lifecycle
