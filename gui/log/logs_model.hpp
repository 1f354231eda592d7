// The log page's decisions, without the toolkit: its state, the names the profile filter offers,
// the three filters (status, profile, free text) and the texts of its placeholder rows.
//
// Filtering works on the entries already loaded and never calls the service; it runs on every
// keystroke of the search field, so it makes one pass over at most a few hundred entries and
// builds each entry's texts once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.hpp"
#include "core/model/profile.hpp"

namespace corvanta::logs {

// How many entries one refresh asks the service for.
inline constexpr std::uint32_t kEntryLimit = 500;
// The status filter's items, in the order of its list.
inline constexpr std::uint8_t kStatusFilterCount = 7;

// What the page knows between loads; the widgets read it and the filter handlers change it.
struct LogPageState {
    std::vector<profile::ActivityLogEntry> entries;  // the last good load, newest first
    std::vector<std::string> profile_names;          // the profile filter's items 1, 2, ...
    std::string search_text;                         // the search field's text, untrimmed
    std::uint32_t profile_index = 0;                 // 0 = all profiles
    std::uint8_t status_filter = 0;                  // 0 = all, see status_filter_labels()
    std::uint64_t entries_version = 0;               // counts the loads, so built rows can be matched
};

// "All", "Successful", "Failed", "Skipped", "Cancelled", "In progress", "System events"
// (translated), the status filter's items.
[[nodiscard]] std::vector<std::string> status_filter_labels();

// The status filter for the combo row's selected item: items past the list count as "All".
[[nodiscard]] std::uint8_t status_filter_from_selected(std::uint32_t selected);

// The names of the backup runs' profiles, each once, in byte order (system events left out).
[[nodiscard]] std::vector<std::string> profile_names_from_entries(const std::vector<profile::ActivityLogEntry>& entries);

// The search text as it is compared: trimmed, then lower-cased (full Unicode lower-casing).
[[nodiscard]] std::string search_query(std::string_view search_text);

// The three tests an entry must pass to be listed. `query` comes from search_query().
[[nodiscard]] bool passes_status(const profile::ActivityLogEntry& entry, std::uint8_t status_filter);
[[nodiscard]] bool passes_profile(const profile::ActivityLogEntry& entry, const LogPageState& state);
[[nodiscard]] bool matches_search(const profile::ActivityLogEntry& entry, std::string_view query, time::Timestamp now);

// The positions in `state.entries` of the entries that pass all three tests, in list order.
[[nodiscard]] std::vector<std::size_t> filter_entries(const LogPageState& state, time::Timestamp now);
[[nodiscard]] std::vector<std::size_t> filter_entries(const LogPageState& state);

// The one row shown when no entry is listed: "No log entries yet." when nothing is loaded, "No log
// entries match the current filters." otherwise.
[[nodiscard]] std::string empty_list_text(const LogPageState& state);

// "Loading log…".
[[nodiscard]] std::string loading_text();
// "Could not load log:", a space and the error's text.
[[nodiscard]] std::string load_error_text(std::string_view error);

}  // namespace corvanta::logs
