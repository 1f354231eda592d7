/*
 * Turns the loaded entries and the user's filter choices into the row positions and texts that the
 * log page shows. A pass normalises the search text once, then tests each entry by status, profile
 * and text, and keeps the indexes of those that pass all three. The functions hold no state of
 * their own: they read the LogPageState they are given and leave it unchanged. Indexes point into
 * its entries, so they no longer apply once that vector is replaced.
 */
#include "gui/log/logs_model.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "gui/state/activity_log_model.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::logs {

using i18n::tr_fmt;
using profile::ActivityLogEntry;
using profile::RunStatus;

// The position of each label is the number passes_status() switches on, so reordering or adding
// one means changing the cases and kStatusFilterCount too.
std::vector<std::string> status_filter_labels() {
    return {tr_fmt("All"),       tr_fmt("Successful"),  tr_fmt("Failed"),       tr_fmt("Skipped"),
            tr_fmt("Cancelled"), tr_fmt("In progress"), tr_fmt("System events")};
}

std::uint8_t status_filter_from_selected(std::uint32_t selected) {
    // The range is checked before narrowing: a plain cast would turn 257 into 1, "Successful".
    return selected < kStatusFilterCount ? static_cast<std::uint8_t>(selected) : 0;
}

std::vector<std::string> profile_names_from_entries(const std::vector<ActivityLogEntry>& entries) {
    std::vector<std::string> names;
    for (const ActivityLogEntry& entry : entries) {
        if (!entry.is_system) names.push_back(entry.profile_name);
    }
    // std::string compares by bytes (char_traits<char> compares as unsigned char).
    std::stable_sort(names.begin(), names.end());
    // unique() drops only adjacent duplicates, hence the sort first: B, A, B becomes A, B, B, then
    // A, B.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string search_query(std::string_view search_text) {
    return text::to_lower_unicode(text::trim_whitespace(search_text));
}

bool passes_status(const ActivityLogEntry& entry, std::uint8_t status_filter) {
    const RunStatus status = entry.run.status;
    switch (status_filter) {
        case 1: return !entry.is_system && status == RunStatus::Success;
        case 2: return !entry.is_system && status == RunStatus::Failed;
        case 3: return !entry.is_system && status == RunStatus::Skipped;
        case 4: return !entry.is_system && status == RunStatus::Cancelled;
        case 5: return !entry.is_system && profile::is_pending_or_running(status);
        // Runs still waiting to start count as in progress too.
        case 6: return entry.is_system;
        default: return true;
    }
}

bool passes_profile(const ActivityLogEntry& entry, const LogPageState& state) {
    // Names start at index 1: with two names, 2 reads the second, while 3 is out of range and lets
    // every entry pass.
    if (state.profile_index == 0 || state.profile_index - 1 >= state.profile_names.size()) return true;
    return entry.profile_name == state.profile_names[state.profile_index - 1];
}

bool matches_search(const ActivityLogEntry& entry, std::string_view query, time::Timestamp now) {
    if (query.empty()) return true;
    auto has = [query](std::string_view haystack) { return text::to_lower_unicode(haystack).find(query) != std::string::npos; };
    // Cheapest texts first; the title is the system event's own name, the subtitle the run's.
    if (entry.run.error_message && has(*entry.run.error_message)) return true;
    // A match here spares building the subtitle.
    if (has(entry.is_system ? entry.profile_name : activity_log::activity_title(entry.profile_name, entry.run))) {
        return true;
    }
    return has(activity_log::activity_subtitle(entry.run, now));
}

std::vector<std::size_t> filter_entries(const LogPageState& state, time::Timestamp now) {
    const std::string query = search_query(state.search_text);
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < state.entries.size(); ++i) {
        const ActivityLogEntry& entry = state.entries[i];
        // The text search comes last, so entries already ruled out by status or profile build no
        // texts.
        if (passes_status(entry, state.status_filter) && passes_profile(entry, state) && matches_search(entry, query, now)) {
            kept.push_back(i);
        }
    }
    return kept;
}

// Reads the clock once, so all entries are compared against the same moment.
std::vector<std::size_t> filter_entries(const LogPageState& state) { return filter_entries(state, time::now()); }

std::string empty_list_text(const LogPageState& state) {
    return state.entries.empty() ? tr_fmt("No log entries yet.") : tr_fmt("No log entries match the current filters.");
}

std::string loading_text() { return tr_fmt("Loading log…"); }

std::string load_error_text(std::string_view error) { return tr_fmt("Could not load log:") + " " + std::string(error); }

}  // namespace corvanta::logs
