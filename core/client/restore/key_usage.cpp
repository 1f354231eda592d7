/*
 * Works out, for each encryption key, which profiles are assigned to it and how many listed
 * snapshots carry its fingerprint. Snapshots are fetched by several threads into results that keep
 * the profile order, then handed on as one pointer per profile, null where the listing failed. The
 * counting step rebuilds the usage fields of the keys from those pointers. Names of failed
 * profiles go back to the caller; marking keys with them has to come after the counting, which
 * empties that list.
 */
#include "core/client/restore/key_usage.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace corvanta::restore {

namespace {

using Listing = Result<std::vector<PbsSnapshotInfo>>;

// How many profiles' snapshots are listed at once: the whole takes about as long as its slowest
// servers rather than all of them in a row (one unreachable server no longer adds its time limit
// to every other's answer), while many profiles start no more than a few clients at a time.
constexpr std::size_t kListingsAtOnce = 4;

// Every profile's listing, in profile order, up to kListingsAtOnce at a time.
std::vector<Listing> list_all(const std::vector<profile::BackupProfile>& profiles, const detail::SnapshotLister& list) {
    // One slot per profile, sized before any thread starts: each thread writes only the slots it
    // claimed, so the vector needs no lock.
    std::vector<std::optional<Listing>> listed(profiles.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&]() noexcept {
        // fetch_add gives each index to one thread only, so a thread held up by a slow server
        // leaves the remaining profiles to the others.
        for (std::size_t i = next.fetch_add(1); i < profiles.size(); i = next.fetch_add(1)) {
            try {
                listed[i].emplace(list(profiles[i]));
            } catch (const std::exception& e) {
                // An exception from the lister becomes that profile's failed listing, so the loop
                // goes on; leaving the noexcept lambda would end the process.
                listed[i].emplace(fail(CoreError::pbs_command(e.what())));
            }
        }
    };
    std::vector<std::thread> helpers;
    // Counts from 1 because the calling thread works too: ten profiles start three helpers, two
    // start one, and one or none starts no helper.
    for (std::size_t n = 1; n < std::min(kListingsAtOnce, profiles.size()); ++n) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no thread to be had: fewer at once
        }
    }
    work();
    // The helpers use this function's locals by reference, so they must end before the slots are
    // read or go out of scope.
    for (auto& helper : helpers) helper.join();
    std::vector<Listing> out;
    out.reserve(listed.size());
    for (auto& l : listed) out.push_back(std::move(*l));
    return out;
}

}  // namespace

std::vector<std::string> enrich_encryption_keys_usage(std::vector<encryption::EncryptionKey>& keys,
                                                      const std::vector<profile::BackupProfile>& profiles) {
    return detail::enrich_encryption_keys_usage_with(
        keys, profiles, [](const profile::BackupProfile& p) { return list_snapshots(p); });
}

std::vector<std::string> enrich_encryption_keys_usage(std::vector<encryption::EncryptionKey>& keys,
                                                      const std::vector<profile::BackupProfile>& profiles,
                                                      ListingFailures& failures) {
    std::mutex failures_mutex;  // the listings run side by side
    return detail::enrich_encryption_keys_usage_with(keys, profiles, [&](const profile::BackupProfile& p) {
        auto listed = list_snapshots(p);
        if (!listed) {
            const std::lock_guard lock(failures_mutex);
            // Keyed by id, so failures of two profiles with the same name stay apart.
            failures.insert_or_assign(p.id, listed.error());
        }
        return listed;
    });
}

void fill_usage_from_listings(std::vector<encryption::EncryptionKey>& keys,
                              const std::vector<profile::BackupProfile>& profiles,
                              const std::vector<const std::vector<PbsSnapshotInfo>*>& listings) {
    // key id -> profile name -> snapshots made with the key
    std::map<std::int64_t, std::map<std::string, std::uint32_t>> counts;
    for (std::size_t i = 0; i < profiles.size() && i < listings.size(); ++i) {
        if (listings[i] == nullptr) continue;
        for (const auto& snapshot : *listings[i]) {
            if (!snapshot.encrypted || !snapshot.fingerprint) continue;
            // The search does not stop at the first match: keys sharing a fingerprint each get the
            // snapshot counted.
            for (const auto& key : keys) {
                if (!key.fingerprint || !encryption::fingerprints_match(*snapshot.fingerprint, *key.fingerprint)) {
                    continue;
                }
                auto& n = counts[key.id][profiles[i].name];
                // Stops at the maximum, since wrapping to 0 would make a used key look unused.
                if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
            }
        }
    }

    for (auto& key : keys) {
        // Ordered by the names' bytes, as the entries are handed out.
        std::map<std::string, encryption::EncryptionKeyProfileUsage> entries;
        for (const auto& p : profiles) {
            // An assigned profile gets its entry with count 0 even when its snapshots were not
            // listed.
            if (p.encryption_key_id == key.id) entries[p.name] = {p.name, true, 0};
        }
        if (auto it = counts.find(key.id); it != counts.end()) {
            for (const auto& [name, n] : it->second) {
                // An assigned profile's entry stays and only takes the count: assigned with 3
                // snapshots gives {name, true, 3}, unassigned {name, false, 3}.
                auto [entry, added] = entries.try_emplace(name, encryption::EncryptionKeyProfileUsage{name, false, n});
                if (!added) entry->second.encrypted_snapshots = n;
            }
        }
        key.profile_usage.clear();
        key.profiles_using.clear();
        key.profiles_not_asked.clear();
        key.in_use = false;
        for (auto& [name, entry] : entries) {
            key.in_use = key.in_use || entry.assigned || entry.encrypted_snapshots > 0;
            key.profiles_using.push_back(name);
            key.profile_usage.push_back(std::move(entry));
        }
    }
}

void note_profiles_not_asked(std::vector<encryption::EncryptionKey>& keys, const std::vector<std::string>& names) {
    for (auto& key : keys) {
        key.profiles_not_asked = names;
        // Can only raise in_use; with no names, the value found by the counting stays.
        key.in_use = key.in_use || !names.empty();
    }
}

namespace detail {

std::vector<std::string> enrich_encryption_keys_usage_with(std::vector<encryption::EncryptionKey>& keys,
                                                           const std::vector<profile::BackupProfile>& profiles,
                                                           const SnapshotLister& list) {
    std::vector<std::string> unlisted;
    const std::vector<Listing> listings = list_all(profiles, list);
    std::vector<const std::vector<PbsSnapshotInfo>*> listed;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (listings[i]) {
            listed.push_back(&*listings[i]);
            continue;
        }
        // The null keeps positions aligned with `profiles`, which the counting relies on.
        listed.push_back(nullptr);
        const auto& name = profiles[i].name;
        if (std::find(unlisted.begin(), unlisted.end(), name) == unlisted.end()) unlisted.push_back(name);
    }
    fill_usage_from_listings(keys, profiles, listed);
    return unlisted;
}

}  // namespace detail

}  // namespace corvanta::restore
