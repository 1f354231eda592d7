/*
 * Turns the backup client's JSON listings into snapshot records and archive names.
 * parse_snapshot_list() finds the item array and hands each item to parse_snapshot_item(), which
 * settles the path first and then fills in size, archives, fingerprint and the encrypted flag, the
 * last of these from the two before it. parse_snapshot_files_json() reads a file listing down to
 * its ".pxar" names, sharing the array lookup and the suffix stripping. find_snapshot() then looks
 * up a user's or caller's text in such a list of records.
 */
#include "core/client/restore/snapshot_json.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/base/time.hpp"

namespace corvanta::restore {

namespace {

// The items of a listing: the top-level array, or the "data" array of an object.
const json::Value::Array* listing_items(const json::Value& value) {
    if (const auto* items = value.as_array()) return items;
    if (const auto* data = value.get("data")) return data->as_array();
    // Both callers answer null with an empty result, not an error.
    return nullptr;
}

// The value of `key`, or of `alternative` when `key` is absent.
const json::Value* member_or(const json::Value& item, std::string_view key, std::string_view alternative) {
    if (const auto* v = item.get(key)) return v;
    return item.get(alternative);
}

// A text member found by member_or(), or none when the member found holds something else.
std::optional<std::string> text_member_or(const json::Value& item, std::string_view key, std::string_view alternative) {
    // A member of the wrong type hides its alternative: with "backup-type" as a number, a textual
    // "backup_type" is not looked at.
    const auto* v = member_or(item, key, alternative);
    if (v == nullptr) return std::nullopt;
    if (auto s = v->as_str()) return std::string(*s);
    return std::nullopt;
}

// Seconds since the epoch in the form the client names snapshots with; none outside the years
// 0000 to 9999, which the four-digit form cannot state.
std::optional<std::string> format_backup_time(std::int64_t seconds) {
    static const std::int64_t lowest = time::days_from_civil(0, 1, 1) * 86400;
    // The 86399 seconds reach 23:59:59 of the last day, so all of 9999-12-31 is accepted.
    static const std::int64_t highest = time::days_from_civil(9999, 12, 31) * 86400 + 86399;
    if (seconds < lowest || seconds > highest) return std::nullopt;
    const auto c = time::civil_from_timestamp(time::Timestamp{seconds, 0});
    // Second 0 gives "1970-01-01T00:00:00Z". The fixed widths make text order equal time order,
    // which the sort in parse_snapshot_list() relies on.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

bool keep_listed_archive_text(std::string_view name) {
    // "index.json" has to be refused before the suffix test, which would let it in as ".json".
    if (name == "index.json" || name == "catalog.pcat1") return false;
    return name.ends_with(".pxar") || name.ends_with(".json") || name.find('.') == std::string_view::npos;
}

// Stricter than the filter for text listings: names ending in ".json" are dropped here.
bool keep_listed_archive_element(std::string_view name) {
    return name.ends_with(".pxar") || name.find('.') == std::string_view::npos;
}

}  // namespace

std::optional<std::uint64_t> json_u64(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number()) {
        if (auto u = value->as_u64()) return *u;
        // A negative number counts as 0, while the text "-5" fails the digit check below and gives
        // none.
        if (auto i = value->as_i64(); i && *i < 0) return 0;
        return std::nullopt;
    }
    if (auto s = value->as_str()) {
        std::string_view digits = *s;
        // std::from_chars takes no leading plus sign. Just one is removed, so "++5" gives none, as
        // does "+" alone.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        std::uint64_t out = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // With digits only left, this catches overflow: "18446744073709551616" is one above the
        // largest value and gives none.
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> json_fingerprint(const json::Value* value) {
    if (value == nullptr) return std::nullopt;
    const json::Value* text = value->is_object() ? value->get("text") : value;
    if (text == nullptr) return std::nullopt;
    const auto s = text->as_str();
    if (!s) return std::nullopt;
    const std::string_view trimmed = text::trim_whitespace(*s);
    // A blank fingerprint must become none, because the mere presence of one marks the snapshot as
    // encrypted.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The first key present decides: if it holds something other than text the result is none, and the
// later keys are not tried.
std::optional<std::string> snapshot_file_name(const json::Value& item) {
    for (std::string_view key : {"filename", "name", "file"}) {
        if (const auto* v = item.get(key)) {
            if (auto s = v->as_str()) return std::string(*s);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool snapshot_is_encrypted(const json::Value& item, const std::vector<std::string>& archives, bool has_fingerprint) {
    if (has_fingerprint) return true;
    for (const auto& a : archives) {
        if (a.ends_with("encrypted.key") || a == "encryption-key.json") return true;
    }
    // Reached only when neither fingerprint nor key file has decided, so the mode can add to that
    // evidence but not overrule it.
    const json::Value* mode = member_or(item, "crypt-mode", "crypt_mode");
    if (mode != nullptr) {
        if (auto s = mode->as_str()) return *s == "encrypt" || *s == "sign-only";
    }
    return false;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view strip_index_suffix(std::string_view name) {
    for (std::string_view suffix : {".didx", ".fidx", ".blob"}) {
        if (name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
            // One suffix at most comes off: "a.blob.didx" becomes "a.blob", and without the break
            // would go on to "a".
            break;
        }
    }
    return name;
}

std::vector<std::string> snapshot_item_archives(const json::Value* files) {
    std::vector<std::string> out;
    if (files == nullptr) return out;
    if (auto text = files->as_str()) {
        for (std::string_view word : text::split_whitespace(*text)) {
            // Stripping comes before the filter, which would refuse "root.pxar.didx" but keeps
            // "root.pxar".
            const std::string_view name = strip_index_suffix(word);
            if (keep_listed_archive_text(name)) out.emplace_back(name);
        }
        return out;
    }
    if (const auto* items = files->as_array()) {
        for (const auto& element : *items) {
            std::optional<std::string_view> raw = element.as_str();
            // The client lists a snapshot's files as objects named by "filename".
            if (!raw && element.is_object()) {
                if (const auto* f = element.get("filename")) raw = f->as_str();
            }
            // An element without a textual name is passed over; the rest still count.
            if (!raw) continue;
            const std::string_view name = strip_index_suffix(*raw);
            if (keep_listed_archive_element(name)) out.emplace_back(name);
        }
    }
    return out;
}

// Takes a textual "snapshot" as the path unchanged, or else builds type/id/time. With default id
// "pc", an item holding only "backup-time": 0 becomes "host/pc/1970-01-01T00:00:00Z". Type and id
// have fallbacks; a missing or unusable time gives none.
std::optional<PbsSnapshotInfo> parse_snapshot_item(const json::Value& item, std::string_view default_backup_id) {
    if (!item.is_object()) return std::nullopt;
    PbsSnapshotInfo info;
    const json::Value* snapshot = item.get("snapshot");
    if (snapshot != nullptr && snapshot->is_string()) {
        info.path = std::string(*snapshot->as_str());
    } else {
        const std::string type = text_member_or(item, "backup-type", "backup_type").value_or("host");
        const std::string id = text_member_or(item, "backup-id", "backup_id").value_or(std::string(default_backup_id));
        const json::Value* when = member_or(item, "backup-time", "backup_time");
        if (when == nullptr) return std::nullopt;
        std::string time_text;
        if (auto s = when->as_str()) {
            time_text = std::string(*s);
        } else if (auto seconds = when->as_i64()) {
            auto formatted = format_backup_time(*seconds);
            if (!formatted) return std::nullopt;
            time_text = std::move(*formatted);
        } else {
            return std::nullopt;
        }
        info.path = fmt::format("{}/{}/{}", type, id, time_text);
    }
    // A size of 0 may also mean that it was missing or unreadable.
    info.size_bytes = json_u64(item.get("size")).value_or(0);
    info.archives = snapshot_item_archives(item.get("files"));
    info.fingerprint = json_fingerprint(item.get("fingerprint"));
    info.encrypted = snapshot_is_encrypted(item, info.archives, info.fingerprint.has_value());
    return info;
}

Result<std::vector<PbsSnapshotInfo>> parse_snapshot_list(std::string_view text, std::string_view default_backup_id) {
    std::vector<PbsSnapshotInfo> out;
    const std::string_view trimmed = text::trim_whitespace(text);
    if (trimmed.empty()) return out;
    auto value = json::parse_value(trimmed);
    if (!value) return fail(CoreError::pbs_command("invalid snapshot list JSON: " + value.error().text()));
    const auto* items = listing_items(*value);
    if (items == nullptr) return out;
    for (const auto& item : *items) {
        auto info = parse_snapshot_item(item, default_backup_id);
        // One unusable item does not fail the whole list.
        if (!info) continue;
        const bool seen =
            std::any_of(out.begin(), out.end(), [&](const PbsSnapshotInfo& o) { return o.path == info->path; });
        // Of items with the same path the first is kept.
        if (!seen) out.push_back(std::move(*info));
    }
    // Descending by path text, so type and id weigh before time: newest first holds within one
    // type and id, not across the list.
    std::stable_sort(out.begin(), out.end(),
                     [](const PbsSnapshotInfo& a, const PbsSnapshotInfo& b) { return a.path > b.path; });
    return out;
}

std::vector<std::string> parse_snapshot_files_json(std::string_view text) {
    std::vector<std::string> out;
    const std::string_view trimmed = text::trim_whitespace(text);
    if (trimmed.empty()) return out;
    auto value = json::parse_value(trimmed);
    // Invalid JSON gives an empty list here, where parse_snapshot_list() reports an error.
    if (!value) return out;
    const auto* items = listing_items(*value);
    if (items == nullptr) return out;
    for (const auto& item : *items) {
        auto name = snapshot_file_name(item);
        if (!name) continue;
        const std::string_view archive = strip_index_suffix(*name);
        if (archive.ends_with(".pxar")) out.emplace_back(archive);
    }
    // std::unique removes only adjacent duplicates, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<PbsSnapshotInfo> find_snapshot(const std::vector<PbsSnapshotInfo>& snapshots, std::string_view text) {
    // The whole list is searched for the exact text first, so that an earlier partial match cannot
    // win over it.
    for (const auto& s : snapshots) {
        if (s.path == text) return s;
    }
    const std::string_view wanted = text::strip_slashes(text::trim_whitespace(text));
    for (const auto& s : snapshots) {
        const std::string_view path = s.path;
        if (path == wanted) return s;
        // The tail must start right after a slash: "pc/T" finds "host/pc/T", but "c/T" does not.
        // The size comparison comes first to keep the index from wrapping below zero. When several
        // paths share the tail, the first listed is returned.
        if (path.size() > wanted.size() && path.ends_with(wanted) && path[path.size() - wanted.size() - 1] == '/') {
            return s;
        }
        const auto slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last == wanted) return s;
    }
    return std::nullopt;
}

}  // namespace corvanta::restore
