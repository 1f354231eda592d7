/*
 * Turns key records and per-profile snapshot counts into the texts of the key list, and the key
 * dialogs' fields into error messages and a create request. The counts come first:
 * keys_with_counts writes them into the keys, and the subtitle, the in-use test and the delete
 * tooltip then read the result from there. profiles_asking, built from the same counts, lets the
 * subtitle tell a pending answer from a failed one. The functions share no state and work on their
 * arguments, apart from the clock, the local time zone and the current translation.
 */
#include "gui/keys/encryption_keys_model.hpp"

#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/base/text.hpp"
#include "core/client/restore/key_usage.hpp"
#include "gui/state/activity_log_model.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::encryption_keys {

using i18n::tr_fmt;

namespace {

// A running day number, so subtracting two of them works across month and year ends: 1 March 2025
// less 28 February 2025 is 1.
std::int64_t local_day(const time::LocalDateTime& t) { return time::days_from_civil(t.year, t.month, t.day); }

bool ends_with_json(std::string_view name) {
    constexpr std::string_view kExt = ".json";
    // Must come before the subtraction below, which would wrap around for a name shorter than the
    // extension and make substr throw.
    if (name.size() < kExt.size()) return false;
    std::string_view tail = name.substr(name.size() - kExt.size());
    for (std::size_t i = 0; i < kExt.size(); ++i) {
        // Only the name's side is lowered, so kExt has to stay in lower case.
        if (g_ascii_tolower(tail[i]) != kExt[i]) return false;
    }
    return true;
}

}  // namespace

std::string format_key_datetime(time::Timestamp at, time::Timestamp now) {
    const time::LocalDateTime local = time::local_from_timestamp(at).value_or(time::LocalDateTime{});
    const time::LocalDateTime today = time::local_from_timestamp(now).value_or(time::LocalDateTime{});
    // Counts calendar days, not spans of 24 hours: 23:30 seen at 00:10 the next day gives 1,
    // although 40 minutes have passed. A time on a later day gives a negative number and takes the
    // numeric form.
    const std::int64_t days_ago = local_day(today) - local_day(local);
    // Today and yesterday read as the log does; older dates keep one form in every language.
    if (days_ago == 0 || days_ago == 1) return activity_log::format_when(at, now);
    return fmt::format("{:02}.{:02}.{:04}, {:02}:{:02}", local.day, local.month, local.year, local.hour, local.minute);
}

std::string format_key_datetime(time::Timestamp at) { return format_key_datetime(at, time::now()); }

std::string format_key_profile_usage(const encryption::EncryptionKeyProfileUsage& usage) {
    // Snapshots win over the assignment: a profile that is assigned the key and has 3 snapshots
    // shows only the count.
    if (usage.encrypted_snapshots != 0) {
        const std::string count = std::to_string(usage.encrypted_snapshots);
        // The number itself picks the singular or plural form; its text only fills {count}.
        return i18n::tr_n("{profile} ({count} encrypted snapshot)", "{profile} ({count} encrypted snapshots)",
                          usage.encrypted_snapshots, {{"count", count}, {"profile", usage.profile_name}});
    }
    if (usage.assigned) return tr_fmt("{profile} (assigned)", {{"profile", usage.profile_name}});
    return usage.profile_name;
}

std::string key_subtitle(const encryption::EncryptionKey& key, time::Timestamp now,
                         const std::set<std::string>& asking) {
    std::string usage;
    // Puts the separator before every entry but the first, so the order of the calls below is the
    // order on the line.
    const auto add = [&usage](const std::string& entry) {
        if (!usage.empty()) usage += ", ";
        usage += entry;
    };
    for (const auto& entry : key.profile_usage) add(format_key_profile_usage(entry));
    std::uint64_t still_asking = 0;
    for (const auto& name : key.profiles_not_asked) {
        // Tested before the check for a known use, so a profile can count twice: one assigned the
        // key whose listing is pending gives "Office (assigned), still asking 1 profile…".
        if (asking.contains(name)) {
            ++still_asking;
            continue;
        }
        // A profile found using the key is named once, by its use.
        const bool named = std::any_of(key.profile_usage.begin(), key.profile_usage.end(),
                                       [&name](const auto& u) { return u.profile_name == name; });
        if (!named) add(tr_fmt("{profile} (not asked)", {{"profile", name}}));
    }
    if (still_asking > 0) {
        add(i18n::tr_n("still asking {count} profile…", "still asking {count} profiles…", still_asking,
                       {{"count", std::to_string(still_asking)}}));
    }
    // Reached with an empty text only if no profile was found using the key and none is in
    // profiles_not_asked, since each pending or unnamed one has added an entry above.
    if (usage.empty()) usage = tr_fmt("Not used");
    const std::string saved = key.last_exported_at ? format_key_datetime(*key.last_exported_at, now) : tr_fmt("Never");
    const std::string status = key.password_configured ? tr_fmt("Password stored") : tr_fmt("Password missing");
    // An absent hint and an empty one are treated alike. The hint is shown whether or not the
    // password is stored, as it may help when it is missing.
    const bool has_hint = key.password_hint && !key.password_hint->empty();
    const std::string password =
        has_hint ? tr_fmt("{status} — hint: {hint}", {{"status", status}, {"hint", *key.password_hint}}) : status;
    return tr_fmt("Created {when}", {{"when", format_key_datetime(key.created_at, now)}}) + "\n" +
           tr_fmt("Usage: {usage}", {{"usage", usage}}) + "\n" + tr_fmt("Last saved: {when}", {{"when", saved}}) +
           "\n" + password;
}

// An entry in profile_usage is not enough: one that is neither assigned nor has snapshots does not
// count here, though key_subtitle still names it.
bool known_in_use(const encryption::EncryptionKey& key) {
    return std::any_of(key.profile_usage.begin(), key.profile_usage.end(),
                       [](const auto& u) { return u.assigned || u.encrypted_snapshots > 0; });
}

std::string delete_tooltip(const encryption::EncryptionKey& key) {
    if (known_in_use(key)) return tr_fmt("Cannot delete while key is in use");
    // Comes after the known use, so a key with one certain user and one uncounted profile gets the
    // definite answer. in_use without a matching profile entry also ends here.
    if (key.in_use || !key.profiles_not_asked.empty()) return tr_fmt("Cannot delete while its use is not known");
    return tr_fmt("Delete key");
}

// Works on its own copy of the keys and returns it, leaving the caller's list as it was.
std::vector<encryption::EncryptionKey> keys_with_counts(std::vector<encryption::EncryptionKey> keys,
                                                        const std::vector<ProfileCount>& counts) {
    std::vector<profile::BackupProfile> profiles;
    std::vector<const std::vector<restore::PbsSnapshotInfo>*> listings;
    std::vector<std::string> not_counted;
    for (const auto& c : counts) {
        profiles.push_back(c.profile);
        const bool counted = c.state == ProfileCount::State::Counted;
        // profiles and listings run in parallel, one entry per count, with null for a profile not
        // counted. The pointers lead into `counts`, so it must not change until the calls below
        // are done.
        listings.push_back(counted ? &c.snapshots : nullptr);
        // Pending and failed profiles both go in, each name once. key_subtitle separates them
        // again with the set from profiles_asking.
        if (!counted && std::find(not_counted.begin(), not_counted.end(), c.profile.name) == not_counted.end()) {
            not_counted.push_back(c.profile.name);
        }
    }
    restore::fill_usage_from_listings(keys, profiles, listings);
    restore::note_profiles_not_asked(keys, not_counted);
    return keys;
}

std::set<std::string> profiles_asking(const std::vector<ProfileCount>& counts) {
    std::set<std::string> names;
    for (const auto& c : counts) {
        if (c.state == ProfileCount::State::Asking) names.insert(c.profile.name);
    }
    return names;
}

std::string not_asked_text(const std::vector<ProfileCount>& counts) {
    std::string text;
    for (const auto& c : counts) {
        if (c.state != ProfileCount::State::NotAsked) continue;
        if (!text.empty()) text += "\n";
        text += c.why_not;
    }
    return text;
}

// For example " Büro key/2 " becomes "Büro_key_2.json": letters are judged by Unicode, not ASCII,
// and the outer spaces are cut before any replacement. "backup.JSON" stays as it is.
std::string suggested_export_file_name(std::string_view key_name) {
    const std::string_view trimmed = text::trim_whitespace(key_name);
    std::string out;
    const char* p = trimmed.data();
    const char* end = trimmed.data() + trimmed.size();
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        // GLib returns null when no further character starts before `end`, which is the case for
        // the last one; without this the loop would lose it.
        if (next == nullptr) next = end;
        // Gives -1 or -2 for bytes that are not a complete UTF-8 character. Both are ruled out
        // before g_unichar_isalnum sees them, so such bytes become an underscore.
        const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(next - p));
        const bool kept = c == '-' || c == '.' || c == '_' ||
                          (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) && g_unichar_isalnum(c));
        if (kept) {
            out.append(p, next);
        } else {
            // One underscore per character, not per byte: "€" takes three bytes and leaves one.
            out += '_';
        }
        p = next;
    }
    // Only an empty or blank key name gets here; "///" has already become "___".
    if (out.empty()) out = "encryption-key";
    if (!ends_with_json(out)) out += ".json";
    return out;
}

std::optional<std::string> check_create_fields(std::string_view password, std::string_view confirmation) {
    if (password != confirmation) return tr_fmt("Passwords do not match.");
    // The service counts bytes too.
    if (password.size() < 8) return tr_fmt("Password must be at least 8 characters.");
    return std::nullopt;
}

std::optional<std::string> check_import_fields(std::string_view name, std::string_view password, bool file_chosen) {
    if (text::trim_whitespace(name).empty()) return tr_fmt("Name is required.");
    // Tested untrimmed, unlike the name: a password made of spaces is accepted, because spaces are
    // part of it.
    if (password.empty()) return tr_fmt("Encryption password is required.");
    if (!file_chosen) return tr_fmt("Choose a key file first.");
    return std::nullopt;
}

// Asks only that something was typed; the minimum length of check_create_fields is not applied
// here.
std::optional<std::string> check_store_password_fields(std::string_view password) {
    if (password.empty()) return tr_fmt("Encryption password is required.");
    return std::nullopt;
}

encryption::CreateEncryptionKeyInput create_input(std::string_view name, std::string password, std::string_view hint) {
    encryption::CreateEncryptionKeyInput input;
    input.name = std::string(text::trim_whitespace(name));
    input.password = std::move(password);
    const std::string_view trimmed_hint = text::trim_whitespace(hint);
    // Left unset rather than set to an empty text, so a blank field means that there is no hint.
    if (!trimmed_hint.empty()) input.password_hint = std::string(trimmed_hint);
    return input;
}

}  // namespace corvanta::encryption_keys
