// The Encryption page's decisions, free of the toolkit: the texts of a key row (dates, profile
// usage, the four subtitle lines), the file name a key's export suggests, the field checks of the
// key dialogs in the order the user meets their messages, and which key-list answer may be shown.
//
// Texts go through tr_fmt; an outside text (a key or profile name, a hint) is always filled in
// last, so nothing it contains is read as a placeholder. The results are plain text: whatever
// shows them must not parse markup.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.hpp"
#include "core/client/encryption.hpp"
#include "core/client/restore/snapshots.hpp"
#include "core/model/profile.hpp"

namespace corvanta::encryption_keys {

// "Today at 09:05", "Yesterday at 23:30" (translated), else "03.02.2025, 17:40" (the same in every
// language), in the local time zone, with "today" the local date of `now`.
[[nodiscard]] std::string format_key_datetime(time::Timestamp at, time::Timestamp now);
[[nodiscard]] std::string format_key_datetime(time::Timestamp at);

// One profile's entry of the usage line: "Laptop (3 encrypted snapshots)", "Office (assigned)"
// or the bare profile name.
[[nodiscard]] std::string format_key_profile_usage(const encryption::EncryptionKeyProfileUsage& usage);

// The four subtitle lines of a key row, joined with line feeds: created, usage, last saved, and
// the password state with its hint. The usage line names each profile found using the key, then
// each profile named in profiles_not_asked ("Slow (not asked)"), save those in `asking`, whose
// answer is still awaited and which are counted ("still asking 3 profiles…"); "Not used" only when
// every profile was counted and none uses the key.
[[nodiscard]] std::string key_subtitle(const encryption::EncryptionKey& key, time::Timestamp now,
                                       const std::set<std::string>& asking = {});

// Whether the key is known to be used: a profile is assigned it or has snapshots made with it.
[[nodiscard]] bool known_in_use(const encryption::EncryptionKey& key);
// The delete button's tooltip: "Delete key", "Cannot delete while key is in use", or, while some
// profile was not counted, "Cannot delete while its use is not known".
[[nodiscard]] std::string delete_tooltip(const encryption::EncryptionKey& key);

// How far the page has come counting one profile's snapshots for the keys' use.
struct ProfileCount {
    enum class State {
        Asking,    // its listing is on its way (or waits for its turn)
        Counted,   // its snapshots came
        NotAsked,  // its listing failed: `why_not` says why, naming the profile and its server
    };
    profile::BackupProfile profile;  // as ListProfiles gives it: id, name, repository, key
    State state = State::Asking;
    std::vector<restore::PbsSnapshotInfo> snapshots;
    std::string why_not;
};

// The stored keys with their use as far as counted: every profile's assignment, the snapshots of
// the profiles counted, and the names of the others in profiles_not_asked (so none reads unused).
[[nodiscard]] std::vector<encryption::EncryptionKey> keys_with_counts(std::vector<encryption::EncryptionKey> keys,
                                                                      const std::vector<ProfileCount>& counts);
// The names of the profiles whose answer is still awaited.
[[nodiscard]] std::set<std::string> profiles_asking(const std::vector<ProfileCount>& counts);
// The sentences of the profiles that could not be asked, one a line, in profile order.
[[nodiscard]] std::string not_asked_text(const std::vector<ProfileCount>& counts);

// The file name offered when a key file is saved: the trimmed key name with every character
// other than a letter, a digit, "-", "." or "_" replaced by "_", "encryption-key" when nothing is
// left, and ".json" appended unless it already ends so (any case).
[[nodiscard]] std::string suggested_export_file_name(std::string_view key_name);

// The field checks of the key dialogs: the message of the first check that fails (translated),
// or none when the request may be sent.
[[nodiscard]] std::optional<std::string> check_create_fields(std::string_view password, std::string_view confirmation);
[[nodiscard]] std::optional<std::string> check_import_fields(std::string_view name, std::string_view password,
                                                             bool file_chosen);
[[nodiscard]] std::optional<std::string> check_store_password_fields(std::string_view password);

// The create request from the dialog's fields: the name and the hint trimmed, the hint absent when
// nothing is left of it, the password as typed.
[[nodiscard]] encryption::CreateEncryptionKeyInput create_input(std::string_view name, std::string password,
                                                                std::string_view hint);

// Numbers the key-list loads so that only the latest one's answer is shown: two loads in flight
// would otherwise both append their rows.
class LoadSequence {
public:
    // The number of a load that starts now; every earlier one is outdated from here on.
    std::uint64_t begin() { return ++latest_; }
    [[nodiscard]] bool is_latest(std::uint64_t load) const { return load == latest_; }

private:
    std::uint64_t latest_ = 0;
};

}  // namespace corvanta::encryption_keys
