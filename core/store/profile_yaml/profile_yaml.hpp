// A backup profile as a portable YAML document, for export to a file and import from one. The
// document names the API token but never carries its secret (that stays in the vault), names the
// encryption key instead of its database id, and has none of the database's own fields.
//
// Only the desktop program uses this module (it is built as a library of its own, so the service
// does not link the YAML reader). It keeps no state; the database given is the caller's own
// connection, and the vault is the one of the calling process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/profile.hpp"
#include "core/store/db/db.hpp"

namespace corvanta::profile_yaml {

// The document's record. The declaration order is the order of the written keys; the field table
// in profile_yaml.cpp says which keys are written when and what a missing one means.
struct ProfileYaml {
    std::string name;
    bool enabled = true;  // a document without "enabled" gives a profile that is on
    // "user@host!token@datastore"; written with the token id only, read in any form the
    // repository rules take (a new profile needs the secret in the token part).
    std::string repository;
    std::optional<std::string> namespace_;
    std::string backup_id;
    std::vector<std::string> paths;
    std::vector<std::string> excludes;
    profile::Schedule schedule;
    profile::BackupConditions conditions;
    profile::HealthCheck health_check;
    std::optional<std::string> encryption_key_name;
    std::optional<std::string> server_fingerprint;
    profile::PreBackupConfig pre_backup;
    profile::PostBackupConfig post_backup;
    profile::RetentionPolicy retention;
    profile::BackupVerification verification;

    // The record of a stored profile (as db::Database::get_profile returns it, secret in memory).
    // The repository line keeps the token id only: no secret reaches the record, however the token
    // field holds it. The key name is left out when the key cannot be read.
    [[nodiscard]] static Result<ProfileYaml> from_profile(db::Database& db, const profile::BackupProfile& stored);

    // The checks before the record may become a new profile, first failure only (PbsCommand).
    [[nodiscard]] Result<void> validate_for_create() const;

    // The input form: validated, the key name resolved to its id, a blank backup id replaced by the
    // default one; the repository text exactly as read. A record past the service's list and text
    // limits (profile::text_size_problem) is refused with its sentence.
    [[nodiscard]] Result<profile::NewProfile> into_new_profile(db::Database& db) &&;

    friend bool operator==(const ProfileYaml&, const ProfileYaml&) = default;
};

// The YAML text of a record (Yaml failure only for a text that is not UTF-8).
[[nodiscard]] Result<std::string> write_profile_yaml(const ProfileYaml& record);
// The most scalars, sequences and mappings a document may hold: both lists full with room for the
// rest of a profile.
inline constexpr std::size_t kMaxDocumentNodes = 2 * profile::kMaxPathEntries + 4096;

// Reads one document; aliases and merge keys are refused before anything is built from it (see
// yaml::refuse_expansion), so what it reads is never larger than the text. Every failure is a Yaml
// failure carrying the reader's message, among them "missing field `name`" and "duplicate field
// `name`". A repository in the backup client's own notation is taken as document_repository()
// reads it.
[[nodiscard]] Result<ProfileYaml> parse_profile_yaml(std::string_view text);

// Reads every profile of a text, one document each (separated by "---"), in the file's order;
// empty documents are skipped. The first failure fails the whole text, in a text of several
// documents behind "profile {n}: " (counted from 1 among the profiles).
[[nodiscard]] Result<std::vector<ProfileYaml>> parse_profile_yaml_documents(std::string_view text);

// A document's repository line in the form a profile stores: "user@host!token@datastore" as it
// is, and the backup client's own notation "user@realm!token[=secret]@host[:port]:datastore"
// rewritten into it (the secret goes on to the service, which keeps it in the vault). A line that
// reads as neither (its datastore would hold a ":", which no datastore name has) is refused rather
// than read as a host and datastore that can never connect.
[[nodiscard]] Result<std::string> document_repository(std::string_view line);
// "user@host!token@datastore" of the four parts, each trimmed.
[[nodiscard]] std::string repository_line(std::string_view user, std::string_view host, std::string_view token,
                                          std::string_view datastore);

}  // namespace corvanta::profile_yaml
