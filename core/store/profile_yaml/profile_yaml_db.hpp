// The parts of the profile documents that reach into the database and the vault: a stored
// profile as a document, a document's key name resolved, and the stored token merged into an
// imported repository line. ProfileYaml's members from_profile, validate_for_create and
// into_new_profile are defined here too; the reading and writing of the text itself needs
// neither (profile_yaml.cpp), so it can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/model/profile.hpp"
#include "core/store/db/db.hpp"
#include "core/store/profile_yaml/profile_yaml.hpp"

namespace corvanta::profile_yaml {

// The YAML text of a stored profile.
[[nodiscard]] Result<std::string> profile_to_yaml(db::Database& db, const profile::BackupProfile& stored);

// The id of the key named `name` (trimmed; ASCII letters match either case, other bytes exactly),
// the first in the keys' name order; none for no name or a blank one.
[[nodiscard]] Result<std::optional<std::int64_t>> resolve_encryption_key_name(db::Database& db,
                                                                              const std::optional<std::string>& name);

// The repository text to store when an imported record overwrites profile `profile_id`, whose
// stored repository text (with the token name only, as ListProfiles has it) is `stored` and whose
// pinned certificate fingerprint is `stored_fingerprint`: unchanged when it carries a token secret,
// else with the secret stored for that profile merged in. That secret is merged only into a
// repository of the same server, port, user and token name (pbs_repository::credential_target_change)
// whose record pins no other fingerprint than the stored one (`fingerprint`;
// pbs_repository::fingerprint_target_change: a pin left out is no change); any other is refused
// with a sentence naming the difference and asking for the secret in the file.
[[nodiscard]] Result<std::string> merge_repository_for_update(std::int64_t profile_id, std::string_view stored,
                                                              std::string_view repository,
                                                              const std::optional<std::string>& stored_fingerprint,
                                                              const std::optional<std::string>& fingerprint);

}  // namespace corvanta::profile_yaml
