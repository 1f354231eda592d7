// What the YAML export and import of a profile do below their file dialogs: the suggested file
// name, the two background jobs and the texts of their toasts. No toolkit; the jobs run on a worker
// of the call runner and never touch widgets.
//
// Export reads the profile from the database file directly (it works while the service is stopped)
// and replaces the chosen file atomically: a failure part-way leaves the old file as it was.
// Import reads the chosen file (at most kMaxFileBytes, so a huge or endless file cannot stall the
// program), parses it, and creates or updates the profile through the service; it changes nothing
// before that last call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/profile.hpp"
#include "core/store/profile_yaml/profile_yaml.hpp"
#include "gui/link/dbus_client.hpp"

namespace corvanta::profiles::profile_io {

// The largest profile file import reads; a larger one is "Could not read file.".
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// The profile name with every character that is neither a Unicode letter or number nor "-"
// replaced by "_", then ".yaml": "Laptop home/docs" gives "Laptop_home_docs.yaml".
[[nodiscard]] std::string suggested_file_name(std::string_view profile_name);

// Writes profile `profile_id` as YAML to `path`. The error is the failure's display text (the
// system's message for the write itself).
[[nodiscard]] dbus_client::Result<bool> export_job(const std::filesystem::path& path, std::int64_t profile_id);

// The first profile whose name equals `name` with only the ASCII letters compared without case.
[[nodiscard]] std::optional<std::int64_t> find_same_name(const std::vector<profile::BackupProfile>& profiles,
                                                         std::string_view name);

// What became of one profile of a file of several.
struct ProfileOutcome {
    std::string name;  // as spelled in the file
    bool updated = false;
    std::optional<std::string> error;  // why it was not imported (the error's display text)
};

// What an import did.
struct ImportReport {
    enum class Kind {
        Unreadable,  // the file could not be read, is not UTF-8 or is too large
        Invalid,     // not a profile document; `detail` is the reader's error text
        Done,        // the profile `name` (as spelled in the file) was created or `updated`
        Several,     // a file of several profiles: `each` says what became of each, in the file's order
    };
    Kind kind = Kind::Unreadable;
    std::string detail;
    std::string name;
    bool updated = false;
    std::vector<ProfileOutcome> each;
};

// The service part of an import: creates the profile, or updates the first of the same name (the
// stored token completing a document that names the token only). Returns (name, updated).
[[nodiscard]] dbus_client::Result<ImportReport> import_job(profile_yaml::ProfileYaml record, std::string name);

// The whole import of the file at `path`, as it runs on the worker: read, parse, import_job for the
// one profile, or for each of several (one refused, the others still imported). A profile of the
// same name takes the file's repository without its secret only for the server, port, user and
// token its stored secret was saved for (profile_yaml::merge_repository_for_update).
[[nodiscard]] dbus_client::Result<ImportReport> import_file(const std::filesystem::path& path);

// The toast texts (translated, unescaped); a failure names its reason.
[[nodiscard]] std::string export_toast(const dbus_client::Result<bool>& outcome);
// For a file of several profiles one line each (the body of the result's dialog), every refusal's
// reason in the same form: a sentence (capital first letter, closing stop) after the profile's name.
[[nodiscard]] std::string import_toast(const dbus_client::Result<ImportReport>& outcome);
// The heading of the dialog a file of several profiles is answered with: what became of them all
// ("Profiles imported", "Some profiles were not imported", "No profile was imported"); none for
// every other outcome, which a toast tells.
[[nodiscard]] std::optional<std::string> import_heading(const dbus_client::Result<ImportReport>& outcome);
// A reason as a sentence: its first letter upper case, a full stop at its end unless it ends in
// one ("." "!" "?" "…"); white space around it dropped.
[[nodiscard]] std::string as_sentence(std::string_view reason);
// Whether the import created or updated any profile (the list is then read again).
[[nodiscard]] bool import_changed_profiles(const dbus_client::Result<ImportReport>& outcome);

}  // namespace corvanta::profiles::profile_io
