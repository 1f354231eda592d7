/*
 * Turns stored profiles into widget values, widget values into a validated policy, and service
 * results into decisions and dialog texts, without touching a widget. For the keep rules, 0 in a
 * spin stands for an absent rule in both directions. The combo positions 0 and 1 likewise map to
 * Quick and Full on the way in and out. Results of service calls keep a failed call apart from a
 * reply that says no.
 */
#include "gui/profiles/lifecycle_panel_model.hpp"

#include <algorithm>
#include <cmath>

#include "core/client/pbs_lifecycle.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::lifecycle_panel {

using i18n::tr_fmt;

namespace {

// The validator's sentence for an enabled policy without any rule.
constexpr std::string_view kNoKeepRuleMessage =
    "retention is enabled but no keep rule is set (e.g. keep-last or keep-daily)";

// Reads 0 and 0.9 as no rule, 7.9 as 7, and NaN or infinity as no rule.
std::optional<std::uint32_t> keep_from_spin(double value) {
    // A spin holds whole numbers within 0..9999; anything odd still truncates toward zero.
    if (!std::isfinite(value) || value < 1.0) return std::nullopt;
    // Converting a double beyond the target's range is undefined in C++, so 5e9 is first cut to
    // 4294967295.
    const double bounded = std::min(value, static_cast<double>(UINT32_MAX));
    const auto count = static_cast<std::uint32_t>(bounded);
    if (count == 0) return std::nullopt;
    return count;
}

// `message` is returned as it came, even when empty; only the fallback is a message id and gets
// translated.
std::string body_or(const std::optional<std::string>& message, std::string_view fallback_id) {
    if (message) return *message;
    return tr_fmt(fallback_id);
}

}  // namespace

// The inverse of keep_from_spin. A count stored as 0 looks the same as an absent one and is read
// back as absent.
std::uint32_t shown_keep_value(std::optional<std::uint32_t> stored) { return stored.value_or(0); }

// Without a profile the member defaults of InitialValues apply: both sections off, but their
// "after backup" switches on.
InitialValues initial_values(const std::optional<profile::BackupProfile>& profile) {
    InitialValues values;
    if (!profile) return values;
    const auto& retention = profile->retention;
    const auto& verification = profile->verification;
    values.retention_enabled = retention.enabled;
    values.prune_after_backup = retention.run_after_backup;
    values.keep = {shown_keep_value(retention.keep_last), shown_keep_value(retention.keep_daily),
                   shown_keep_value(retention.keep_weekly), shown_keep_value(retention.keep_monthly),
                   shown_keep_value(retention.keep_yearly)};
    values.verify_enabled = verification.enabled;
    values.verify_depth = verification.depth == profile::VerificationDepth::Full ? 1 : 0;
    values.verify_after_backup = verification.run_after_backup;
    values.verify_fail_on_error = verification.fail_on_error;
    return values;
}

// Inputs of 7, 0, 4, 0, 0 give keep_last 7 and keep_weekly 4, with the other rules absent. The
// policy goes to the validator whether it is enabled or not.
tl::expected<profile::RetentionPolicy, std::string> retention_from_inputs(const RetentionInputs& inputs) {
    profile::RetentionPolicy policy;
    policy.enabled = inputs.enabled;
    policy.run_after_backup = inputs.run_after_backup;
    policy.keep_last = keep_from_spin(inputs.keep[0]);
    policy.keep_daily = keep_from_spin(inputs.keep[1]);
    policy.keep_weekly = keep_from_spin(inputs.keep[2]);
    policy.keep_monthly = keep_from_spin(inputs.keep[3]);
    policy.keep_yearly = keep_from_spin(inputs.keep[4]);
    if (auto problem = pbs_lifecycle::validate_retention(policy)) return tl::unexpected(retention_error_text(*problem));
    return policy;
}

// Recognises the validator's messages by their text, the first one by the whole sentence and the
// second by a fragment. If the validator's wording changes, the match fails and its message is
// shown untranslated.
std::string retention_error_text(const std::string& validation_message) {
    if (validation_message == kNoKeepRuleMessage) {
        return tr_fmt("Retention is enabled but no keep rule is set. Set at least one keep value above 0.");
    }
    if (validation_message.find("must be at least 1") != std::string::npos) {
        return tr_fmt("Each keep value must be at least 1, or use 0 to leave a rule unused.");
    }
    return validation_message;
}

profile::VerificationDepth depth_from_selected(std::uint32_t selected) {
    return selected == 1 ? profile::VerificationDepth::Full : profile::VerificationDepth::Quick;
}

// Sets exactly one of the two fields. "Not allowed" without a message, or with exactly
// kPruneRefused, gives allowed = false; "not allowed" with another text gives a failure carrying
// that text. The comparison is exact, so a reworded or translated refusal would count as a failure
// and leave retention on.
ProbeDecision probe_decision(const dbus_client::Result<profile::PrunePermissionResult>& outcome) {
    ProbeDecision decision;
    if (!outcome) {
        decision.failure = outcome.error().display();
        return decision;
    }
    // The service also answers "not allowed" when it could not ask the server at all (unreachable,
    // a client failure); its message then is the failure, not the refusal sentence.
    if (!outcome->allowed && outcome->message && *outcome->message != pbs_lifecycle::kPruneRefused) {
        decision.failure = *outcome->message;
        return decision;
    }
    decision.allowed = outcome->allowed;
    return decision;
}

// Tells three cases apart: the call failed, the service replied ok, or it replied not ok. The
// first and last share a heading, but only a reply can bring its own message for the body.
DialogText prune_dialog_text(const dbus_client::Result<profile::PruneResult>& outcome) {
    if (!outcome) return {tr_fmt("Dry-run prune failed"), outcome.error().display()};
    if (outcome->ok)
        return {tr_fmt("Dry-run prune"), body_or(outcome->message, i18n::N_("No snapshots would be removed."))};
    return {tr_fmt("Dry-run prune failed"), body_or(outcome->message, i18n::N_("Prune failed."))};
}

// Works like prune_dialog_text: an error shows its own text, a reply its message or else the
// fallback for its result.
DialogText verify_dialog_text(const dbus_client::Result<profile::VerifySnapshotResult>& outcome) {
    if (!outcome) return {tr_fmt("Verification failed"), outcome.error().display()};
    if (outcome->ok)
        return {tr_fmt("Verification succeeded"), body_or(outcome->message, i18n::N_("Snapshot is readable."))};
    return {tr_fmt("Verification failed"), body_or(outcome->message, i18n::N_("Snapshot could not be verified."))};
}

// Nothing is sorted here, so this is the newest snapshot only if the service lists the newest
// first. The empty check has to stay first, as front() on an empty vector is undefined.
std::optional<std::string> snapshot_to_verify(const std::vector<restore::PbsSnapshotInfo>& snapshots) {
    if (snapshots.empty()) return std::nullopt;
    return snapshots.front().path;
}

// Used by verify_body as the error text when snapshot_to_verify finds nothing.
std::string no_snapshots_text() { return tr_fmt("No snapshots found for this profile."); }

}  // namespace corvanta::profiles::lifecycle_panel
