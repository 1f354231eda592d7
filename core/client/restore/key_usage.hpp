// Which profiles use which encryption key: by assignment, and by the snapshots on the server that
// were made with the key (matched by fingerprint).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/client/encryption.hpp"
#include "core/base/error.hpp"
#include "core/model/profile.hpp"
#include "core/client/restore/snapshots.hpp"

namespace corvanta::restore {

// Fills in profile_usage, profiles_using and in_use of every key. Each profile's snapshots are
// listed (one client run per profile, each under its own time limit; a few side by side, so a
// slow server holds up only its own listing); a profile whose
// listing fails contributes no counts, so this never fails because of the server. Counts are
// kept by profile name: profiles with equal names add up into one entry. Entries are sorted by
// profile name, byte-wise.
//
// Returns the names of the profiles whose snapshots could not be listed, in profile order, each
// once: their snapshots were not counted, so a key that looks unused may still be needed to read
// them. Callers that only show the usage may ignore it.
std::vector<std::string> enrich_encryption_keys_usage(std::vector<encryption::EncryptionKey>& keys,
                                                      const std::vector<profile::BackupProfile>& profiles);

// Why a profile's snapshots could not be listed, by profile id.
using ListingFailures = std::map<std::int64_t, CoreError>;
// The same, also telling why each listing that failed did.
std::vector<std::string> enrich_encryption_keys_usage(std::vector<encryption::EncryptionKey>& keys,
                                                      const std::vector<profile::BackupProfile>& profiles,
                                                      ListingFailures& failures);

// Fills in profile_usage, profiles_using and in_use of every key from the listings at hand:
// `listings[i]` holds the snapshots of `profiles[i]`, or is null when they were not (or not yet)
// listed; such a profile counts by its assignment alone. A `listings` shorter than `profiles`
// leaves the rest unlisted (an empty one: assignments only, no server asked). profiles_not_asked
// is emptied; name the profiles not counted with note_profiles_not_asked.
void fill_usage_from_listings(std::vector<encryption::EncryptionKey>& keys,
                              const std::vector<profile::BackupProfile>& profiles,
                              const std::vector<const std::vector<PbsSnapshotInfo>*>& listings);

// Notes that the snapshots of the profiles `names` were not counted: every key names them in
// profiles_not_asked and counts as in use while any is named, as their snapshots may need it.
void note_profiles_not_asked(std::vector<encryption::EncryptionKey>& keys, const std::vector<std::string>& names);

namespace detail {
using SnapshotLister = std::function<Result<std::vector<PbsSnapshotInfo>>(const profile::BackupProfile&)>;
// enrich_encryption_keys_usage() with the snapshots coming from `list`, which is called from
// several threads at once.
std::vector<std::string> enrich_encryption_keys_usage_with(std::vector<encryption::EncryptionKey>& keys,
                                                           const std::vector<profile::BackupProfile>& profiles,
                                                           const SnapshotLister& list);
}  // namespace detail

}  // namespace corvanta::restore
