// The profile editor's rules for what it sends, free of the toolkit: the server credentials as
// the form holds them, the profile Save assembles (its checks in a fixed order, the first failure
// only), hook steps that keep what the stored steps carried, the check that the service kept the
// hook commands, the credential save-back and the encryption-key chooser's items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/client/encryption.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"

namespace corvanta::profiles::editor {

// The six server fields as typed.
struct CredentialFields {
    std::string host;
    std::string username;
    std::string api_token;
    std::string datastore;
    std::string namespace_;
    std::string fingerprint;
};

// What the edited profile has stored: its token name, its token secret (from the vault), its
// repository text (with the token name only) and its pinned certificate fingerprint; all none for
// a new profile.
struct StoredCredentials {
    std::optional<std::string> token_id;
    std::optional<std::string> token_secret;
    std::optional<std::string> repository;
    std::optional<std::string> fingerprint;
};

// Where the fields, left without a secret of their own, would send the stored secret to another
// server, port, user or token than it was saved for, or with a new or another pinned certificate
// fingerprint: that change (the first one); none when they carry a secret, nothing is stored, or
// they name the same target, or Save refuses the user and token fields with a sentence of their
// own. The token field carries a secret when the login read from the two fields has one
// (auth_id::read_login).
[[nodiscard]] std::optional<pbs_repository::TargetChange> stored_secret_change(const CredentialFields& fields,
                                                                               const StoredCredentials& stored);

// The credentials a connection test sends and Save stores, or the first missing field's sentence
// (translated). The stored secret fills in for a token field without one only when the fields name
// the target it was saved for; otherwise the sentence names the change and asks for the secret.
// The user and token fields are read once as the service reads them (auth_id::read_login): a pasted
// token is split into its user, name and secret, and what the server would refuse (a user that names
// its token beside a secret for another, a user, realm or token name it does not take) is refused
// with the sentence naming the field, as is a secret with no token name in the fields or stored.
[[nodiscard]] tl::expected<profile::CredentialVerifyInput, std::string> collect_credentials(
    const CredentialFields& fields, const StoredCredentials& stored);

// Whether a passing test of a stored profile writes the tested credentials back: the input's
// repository reads and carries a token secret.
[[nodiscard]] bool save_back_wanted(std::optional<std::int64_t> profile_id,
                                    const profile::CredentialVerifyInput& input);
// The stored profile with the tested repository (a bare tested secret joined to the stored token
// name), namespace and fingerprint; everything else as stored.
[[nodiscard]] profile::NewProfile save_back_profile(const profile::BackupProfile& stored,
                                                    const profile::CredentialVerifyInput& tested);

// Hook steps from the form's commands: trimmed, blanks left out; a command equal to a stored
// step's (trimmed) keeps that step's name and working folder, each stored step used once, the
// first unused one in order.
[[nodiscard]] std::vector<profile::HookStep> steps_from_commands(const std::vector<std::string>& commands,
                                                                 const std::vector<profile::HookStep>& stored);

// What Save reads from the form.
struct SaveInput {
    std::string name;
    CredentialFields credentials;
    StoredCredentials stored;
    std::string backup_id;
    std::vector<std::string> paths;
    std::vector<std::string> excludes;

    std::vector<std::string> pre_commands;
    bool pre_enabled = false;
    double pre_timeout = 3600;
    bool pre_fail = true;
    bool pre_staging = true;
    std::vector<std::string> post_commands;
    bool post_enabled = false;
    double post_timeout = 3600;
    bool post_fail = false;
    std::uint32_t post_when = 0;
    // The stored profile's steps, whose names and working folders unchanged commands keep.
    std::vector<profile::HookStep> stored_pre_steps;
    std::vector<profile::HookStep> stored_post_steps;

    std::uint32_t schedule = 0;
    std::string time;
    std::uint32_t weekday = 0;
    std::string cron;
    double warn_days = 2;
    double critical_days = 5;

    std::uint32_t bandwidth = 0;
    std::vector<std::optional<std::uint32_t>> bandwidth_limits;  // the combo's, in its order
    std::uint32_t network = 0;
    std::vector<std::vector<std::string>> network_choices;  // the combo's, after "Any network"
    std::uint32_t execution = 0;
    bool host_cli_available = false;
    // Until the host-tool probe has answered, the stored execution context is kept.
    bool host_cli_known = true;
    bool stored_host_cli = false;

    bool retention_enabled = false;
    bool prune_refused = false;
    tl::expected<profile::RetentionPolicy, std::string> retention = profile::RetentionPolicy{};
    profile::BackupVerification verification;

    std::uint32_t key_position = 0;
    std::vector<std::optional<std::int64_t>> key_ids{std::nullopt};
    std::vector<bool> key_has_password{true};
    // Until the key list has loaded, the stored key is kept.
    bool keys_loaded = true;
    std::optional<std::int64_t> stored_key_id;

    bool enabled = true;
    bool ac_power = false;
    bool vpn = false;
    bool server_reachable = false;
};

// The profile Save sends, or the sentence of the first failing check (translated), in this order:
// name, credentials, paths, pre-backup, post-backup, cron, health thresholds, retention
// permission, retention rules, encryption key, then the texts the service refuses as the client
// would not take them (profile::names_problem: backup id, server texts, datastore, namespace,
// folder names).
[[nodiscard]] tl::expected<profile::NewProfile, std::string> assemble_profile(const SaveInput& input);

// A spin value as a whole number of seconds or days: fraction dropped, negative 0.
[[nodiscard]] std::uint32_t spin_to_u32(double value);

// Whether the profile sends at least one hook command (then Save reads the profile back).
[[nodiscard]] bool hook_check_due(const profile::NewProfile& sent);
// The sentence when the stored profile lost hook commands that were sent (pre-backup first).
[[nodiscard]] std::optional<std::string> hooks_not_persisted(const profile::NewProfile& sent,
                                                             const profile::BackupProfile& fetched);

// The encryption-key chooser: "(No encryption)" first, then the keys in order.
struct KeyChoices {
    std::vector<std::string> labels;
    std::vector<std::optional<std::int64_t>> ids;
    std::vector<bool> has_password;
    std::uint32_t selected = 0;
};
[[nodiscard]] KeyChoices key_choices(const std::vector<encryption::EncryptionKey>& keys,
                                     std::optional<std::int64_t> current);
// The key a new profile starts with: the newest (the latest created, the higher id of two with the
// same creation time); none without keys.
[[nodiscard]] std::optional<std::int64_t> newest_key_id(const std::vector<encryption::EncryptionKey>& keys);
// Which callouts the chosen key shows: (restore callout, password callout).
struct KeyCallouts {
    bool restore = false;
    bool password = false;
};
[[nodiscard]] KeyCallouts key_callouts(std::uint32_t position, const std::vector<std::optional<std::int64_t>>& ids,
                                       const std::vector<bool>& has_password);

}  // namespace corvanta::profiles::editor
