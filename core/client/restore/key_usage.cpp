#include "core/client/restore/key_usage.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

namespace corvanta::restore {

std::vector<std::string> enrich_encryption_keys_usage(std::vector<encryption::EncryptionKey>& keys,
                                                      const std::vector<profile::BackupProfile>& profiles) {
    return detail::enrich_encryption_keys_usage_with(
        keys, profiles, [](const profile::BackupProfile& p) { return list_snapshots(p); });
}

std::vector<std::string> enrich_encryption_keys_usage(std::vector<encryption::EncryptionKey>& keys,
                                                      const std::vector<profile::BackupProfile>& profiles,
                                                      ListingFailures& failures) {
    return detail::enrich_encryption_keys_usage_with(keys, profiles, [&](const profile::BackupProfile& p) {
        auto listed = list_snapshots(p);
        if (!listed) failures.insert_or_assign(p.id, listed.error());
        return listed;
    });
}

namespace detail {

std::vector<std::string> enrich_encryption_keys_usage_with(std::vector<encryption::EncryptionKey>& keys,
                                                           const std::vector<profile::BackupProfile>& profiles,
                                                           const SnapshotLister& list) {
    std::vector<std::string> unlisted;
    // key id -> profile name -> snapshots made with the key
    std::map<std::int64_t, std::map<std::string, std::uint32_t>> counts;
    for (const auto& p : profiles) {
        auto snapshots = list(p);
        if (!snapshots) {
            if (std::find(unlisted.begin(), unlisted.end(), p.name) == unlisted.end()) unlisted.push_back(p.name);
            continue;
        }
        for (const auto& snapshot : *snapshots) {
            if (!snapshot.encrypted || !snapshot.fingerprint) continue;
            for (const auto& key : keys) {
                if (!key.fingerprint || !encryption::fingerprints_match(*snapshot.fingerprint, *key.fingerprint)) {
                    continue;
                }
                auto& n = counts[key.id][p.name];
                if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
            }
        }
    }

    for (auto& key : keys) {
        // Ordered by the names' bytes, as the entries are handed out.
        std::map<std::string, encryption::EncryptionKeyProfileUsage> entries;
        for (const auto& p : profiles) {
            if (p.encryption_key_id == key.id) entries[p.name] = {p.name, true, 0};
        }
        if (auto it = counts.find(key.id); it != counts.end()) {
            for (const auto& [name, n] : it->second) {
                auto [entry, added] = entries.try_emplace(name, encryption::EncryptionKeyProfileUsage{name, false, n});
                if (!added) entry->second.encrypted_snapshots = n;
            }
        }
        key.profile_usage.clear();
        key.profiles_using.clear();
        key.in_use = false;
        for (auto& [name, entry] : entries) {
            key.in_use = key.in_use || entry.assigned || entry.encrypted_snapshots > 0;
            key.profiles_using.push_back(name);
            key.profile_usage.push_back(std::move(entry));
        }
    }
    return unlisted;
}

}  // namespace detail

}  // namespace corvanta::restore
