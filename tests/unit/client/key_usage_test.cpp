// Per-key usage: profiles assigned a key, and profiles whose snapshots were made with it.
#include "core/client/restore/key_usage.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/pbs_repository.hpp"
#include "tests/support/client_fixture.hpp"

namespace corvanta::restore {
namespace {

using encryption::EncryptionKey;
using encryption::EncryptionKeyProfileUsage;
using Usage = std::vector<EncryptionKeyProfileUsage>;

EncryptionKey key(std::int64_t id, std::optional<std::string> fingerprint) {
    EncryptionKey k;
    k.id = id;
    k.name = "key " + std::to_string(id);
    k.fingerprint = std::move(fingerprint);
    // Whatever a record held before is replaced.
    k.profiles_using = {"stale"};
    // This makes the later checks on empty lists meaningful. A count that appended to the record,
    // or skipped keys without a match, would leave "stale" with its 9 snapshots behind.
    k.profile_usage = {{"stale", true, 9}};
    k.in_use = true;
    return k;
}

profile::BackupProfile profile_named(std::int64_t id, const std::string& name, std::optional<std::int64_t> key_id) {
    profile::BackupProfile p;
    p.id = id;
    p.name = name;
    p.encryption_key_id = key_id;
    return p;
}

// The tests vary just the fingerprint and whether the snapshot is encrypted. The path serves to
// tell the entries apart, and the time is 0 throughout.
PbsSnapshotInfo snapshot(const std::string& path, std::optional<std::string> fingerprint, bool encrypted = true) {
    return PbsSnapshotInfo{path, 0, {"root.pxar"}, std::move(fingerprint), encrypted};
}

TEST(KeyUsage, CountsByProfileName) {
    // Keys 1 and 4 have the same fingerprint with and without a colon, key 2 is in capitals and
    // key 3 has none. Matching must ignore both the colons and the case.
    std::vector<EncryptionKey> keys = {key(1, "ab:cd"), key(2, "EF01"), key(3, std::nullopt), key(4, "abcd")};
    const std::vector<profile::BackupProfile> profiles = {
        profile_named(1, "a", 1),        // assigned, one snapshot of key 1
        profile_named(2, "B", std::nullopt),
        profile_named(3, "B", std::nullopt),  // same name: counts add up
        profile_named(4, "down", 2),     // its listing fails: assigned only
        profile_named(5, "plain", std::nullopt),
    };
    // Key 2 shows the count: "ef:01" from profile 2 and "EF01" from profile 3 match, while "ef01"
    // is left out because that snapshot isn't encrypted. Both profiles are called "B", so the
    // result is one entry with 2.
    const std::map<std::int64_t, std::vector<PbsSnapshotInfo>> listings = {
        {1, {snapshot("host/a/1", "AB:CD")}},
        {2, {snapshot("host/b/1", "ef:01"), snapshot("host/b/2", "abcd")}},
        {3, {snapshot("host/b/3", "EF01"), snapshot("host/b/4", "ef01", false)}},
        {5, {snapshot("host/p/1", std::nullopt, false), snapshot("host/p/2", std::nullopt, true)}},
    };
    const auto unlisted = detail::enrich_encryption_keys_usage_with(keys, profiles, [&](const profile::BackupProfile& p) -> Result<std::vector<PbsSnapshotInfo>> {
        auto it = listings.find(p.id);
        // Profile 4 is the one without a listing, so it gets an error here, not an empty list. An
        // empty list would read as "has no snapshots".
        if (it == listings.end()) return fail(CoreError::pbs_command("connection refused"));
        return it->second;
    });

    // The profile whose listing failed is named, so callers know its snapshots were not counted.
    EXPECT_EQ(unlisted, (std::vector<std::string>{"down"}));
    // Sorted byte-wise: upper case before lower case.
    EXPECT_EQ(keys[0].profile_usage, (Usage{{"B", false, 1}, {"a", true, 1}}));
    EXPECT_EQ(keys[0].profiles_using, (std::vector<std::string>{"B", "a"}));
    EXPECT_TRUE(keys[0].in_use);
    EXPECT_EQ(keys[1].profile_usage, (Usage{{"B", false, 2}, {"down", true, 0}}));
    EXPECT_TRUE(keys[1].in_use);
    // One snapshot of "plain" is encrypted but has no fingerprint. It must not be matched with
    // this key, which has none either.
    EXPECT_TRUE(keys[2].profile_usage.empty());
    EXPECT_TRUE(keys[2].profiles_using.empty());
    EXPECT_FALSE(keys[2].in_use);
    // A snapshot may count for several keys with the same fingerprint.
    EXPECT_EQ(keys[3].profile_usage, (Usage{{"B", false, 1}, {"a", false, 1}}));
}

// A profile whose server answers late holds up no other listing: the first profile's listing
// answers only once every other one has been asked (or fails after a minute), as one unreachable
// server among several would.
TEST(KeyUsage, ASlowServerHoldsUpNoOtherListing) {
    std::vector<EncryptionKey> keys = {key(1, "ab:cd")};
    std::vector<profile::BackupProfile> profiles = {profile_named(1, "slow", std::nullopt)};
    for (std::int64_t id = 2; id <= 6; ++id)
        profiles.push_back(profile_named(id, "p" + std::to_string(id), std::nullopt));
    std::mutex mutex;
    std::condition_variable asked_all;
    std::size_t asked = 0;
    const auto unlisted = detail::enrich_encryption_keys_usage_with(
        keys, profiles, [&](const profile::BackupProfile& p) -> Result<std::vector<PbsSnapshotInfo>> {
            // The lock guards `asked`, and wait_for gives it up while it waits. The other listings
            // can therefore get in and be counted while the first one is held back.
            std::unique_lock lock(mutex);
            ++asked;
            asked_all.notify_all();
            // With six profiles, the first is released when `asked` reaches 6. Listings made one
            // after another would never get there: the wait would run out and "slow" would turn up
            // among the unlisted.
            if (p.id == 1 &&
                !asked_all.wait_for(lock, std::chrono::seconds(60), [&] { return asked == profiles.size(); })) {
                return fail(CoreError::pbs_command("time limit"));
            }
            return std::vector<PbsSnapshotInfo>{snapshot("host/" + p.name + "/1", "abcd")};
        });
    EXPECT_TRUE(unlisted.empty()) << ::testing::PrintToString(unlisted);
    ASSERT_EQ(keys[0].profile_usage.size(), profiles.size());
    // Entries are sorted by name, so "slow" comes after "p2" to "p6" although its profile was
    // passed first.
    EXPECT_EQ(keys[0].profile_usage.back(), (EncryptionKeyProfileUsage{"slow", false, 1}));
}

class KeyUsageClientTest : public corvanta::testing::ClientTest {};

// This goes through the real listing call and the fake client, where the tests above hand in their
// own listings.
TEST_F(KeyUsageClientTest, CountsComeFromTheSnapshotListing) {
    add_snapshot(1714557600, R"(["root.pxar"])", R"({"fingerprint":"ab:cd:ef","crypt-mode":"encrypt"})");
    add_snapshot(1714557700, R"(["root.pxar"])", R"({"fingerprint":"ab:cd:ef","crypt-mode":"encrypt"})");
    add_snapshot(1714557800, R"(["root.pxar"])", R"({"crypt-mode":"none"})");
    auto laptop = make_profile();
    laptop.name = "Laptop";
    auto broken = make_profile();
    broken.id = 10;
    broken.name = "Broken";
    broken.encryption_key_id = 7;
    // The empty third part leaves the repository without a token, so this profile's listing fails
    // before a client is started.
    broken.repository = pbs_repository::encode_repository({"alice", "backup-nas", "", "store1"});

    std::vector<EncryptionKey> keys = {key(7, "ABCDEF"), key(8, "0000")};
    // "Broken" is passed twice, and its name may still appear just once in the result.
    EXPECT_EQ(enrich_encryption_keys_usage(keys, {laptop, broken, broken}), (std::vector<std::string>{"Broken"}))
        << "named once, however often it failed";
    EXPECT_EQ(keys[0].profile_usage, (Usage{{"Broken", true, 0}, {"Laptop", false, 2}}));
    EXPECT_TRUE(keys[0].in_use);
    EXPECT_TRUE(keys[1].profile_usage.empty());
    EXPECT_FALSE(keys[1].in_use);
    EXPECT_EQ(fake().calls().size(), 1u) << "the profile without a token never reaches the client";
}

}  // namespace
}  // namespace corvanta::restore
