// The lifecycle sections' decisions, without the toolkit: the values a new or stored profile shows,
// reading the retention back with its error sentences, the verification depth, and the texts of
// the probe and the two test dialogs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/client/restore/snapshots.hpp"
#include "core/model/profile.hpp"
#include "gui/link/dbus_client.hpp"

namespace corvanta::profiles::lifecycle_panel {

// What the prune-permission probe has learnt. Unchecked until a probe answers (and for good for
// a new profile or a probe that failed).
enum class PrunePermission { Unchecked, Allowed, Refused };

// The upper bound of a keep spin.
inline constexpr std::uint32_t kKeepMax = 9999;

// The values the sections show when the editor opens.
struct InitialValues {
    bool retention_enabled = false;
    bool prune_after_backup = true;
    std::array<std::uint32_t, 5> keep{};  // last, daily, weekly, monthly, yearly
    bool verify_enabled = false;
    std::uint32_t verify_depth = 0;  // 0 quick, 1 full
    bool verify_after_backup = true;
    bool verify_fail_on_error = false;
    friend bool operator==(const InitialValues&, const InitialValues&) = default;
};

[[nodiscard]] InitialValues initial_values(const std::optional<profile::BackupProfile>& profile);

// A stored keep count as its spin shows it: 0 when absent, else the count as stored (its spin
// offers 0..kKeepMax, widened to a larger stored count so that Save sends it back unchanged).
[[nodiscard]] std::uint32_t shown_keep_value(std::optional<std::uint32_t> stored);

// What the retention widgets hold.
struct RetentionInputs {
    bool enabled = false;
    bool run_after_backup = true;
    std::array<double, 5> keep{};  // spin values: last, daily, weekly, monthly, yearly
};

// The policy (a spin at 0 leaves its rule out), validated; an invalid one gives the sentence shown.
[[nodiscard]] tl::expected<profile::RetentionPolicy, std::string> retention_from_inputs(const RetentionInputs& inputs);

// The validation message as the editor shows it (translated).
[[nodiscard]] std::string retention_error_text(const std::string& validation_message);

// `full` for item 1, `quick` for anything else (none included).
[[nodiscard]] profile::VerificationDepth depth_from_selected(std::uint32_t selected);

// How a probe's outcome is applied: a real answer (allowed or refused), or a failure with its text
// (the call's error, or the service's message when it could not ask the server at all).
struct ProbeDecision {
    std::optional<bool> allowed;
    std::optional<std::string> failure;
    friend bool operator==(const ProbeDecision&, const ProbeDecision&) = default;
};
[[nodiscard]] ProbeDecision probe_decision(const dbus_client::Result<profile::PrunePermissionResult>& outcome);

// A test dialog's heading and body (translated).
struct DialogText {
    std::string heading;
    std::string body;
    friend bool operator==(const DialogText&, const DialogText&) = default;
};
[[nodiscard]] DialogText prune_dialog_text(const dbus_client::Result<profile::PruneResult>& outcome);
[[nodiscard]] DialogText verify_dialog_text(const dbus_client::Result<profile::VerifySnapshotResult>& outcome);

// The snapshot "Verify latest" verifies: the first of the service's list; none for an empty one.
[[nodiscard]] std::optional<std::string> snapshot_to_verify(const std::vector<restore::PbsSnapshotInfo>& snapshots);

// The error of a verify run on a profile without snapshots (translated).
[[nodiscard]] std::string no_snapshots_text();

}  // namespace corvanta::profiles::lifecycle_panel
