/*
 * Checks the conversions between a stored backup profile and the rows of its editor. form_values
 * turns a profile, or the global settings when there is none, into row values, and pairs of
 * functions map a stored value to a list position and back. For bandwidth limits and required
 * networks an untouched row must read back what was stored, so a value the usual choices lack is
 * added to them; spin ranges widen for the same reason. Positions outside a list give a fallback
 * value instead of failing. The tests share no state, and custom_settings builds its settings
 * afresh on each call.
 */
#include "gui/profiles/editor_form_model.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/pbs_repository.hpp"

namespace corvanta::profiles::editor {
namespace {

using profile::ScheduleType;

// A limit outside the presets is inserted at its sorted place: 700 goes between 512 and 1024 and
// is selected at position 2, while 999999 lands at the end, position 5. A limit that is already a
// preset, such as 512, adds no entry.
TEST(EditorFormModel, BandwidthOffersAStoredLimitThePresetsLack) {
    using Limits = std::vector<std::optional<std::uint32_t>>;
    // The unset value in front stands for no limit and sorts before the numbers, so a stored 1
    // comes second.
    const Limits presets{std::nullopt, 512u, 1024u, 5120u, 10240u};
    struct Case {
        std::optional<std::uint32_t> stored;
        Limits limits;
        std::uint32_t selected;
        std::string label;  // of the selected choice
    };
    // A stored 0 also means no limit, but it replaces the unset entry rather than joining it: the
    // list stays at five rows and Save gets back 0, not an unset value.
    const std::vector<Case> cases{
        {std::nullopt, presets, 0, "No limit"},
        {0u, {0u, 512u, 1024u, 5120u, 10240u}, 0, "No limit"},
        {512u, presets, 1, "Very slow (512 KiB/s)"},
        {10240u, presets, 4, "Fast cap (10 MiB/s)"},
        {1u, {std::nullopt, 1u, 512u, 1024u, 5120u, 10240u}, 1, "1 KiB/s"},
        {700u, {std::nullopt, 512u, 700u, 1024u, 5120u, 10240u}, 2, "700 KiB/s"},
        {999999u, {std::nullopt, 512u, 1024u, 5120u, 10240u, 999999u}, 5, "999999 KiB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const BandwidthChoices choices = bandwidth_choices(c.stored);
        EXPECT_EQ(choices.limits, c.limits);
        // Stops the test on a size mismatch, because the selected position indexes the labels
        // below.
        ASSERT_EQ(choices.labels.size(), c.limits.size());
        EXPECT_EQ(choices.selected, c.selected);
        EXPECT_EQ(choices.labels[choices.selected], c.label);
        // What Save reads back from the untouched row is what was stored.
        EXPECT_EQ(bandwidth_at(choices.limits, choices.selected), c.stored);
    }
    // A position past the end, here 99 in a list of five, reads as no limit.
    EXPECT_EQ(bandwidth_at(presets, 99), std::nullopt);
    EXPECT_EQ(bandwidth_presets().size(), 5u);
}

// Only the bound that the stored value crosses moves: 30 lowers the minimum from 60 and leaves
// 86400, 100000 raises the maximum and leaves 60. Without the widening such a value would lie
// outside its row's range and could not be shown as stored.
TEST(EditorFormModel, SpinRangesWidenToAStoredValue) {
    EXPECT_EQ(spin_range(3600, kTimeoutMin, kTimeoutMax), (SpinRange{60, 86400}));
    EXPECT_EQ(spin_range(30, kTimeoutMin, kTimeoutMax), (SpinRange{30, 86400}));
    EXPECT_EQ(spin_range(100000, kTimeoutMin, kTimeoutMax), (SpinRange{60, 100000}));
    EXPECT_EQ(spin_range(0, kDaysMin, kDaysMax), (SpinRange{0, 365}));
}

// Weekdays are stored as 1 to 7 from Monday, while positions run from 0 to 6. Stored values out of
// range are clamped: unset and 0 show Monday, 8 and 255 show Sunday.
TEST(EditorFormModel, WeekdayIndexAndBack) {
    struct Case {
        std::optional<std::uint8_t> weekday;
        std::uint32_t index;
    };
    const std::vector<Case> cases{{std::nullopt, 0}, {0, 0}, {1, 0}, {3, 2}, {7, 6}, {8, 6}, {255, 6}};
    for (const auto& c : cases) EXPECT_EQ(weekday_index(c.weekday), c.index);
    EXPECT_EQ(weekday_at_index(0), 1);
    EXPECT_EQ(weekday_at_index(6), 7);
    // Clamped in the other direction too, so a position past the end gives Sunday and not Monday.
    EXPECT_EQ(weekday_at_index(40), 7);
    EXPECT_EQ(weekday_labels().front(), "Monday");
    EXPECT_EQ(weekday_labels().back(), "Sunday");
}

// Both directions are checked against one table, so an entry moved in only one of the two
// functions fails here.
TEST(EditorFormModel, ScheduleComboOrderPutsSignInBeforeAdvanced) {
    const std::vector<std::pair<ScheduleType, std::uint32_t>> cases{{ScheduleType::Daily, 0},
                                                                    {ScheduleType::Hourly, 1},
                                                                    {ScheduleType::Weekly, 2},
                                                                    {ScheduleType::OnLogin, 3},
                                                                    {ScheduleType::Custom, 4}};
    for (const auto& [type, index] : cases) {
        EXPECT_EQ(schedule_index(type), index);
        EXPECT_EQ(schedule_at_index(index), type);
    }
    // Unlike the weekday list, an unknown position goes back to the first entry instead of the
    // last.
    EXPECT_EQ(schedule_at_index(9), ScheduleType::Daily);
    EXPECT_EQ(schedule_type_label(ScheduleType::Custom), "Advanced");
    EXPECT_EQ(schedule_type_label(ScheduleType::OnLogin), "When you sign in");
}

TEST(EditorFormModel, PostWhenIndexTable) {
    EXPECT_EQ(post_when_at_index(0), profile::PostBackupWhen::Success);
    EXPECT_EQ(post_when_at_index(1), profile::PostBackupWhen::Failure);
    EXPECT_EQ(post_when_at_index(2), profile::PostBackupWhen::Always);
    // Position 7 is outside the three choices and falls back to Success.
    EXPECT_EQ(post_when_at_index(7), profile::PostBackupWhen::Success);
    EXPECT_EQ(post_when_index(profile::PostBackupWhen::Always), 2u);
}

// Position 0 is "Any network" and is not part of the choices, so the first choice is selected as
// 1. Saved names are sorted, and a single required name takes its sorted place without regard to
// case: "hotel" lands between "Home" and "Office". When it differs from a saved name only in case,
// the stored spelling replaces the saved one. Several required names form one combined entry at
// the front, and "Office" still appears on its own after it.
TEST(EditorFormModel, NetworkChoicesKeepEveryRequiredNetworkAsStored) {
    using Choices = std::vector<std::vector<std::string>>;
    struct Case {
        std::vector<std::string> saved;
        std::vector<std::string> required;
        NetworkChoices expected;
    };
    const std::vector<Case> cases{
        {{"Office", "Home"}, {}, {Choices{{"Home"}, {"Office"}}, 0}},
        {{"Home", "Office"}, {""}, {Choices{{"Home"}, {"Office"}}, 0}},
        {{"Home", "Office"}, {"office"}, {Choices{{"Home"}, {"office"}}, 2}},
        {{"Home", "Office"}, {"hotel"}, {Choices{{"Home"}, {"hotel"}, {"Office"}}, 2}},
        {{"Home"}, {"Home2"}, {Choices{{"Home"}, {"Home2"}}, 2}},
        {{}, {"Lab"}, {Choices{{"Lab"}}, 1}},
        {{}, {}, {Choices{}, 0}},
        {{"Home", "Office"}, {"Office", "Cafe"}, {Choices{{"Office", "Cafe"}, {"Home"}, {"Office"}}, 1}},
    };
    for (const auto& c : cases) {
        const NetworkChoices choices = network_choices(c.saved, c.required);
        EXPECT_EQ(choices, c.expected);
        // What Save reads back from the untouched row is what was stored.
        if (!c.required.empty() && !c.required.front().empty()) {
            // The guard skips requirements that select position 0: an empty list has no front to
            // look at, and a list holding one empty name reads back as an empty list, not as it
            // was stored.
            EXPECT_EQ(network_at_index(choices.choices, choices.selected), c.required);
        }
    }
    // One label more than there are choices, because "Any network" is put in front; a combined
    // entry is joined with commas.
    EXPECT_EQ(network_labels(network_choices({"Home"}, {"Office", "Cafe"})),
              (std::vector<std::string>{"Any network", "Office, Cafe", "Home"}));
    // With two choices the valid positions are 0 to 2: position 2 is the second choice, and 3 is
    // already past the end and reads as no requirement.
    const Choices ab{{"A"}, {"B"}};
    EXPECT_EQ(network_at_index(ab, 0), std::vector<std::string>{});
    EXPECT_EQ(network_at_index(ab, 2), std::vector<std::string>{"B"});
    EXPECT_EQ(network_at_index(ab, 3), std::vector<std::string>{});
}

// The first argument says whether the host tool is there, the second whether the profile asks for
// it. Without the tool only one choice remains, so the selection falls back to 0 even for a
// profile that asks for the host.
TEST(EditorFormModel, ExecutionChoicesFollowTheHostTool) {
    auto none = execution_choices(false, true);
    EXPECT_EQ(none.labels.size(), 1u);
    EXPECT_EQ(none.selected, 0u);
    EXPECT_EQ(none.subtitle, "Install corvanta-cli on the host to enable privileged or unattended backups.");
    auto both = execution_choices(true, true);
    EXPECT_EQ(both.labels, (std::vector<std::string>{"Desktop (background service)", "Host CLI (corvanta-cli)"}));
    EXPECT_EQ(both.selected, 1u);
    EXPECT_EQ(execution_choices(true, false).selected, 0u);
}

// Conditions and thresholds that a new profile should take over and a stored profile should
// ignore, so both tests can tell where a value came from.
app_settings::AppSettings custom_settings() {
    app_settings::AppSettings s;
    s.conditions.require_ac_power = true;
    s.conditions.require_vpn = true;
    s.conditions.require_server_reachable = true;
    s.conditions.require_network = {"Office"};
    s.conditions.bandwidth_limit_kib_s = 5000;
    s.health_check.warn_after_days = 3;
    s.health_check.critical_after_days = 9;
    return s;
}

TEST(EditorFormModel, NewProfileStartsFromTheGlobalDefaults) {
    // No profile is passed, so conditions and thresholds come from the settings and the backup ID
    // from the host name argument.
    const FormValues v = form_values(std::nullopt, custom_settings(), "host-1");
    EXPECT_EQ(v.profile_id, std::nullopt);
    EXPECT_EQ(v.stored_token_id, std::nullopt);
    EXPECT_EQ(v.name, "");
    EXPECT_TRUE(v.enabled);
    EXPECT_EQ(v.backup_id, "host-1");
    EXPECT_FALSE(v.pre_enabled);
    EXPECT_TRUE(v.pre_fail);
    EXPECT_TRUE(v.pre_staging);
    EXPECT_EQ(v.pre_timeout, 3600u);
    EXPECT_FALSE(v.post_enabled);
    EXPECT_FALSE(v.post_fail);
    EXPECT_EQ(v.post_when, 0u);
    EXPECT_EQ(v.post_timeout, 3600u);
    EXPECT_EQ(v.schedule, 0u);
    EXPECT_EQ(v.time, "12:00");
    EXPECT_EQ(v.weekday, 0u);
    EXPECT_EQ(v.cron, "0 12 * * *");
    EXPECT_TRUE(v.ac_power);
    EXPECT_TRUE(v.vpn);
    EXPECT_TRUE(v.server_reachable);
    EXPECT_EQ(v.require_network, std::vector<std::string>{"Office"});
    EXPECT_EQ(v.bandwidth_limit, 5000u);
    EXPECT_EQ(v.warn_days, 3u);
    EXPECT_EQ(v.critical_days, 9u);
    EXPECT_FALSE(v.key_restore_callout);
}

TEST(EditorFormModel, StoredProfileShowsItsOwnValues) {
    profile::BackupProfile p;
    p.id = 42;
    p.name = "Docs";
    p.enabled = false;
    // The user carries the token name after "!" and the token part is left empty, so the stored
    // token ID has to be read from the user.
    p.repository = pbs_repository::encode_repository({"alice@pbs!nightly", "pbs.lan:8007", "", "store1"});
    p.namespace_ = "team";
    p.server_fingerprint = "ab:cd";
    // An empty backup ID is shown as the host name, "host-1" below.
    p.backup_id = "";
    p.paths = {"/a", "/b"};
    // The switch is stored as off although a step follows; the editor is expected to show it as
    // on.
    p.pre_backup.enabled = false;
    p.pre_backup.timeout_secs = 10;
    p.pre_backup.steps = {{"dump", "pg_dump x", std::string("/srv")}};
    p.post_backup.when = profile::PostBackupWhen::Always;
    p.post_backup.timeout_secs = 100000;
    // Weekday 9 is out of range and shows as position 6, Sunday.
    p.schedule = {ScheduleType::Weekly, std::string("03:30"), std::uint8_t{9}, std::nullopt};
    p.conditions.bandwidth_limit_kib_s = 700;
    p.conditions.execution_context = profile::ExecutionContext::HostCli;
    // Both thresholds differ from the settings' 3 and 9 and must arrive unclamped, 400 included.
    p.health_check = {0, 400};
    p.encryption_key_id = 7;
    const FormValues v = form_values(p, custom_settings(), "host-1");
    EXPECT_EQ(v.profile_id, 42);
    EXPECT_EQ(v.stored_token_id, "nightly");
    EXPECT_EQ(v.host, "pbs.lan:8007");
    EXPECT_EQ(v.username, "alice@pbs!nightly");
    EXPECT_EQ(v.datastore, "store1");
    EXPECT_EQ(v.namespace_, "team");
    EXPECT_EQ(v.fingerprint, "ab:cd");
    EXPECT_EQ(v.backup_id, "host-1");
    EXPECT_FALSE(v.enabled);
    EXPECT_TRUE(v.pre_enabled);  // a step exists
    EXPECT_EQ(v.pre_commands, std::vector<std::string>{"pg_dump x"});
    EXPECT_EQ(v.pre_timeout, 10u);  // as stored: the spin widens to show it
    EXPECT_EQ(v.post_timeout, 100000u);
    EXPECT_EQ(v.post_when, 2u);
    EXPECT_EQ(v.schedule, 2u);
    EXPECT_EQ(v.time, "03:30");
    EXPECT_EQ(v.weekday, 6u);
    EXPECT_FALSE(v.ac_power);  // the profile's own, not the settings'
    EXPECT_EQ(v.bandwidth_limit, 700u);
    EXPECT_TRUE(v.host_cli_selected);
    EXPECT_EQ(v.warn_days, 0u);
    EXPECT_EQ(v.critical_days, 400u);
    EXPECT_TRUE(v.key_restore_callout);
}

// A repository that yields no parts is not an error for the editor: it opens with empty server
// rows and no token ID.
TEST(EditorFormModel, UnreadableRepositoryLeavesTheServerRowsEmpty) {
    profile::BackupProfile p;
    p.id = 1;
    p.repository = "";
    const FormValues v = form_values(p, {}, "h");
    EXPECT_EQ(v.host, "");
    EXPECT_EQ(v.username, "");
    EXPECT_EQ(v.stored_token_id, std::nullopt);
}

}  // namespace
}  // namespace corvanta::profiles::editor
