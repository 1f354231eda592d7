// The lifecycle sections' decisions: shown values, reading the retention back, the probe's outcome
// and the test dialogs' texts.
#include <gtest/gtest.h>

#include <limits>

#include "core/client/pbs_lifecycle.hpp"
#include "gui/profiles/lifecycle_panel_model.hpp"

namespace corvanta {
namespace {

using namespace profiles::lifecycle_panel;
using dbus_client::DbusClientError;

// Expected in full both from the input reader and from the error mapping below. It is spelled out
// here instead of taken from the model, so a changed wording fails these tests.
constexpr std::string_view kNoRule =
    "Retention is enabled but no keep rule is set. Set at least one keep value above 0.";

// Both structs are filled by position, and the order differs: the last member of the stored
// retention lands second in InitialValues, ahead of the five keep counts.
TEST(LifecyclePanelModelTest, ValuesOfANewAndAStoredProfile) {
    // Defaults when there is no stored profile. Each flag here is the opposite of the one expected
    // for the stored profile below, so a flag that was not copied over would show up.
    EXPECT_EQ(initial_values(std::nullopt), (InitialValues{false, true, {0, 0, 0, 0, 0}, false, 0, true, false}));

    profile::BackupProfile stored;
    stored.retention = {true, 7, std::nullopt, 0, 12000, 9999, false};
    stored.verification = {true, profile::VerificationDepth::Full, false, true};
    // An absent count and a stored 0 both show 0; a count above the offered bound shows as stored.
    EXPECT_EQ(initial_values(stored), (InitialValues{true, false, {7, 0, 0, 12000, 9999}, true, 1, false, true}));
    // The depth is shown as a list index, Quick 0 and Full 1. DepthFromSelection checks the same
    // numbering in the other direction.
    stored.verification.depth = profile::VerificationDepth::Quick;
    EXPECT_EQ(initial_values(stored).verify_depth, 0u);
}

TEST(LifecyclePanelModelTest, ShownKeepValue) {
    struct Case {
        std::optional<std::uint32_t> stored;
        std::uint32_t shown;
    };
    // Nothing is clamped: 10000 and the largest 32-bit count come back unchanged, so opening a
    // profile does not hide a large stored count.
    for (const auto& c : {Case{std::nullopt, 0}, Case{0, 0}, Case{1, 1}, Case{9999, 9999}, Case{10000, 10000},
                          Case{std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()}}) {
        // The streamed value only labels a failure. An absent count and a stored 0 both print as 0
        // there.
        EXPECT_EQ(shown_keep_value(c.stored), c.shown) << c.stored.value_or(0);
    }
}

// Goes the opposite way from ValuesOfANewAndAStoredProfile: five floating-point inputs become
// optional counts, and an input that truncates to 0 becomes an absent rule, not a stored 0. The
// missing-rule error applies only while retention is enabled.
TEST(LifecyclePanelModelTest, RetentionFromInputs) {
    using Keep = std::array<double, 5>;
    struct Case {
        const char* what;
        bool enabled;
        bool after;
        Keep keep;
        // Empty means the inputs must be refused. Only then is the error member compared, so the
        // accepted cases leave it blank.
        std::optional<profile::RetentionPolicy> policy;
        std::string error;
    };
    // Truncation comes before the check for a rule. Keep{2.9, 0.4, 0, 0, 0} gives a first rule of
    // 2 and no second one, while Keep{0.7, 0, 0, 0, 0} truncates to all zeros and is refused like
    // an empty set.
    const Case cases[] = {
        {"off, no rule: valid", false, true, Keep{}, profile::RetentionPolicy{false, {}, {}, {}, {}, {}, true}, ""},
        {"off keeps its rules", false, false, Keep{3, 0, 0, 0, 0},
         profile::RetentionPolicy{false, 3, {}, {}, {}, {}, false}, ""},
        {"on without a rule", true, true, Keep{}, std::nullopt, std::string(kNoRule)},
        {"each spin maps to its rule", true, true, Keep{1, 2, 3, 4, 5},
         profile::RetentionPolicy{true, 1, 2, 3, 4, 5, true}, ""},
        {"zero leaves a rule out", true, false, Keep{0, 7, 0, 0, 9999},
         profile::RetentionPolicy{true, {}, 7, {}, {}, 9999, false}, ""},
        {"fractions truncate", true, true, Keep{2.9, 0.4, 0, 0, 0},
         profile::RetentionPolicy{true, 2, {}, {}, {}, {}, true}, ""},
        {"only a fraction below 1 is no rule", true, true, Keep{0.7, 0, 0, 0, 0}, std::nullopt, std::string(kNoRule)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = retention_from_inputs({c.enabled, c.after, c.keep});
        if (c.policy) {
            // error() may be read only when there is no value. The assertion evaluates the
            // streamed part only on failure, and a failure leaves the test before the dereference
            // below.
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.policy);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(LifecyclePanelModelTest, RetentionErrorTexts) {
    struct Case {
        std::string message;
        std::string shown;
    };
    // The mapping needs the validator's whole sentence. The third case lacks the bracketed
    // examples and so passes through unchanged, as does any text that is not known. The reworded
    // keep message no longer names the rule at fault.
    const Case cases[] = {
        {"retention is enabled but no keep rule is set (e.g. keep-last or keep-daily)", std::string(kNoRule)},
        {"keep-weekly must be at least 1", "Each keep value must be at least 1, or use 0 to leave a rule unused."},
        {"retention is enabled but no keep rule is set", "retention is enabled but no keep rule is set"},
        {"something else", "something else"},
    };
    for (const auto& c : cases) EXPECT_EQ(retention_error_text(c.message), c.shown) << c.message;
    // The validator's own sentences are the ones mapped.
    profile::RetentionPolicy none{true, {}, {}, {}, {}, {}, true};
    // Feeds the real validator into the mapping, so a reworded validator sentence fails here
    // instead of silently reaching the user unmapped. value_or covers the case that the policy is
    // accepted and there is no message.
    EXPECT_EQ(retention_error_text(pbs_lifecycle::validate_retention(none).value_or("")), kNoRule);
    // The first rule of 3 satisfies the need for at least one rule, so the explicit 0 in third
    // place is what gets refused. An absent rule would be fine, which is why RetentionFromInputs
    // expects zeros to be left out.
    profile::RetentionPolicy zero{true, 3, {}, 0, {}, {}, true};
    EXPECT_EQ(retention_error_text(pbs_lifecycle::validate_retention(zero).value_or("")),
              "Each keep value must be at least 1, or use 0 to leave a rule unused.");
}

// An index outside the two choices falls back to Quick. That includes the largest 32-bit value,
// which GTK uses for "no selection".
TEST(LifecyclePanelModelTest, DepthFromSelection) {
    EXPECT_EQ(depth_from_selected(0), profile::VerificationDepth::Quick);
    EXPECT_EQ(depth_from_selected(1), profile::VerificationDepth::Full);
    EXPECT_EQ(depth_from_selected(2), profile::VerificationDepth::Quick);
    EXPECT_EQ(depth_from_selected(std::numeric_limits<std::uint32_t>::max()), profile::VerificationDepth::Quick);
}

// The first member of the decision has three states: allowed, refused, and empty when nothing was
// learned. The text is filled only in the empty state, so a real refusal carries no error text.
TEST(LifecyclePanelModelTest, ProbeOutcomes) {
    using Outcome = dbus_client::Result<profile::PrunePermissionResult>;
    struct Case {
        const char* what;
        Outcome outcome;
        ProbeDecision decision;
    };
    // This exact reason marks a refusal by the server. Another reason with the same false flag,
    // such as a refused connection, counts as no answer, while a false flag with no reason at all
    // is still a refusal.
    const std::string refused(pbs_lifecycle::kPruneRefused);
    const Case cases[] = {
        {"allowed", profile::PrunePermissionResult{true, std::nullopt}, {true, std::nullopt}},
        {"refused by the server", profile::PrunePermissionResult{false, refused}, {false, std::nullopt}},
        {"refused without a reason", profile::PrunePermissionResult{false, std::nullopt}, {false, std::nullopt}},
        // The service could not ask the server: no answer, so no refusal.
        {"server unreachable",
         profile::PrunePermissionResult{false, "Error: connection refused"},
         {std::nullopt, "Error: connection refused"}},
        {"service not there",
         tl::unexpected(DbusClientError::error_reply("org.freedesktop.DBus.Error.ServiceUnknown", "gone")),
         {std::nullopt, "org.freedesktop.DBus.Error.ServiceUnknown: gone"}},
        {"reply that does not decode",
         tl::unexpected(DbusClientError::failure("expected an object")),
         {std::nullopt, "expected an object"}},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_decision(c.outcome), c.decision) << c.what;
}

TEST(LifecyclePanelModelTest, DryRunDialogTexts) {
    using Outcome = dbus_client::Result<profile::PruneResult>;
    struct Case {
        Outcome outcome;
        DialogText text;
    };
    // The first flag of the result picks the title. A message is shown as it came, and a missing
    // one is replaced by a fixed sentence that differs for success and failure. The Failed reply
    // shows its text alone, whereas the ServiceUnknown reply in ProbeOutcomes keeps its error name
    // in front.
    const Case cases[] = {
        {profile::PruneResult{true, true, 2, "dry-run: 2 snapshot(s) would be removed"},
         {"Dry-run prune", "dry-run: 2 snapshot(s) would be removed"}},
        {profile::PruneResult{true, true, 0, std::nullopt}, {"Dry-run prune", "No snapshots would be removed."}},
        {profile::PruneResult{false, true, 0, "Error: datastore is locked"},
         {"Dry-run prune failed", "Error: datastore is locked"}},
        {profile::PruneResult{false, true, 0, std::nullopt}, {"Dry-run prune failed", "Prune failed."}},
        {tl::unexpected(DbusClientError::error_reply("org.freedesktop.DBus.Error.Failed", "profile not found: 9")),
         {"Dry-run prune failed", "profile not found: 9"}},
    };
    for (const auto& c : cases) EXPECT_EQ(prune_dialog_text(c.outcome), c.text);
}

TEST(LifecyclePanelModelTest, VerifyDialogTexts) {
    using Outcome = dbus_client::Result<profile::VerifySnapshotResult>;
    struct Case {
        Outcome outcome;
        DialogText text;
    };
    // Follows the same pattern as the prune dialog: the flag decides the title and a fixed
    // sentence stands in for a missing message. The last case passes the model's own no-snapshots
    // text through a local failure, which also pins its wording.
    const Case cases[] = {
        {profile::VerifySnapshotResult{true, "host/pc1/x", 1, "manifest readable (1 archive(s))"},
         {"Verification succeeded", "manifest readable (1 archive(s))"}},
        {profile::VerifySnapshotResult{true, "host/pc1/x", 1, std::nullopt},
         {"Verification succeeded", "Snapshot is readable."}},
        {profile::VerifySnapshotResult{false, "host/pc1/x", 0, "snapshot has no readable archives"},
         {"Verification failed", "snapshot has no readable archives"}},
        {profile::VerifySnapshotResult{false, "host/pc1/x", 0, std::nullopt},
         {"Verification failed", "Snapshot could not be verified."}},
        {tl::unexpected(DbusClientError::failure(no_snapshots_text())),
         {"Verification failed", "No snapshots found for this profile."}},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_dialog_text(c.outcome), c.text);
}

TEST(LifecyclePanelModelTest, TheFirstSnapshotOfTheListIsVerified) {
    // With nothing listed there is no path to verify, and the result is empty rather than an empty
    // string.
    EXPECT_EQ(snapshot_to_verify({}), std::nullopt);
    // Only the paths are set, since the path is what comes back. The later snapshot stands first,
    // and that first entry is the one expected.
    std::vector<restore::PbsSnapshotInfo> listed(2);
    listed[0].path = "host/pc1/2024-05-02T10:00:00Z";
    listed[1].path = "host/pc1/2024-05-01T10:00:00Z";
    EXPECT_EQ(snapshot_to_verify(listed), "host/pc1/2024-05-02T10:00:00Z");
}

}  // namespace
}  // namespace corvanta
