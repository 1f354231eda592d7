/*
 * Checks the texts and rules behind the encryption key page by comparing plain function results
 * with literal strings, without opening a window. Most tests are tables: a local Case struct holds
 * input and expected output, and one loop runs the rows. Times are built in UTC and read back as
 * Berlin local time, so tests that format dates hold a TzGuard and pass kNow in place of the real
 * clock. The counting test runs the longest path: profile counts are folded into keys, and the
 * subtitle, in-use flags and delete tooltip are then read from those keys.
 */
#include "gui/keys/encryption_keys_model.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tz_guard.hpp"

namespace corvanta::encryption_keys {
namespace {

using corvanta::testing::TzGuard;
using encryption::EncryptionKey;
using encryption::EncryptionKeyProfileUsage;

// Central Europe: CET (+1) and CEST (+2).
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Builds a timestamp from a UTC calendar date: whole days since the epoch times 86400, plus the
// seconds of the day. The local time zone plays no part, so the constants can be built before a
// TzGuard exists. utc(2025, 2, 5, 9, 0) is 10:00 in Berlin, as winter time is one hour ahead.
time::Timestamp utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    return time::Timestamp{time::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60, 0};
}

// "Now": 2025-02-05 10:00 in Berlin.
const time::Timestamp kNow = utc(2025, 2, 5, 9, 0);

TEST(EncryptionKeyDates, TodayYesterdayOrOneFixedFormInLocalTime) {
    struct Case {
        time::Timestamp at;
        const char* text;
    };
    // The rows sit on both sides of local midnight. 22:30 UTC on the 4th is 23:30 in Berlin, still
    // yesterday, while 23:30 UTC is 00:30 on the 5th and counts as today. The July row gets two
    // hours added instead of one, so the offset has to come from the date being shown and not from
    // kNow.
    const Case cases[] = {
        {utc(2025, 2, 5, 8, 5), "Today at 09:05"},      {utc(2025, 2, 4, 22, 30), "Yesterday at 23:30"},
        {utc(2025, 2, 4, 23, 30), "Today at 00:30"},  // still the 4th in UTC: the local day counts
        {utc(2025, 2, 3, 16, 40), "03.02.2025, 17:40"}, {utc(2024, 7, 1, 10, 0), "01.07.2024, 12:00"},  // summer time
    };
    // Must be in place before the first format call, because the expected texts are Berlin times
    // whatever zone the machine uses.
    TzGuard tz(kBerlin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_key_datetime(c.at, kNow), c.text);
    }
}

TEST(EncryptionKeyUsage, SnapshotsFirstThenAssignedThenTheBareName) {
    struct Case {
        EncryptionKeyProfileUsage usage;
        const char* text;
    };
    // A snapshot count above zero wins over the assignment, so Laptop with both shows only its 3
    // snapshots, and a count of 1 takes the singular. The names with braces or markup must come
    // out unchanged: a profile name is data, and filling in a text must not treat {count} inside a
    // name as another placeholder.
    const Case cases[] = {
        {{"Laptop", true, 3}, "Laptop (3 encrypted snapshots)"},
        {{"Laptop", false, 1}, "Laptop (1 encrypted snapshot)"},
        {{"Office", true, 0}, "Office (assigned)"},
        {{"Old {count}", false, 0}, "Old {count}"},
        {{"A {profile} & <b>", true, 0}, "A {profile} & <b> (assigned)"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_key_profile_usage(c.usage), c.text);
}

TEST(EncryptionKeySubtitles, FourLines) {
    TzGuard tz(kBerlin);
    EncryptionKey used;
    used.created_at = utc(2025, 2, 5, 8, 5);
    // Two entries show that usages are joined with a comma in the order given, each in its own
    // form.
    used.profile_usage = {{"Laptop", false, 3}, {"Office", true, 0}};
    used.last_exported_at = utc(2025, 2, 3, 16, 40);
    used.password_configured = true;
    used.password_hint = "";
    // Has no usage, no export time and no password flag set, so each of its last three lines shows
    // the fallback text. The hint is appended to the missing-password line.
    EncryptionKey fresh;
    fresh.created_at = utc(2025, 2, 4, 22, 30);
    fresh.password_hint = "usual";
    struct Case {
        const EncryptionKey* key;
        const char* text;
    };
    const Case cases[] = {
        {&used,
         "Created Today at 09:05\nUsage: Laptop (3 encrypted snapshots), Office (assigned)\n"
         "Last saved: 03.02.2025, 17:40\nPassword stored"},
        {&fresh, "Created Yesterday at 23:30\nUsage: Not used\nLast saved: Never\nPassword missing — hint: usual"},
    };
    for (const Case& c : cases) EXPECT_EQ(key_subtitle(*c.key, kNow), c.text);
}

// A key's use as the page counts it: profiles counted, profiles still being asked, and a profile
// whose listing failed, which is named as not asked and never lets a key read "Not used".
TEST(EncryptionKeyCounts, ThePageCountsAsServersAnswerAndNamesTheProfilesNotAsked) {
    TzGuard tz(kBerlin);
    EncryptionKey family;
    family.id = 3;
    family.fingerprint = "aabbcc";
    family.created_at = utc(2025, 2, 5, 8, 5);
    EncryptionKey spare = family;
    spare.id = 4;
    spare.fingerprint = "ddeeff";
    // The optional key is the profile's assigned encryption key. With nullopt, a profile can count
    // towards a key only through the snapshots it lists.
    const auto profile_of = [](std::int64_t id, const char* name, std::optional<std::int64_t> key) {
        profile::BackupProfile p;
        p.id = id;
        p.name = name;
        p.encryption_key_id = key;
        return p;
    };
    restore::PbsSnapshotInfo encrypted;
    encrypted.path = "host/pc1/2024-05-01T10:00:00Z";
    encrypted.encrypted = true;
    // Matches the family key's fingerprint aabbcc although case and colons differ, so the
    // comparison has to ignore both. The spare key's ddeeff matches no snapshot here.
    encrypted.fingerprint = "AA:BB:CC";
    using State = ProfileCount::State;
    struct Case {
        const char* what;
        State one, office, slow;
        const char* family_usage;
        const char* spare_usage;
        // True as long as some profile is not counted, because unknown use blocks deletion just as
        // real use does. known_in_use tells the two apart and stays false for the spare key in
        // each row.
        bool spare_in_use;
        const char* spare_delete;
    };
    // Office is assigned key 3, which is known without its server, so it is listed even while it
    // is also one of the 3 profiles being asked. Once One is counted, its snapshot appears and the
    // number asked falls to 2. The spare key reads "Not used" and can be deleted only in the last
    // row, where the three profiles are all counted.
    const Case cases[] = {
        {"all asking", State::Asking, State::Asking, State::Asking, "Office (assigned), still asking 3 profiles…",
         "still asking 3 profiles…", true, "Cannot delete while its use is not known"},
        {"One counted", State::Counted, State::Asking, State::Asking,
         "Office (assigned), One (1 encrypted snapshot), still asking 2 profiles…", "still asking 2 profiles…", true,
         "Cannot delete while its use is not known"},
        {"Slow not asked", State::Counted, State::Counted, State::NotAsked,
         "Office (assigned), One (1 encrypted snapshot), Slow (not asked)", "Slow (not asked)", true,
         "Cannot delete while its use is not known"},
        {"every one counted", State::Counted, State::Counted, State::Counted,
         "Office (assigned), One (1 encrypted snapshot), Slow (1 encrypted snapshot)", "Not used", false, "Delete key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Slow carries its failure text in each row, so the check on not_asked_text also proves
        // that the text is reported only in the NotAsked state.
        std::vector<ProfileCount> counts = {{profile_of(1, "Office", 3), c.office, {}, {}},
                                            {profile_of(2, "One", std::nullopt), c.one, {encrypted}, {}},
                                            {profile_of(3, "Slow", std::nullopt), c.slow, {encrypted}, "Slow: why"}};
        for (auto& count : counts) {
            // A profile that has not been counted has no listing yet, so its snapshots are removed
            // before the keys are worked out.
            if (count.state != State::Counted) count.snapshots.clear();
        }
        const auto keys = keys_with_counts({family, spare}, counts);
        // Asserted rather than expected, since the lines below index both keys. The result keeps
        // the order of the input: family first, then spare.
        ASSERT_EQ(keys.size(), 2u);
        const auto asking = profiles_asking(counts);
        // Cuts the usage out of the subtitle: it starts 7 characters after the find position, the
        // length of "Usage: ", and ends at the next line break.
        const auto usage_line = [&](const EncryptionKey& key) {
            const std::string text = key_subtitle(key, kNow, asking);
            const auto start = text.find("Usage: ") + 7;
            return text.substr(start, text.find('\n', start) - start);
        };
        EXPECT_EQ(usage_line(keys[0]), c.family_usage);
        EXPECT_EQ(usage_line(keys[1]), c.spare_usage);
        EXPECT_TRUE(keys[0].in_use);
        EXPECT_TRUE(known_in_use(keys[0]));
        EXPECT_EQ(keys[1].in_use, c.spare_in_use);
        EXPECT_FALSE(known_in_use(keys[1]));
        EXPECT_EQ(delete_tooltip(keys[0]), "Cannot delete while key is in use");
        EXPECT_EQ(delete_tooltip(keys[1]), c.spare_delete);
        EXPECT_EQ(not_asked_text(counts), c.slow == State::NotAsked ? "Slow: why" : "");
    }
}

TEST(EncryptionKeyExportName, TrimmedReplacedAndOneJsonExtension) {
    struct Case {
        const char* name;
        const char* file;
    };
    // Outer blanks are trimmed first, then each character that is not a letter, digit, dot, hyphen
    // or underscore becomes one underscore. Letters and digits outside ASCII stay, while № is a
    // sign and is replaced whole, not byte by byte. The extension is recognised in either case, so
    // keys.JSON gains no second one. The default name is for blank input only: "///" still gives
    // three underscores.
    const Case cases[] = {
        {"Laptop backup key", "Laptop_backup_key.json"},
        {"  Büro/Key \t", "Büro_Key.json"},
        {"keys.JSON", "keys.JSON"},
        {"my-key_2.v1", "my-key_2.v1.json"},
        {"   ", "encryption-key.json"},
        {"", "encryption-key.json"},
        {"///", "___.json"},
        {"Schlüssel №1 ٣", "Schlüssel__1_٣.json"},
        {"a:b*c?.json", "a_b_c_.json"},
        {".json", ".json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(suggested_export_file_name(c.name), c.file);
    }
}

TEST(EncryptionKeyDialogChecks, FirstFailingCheckWins) {
    struct Case {
        const char* what;
        // The checks run while the table is being built, and the loop only compares. nullopt means
        // the input was accepted.
        std::optional<std::string> got;
        std::optional<std::string> want;
    };
    // Two rows break two rules at once and fix the order: "short" and "shorter" report the
    // mismatch, not the length, and a blank name is reported before the missing password and file.
    // Length is counted in bytes, so four ä of 2 bytes each reach the minimum of 8.
    const Case cases[] = {
        {"create: differ, both short", check_create_fields("short", "shorter"), "Passwords do not match."},
        {"create: differ, both long", check_create_fields("long-enough-1", "long-enough-2"), "Passwords do not match."},
        {"create: 7 characters", check_create_fields("1234567", "1234567"), "Password must be at least 8 characters."},
        {"create: empty", check_create_fields("", ""), "Password must be at least 8 characters."},
        {"create: 8 characters", check_create_fields("12345678", "12345678"), std::nullopt},
        {"create: 4 letters of 2 bytes", check_create_fields("ääää", "ääää"), std::nullopt},
        {"import: nothing", check_import_fields("", "", false), "Name is required."},
        {"import: blank name", check_import_fields("  ", "pw", true), "Name is required."},
        {"import: no password", check_import_fields("Key", "", false), "Encryption password is required."},
        {"import: no file", check_import_fields("Key", "pw", false), "Choose a key file first."},
        {"import: all there", check_import_fields("Key", "pw", true), std::nullopt},
        {"store: empty", check_store_password_fields(""), "Encryption password is required."},
        {"store: blanks pass", check_store_password_fields("   "), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(EncryptionKeyDialogChecks, CreateRequestTrimsNameAndHint) {
    struct Case {
        const char* name;
        const char* hint;
        const char* want_name;
        std::optional<std::string> want_hint;
    };
    const Case cases[] = {
        {"  Travel  ", " the usual ", "Travel", "the usual"},
        {"Travel", "   ", "Travel", std::nullopt},
        {"", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto input = create_input(c.name, " pass word ", c.hint);
        EXPECT_EQ(input.name, c.want_name);
        // The password keeps its outer blanks, as they are part of the secret; trimming them would
        // produce a different password from the one typed.
        EXPECT_EQ(input.password, " pass word ");
        EXPECT_EQ(input.password_hint, c.want_hint);
    }
}

TEST(EncryptionKeyLoads, OnlyTheLatestLoadIsShown) {
    LoadSequence loads;
    const auto first = loads.begin();
    EXPECT_TRUE(loads.is_latest(first));
    // Beginning a second load makes the first token stale, so a slow early answer arriving late
    // can be told apart and dropped.
    const auto second = loads.begin();
    EXPECT_FALSE(loads.is_latest(first));
    EXPECT_TRUE(loads.is_latest(second));
}

}  // namespace
}  // namespace corvanta::encryption_keys
