// The Profiles page: every backup profile as one row with its name, state, encryption, backup id,
// server and last-run or running status, and per row the YAML export, the editor, a copy, the run
// history and a backup's start or cancel. Its header creates a profile and imports one from a YAML
// file; below the list a callout leads to the partner's hosted backup service.
//
// The page keeps no model of its own: refresh_list() asks the service (ListProfiles, then
// ListStatuses, on one connection off the GTK thread) and, when both answers are in, brings the
// rows to them. The rows stay on screen while the calls run, and the answer changes only what
// differs: a profile that came back unchanged (with its status) keeps its row, the same widget, so
// a page shown again shows its last content at once and an unchanged answer changes no widget; a
// changed profile's row is replaced at its place, new profiles get rows at theirs, gone ones lose
// them. Overlapping refreshes are not ordered, the last completion wins. Each row acts on the copy
// of its profile taken when it was built.
//
// Everything here runs on the GTK thread except the bodies handed to the call runner.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/profile.hpp"
#include "gui/link/dbus_client.hpp"

namespace corvanta::profiles {

// GTK widget names, for lookups and tests.
inline constexpr const char* kPageName = "profiles-page";
inline constexpr const char* kListName = "profiles-list";
inline constexpr const char* kAddButtonName = "profiles-add";
inline constexpr const char* kImportButtonName = "profiles-import";
inline constexpr const char* kPartnerRowName = "profiles-partner-row";
inline constexpr const char* kEmptyRowName = "profiles-empty-row";
inline constexpr const char* kErrorRowName = "profiles-error-row";
inline constexpr const char* kRowName = "profile-row";  // one profile's GtkListBoxRow
inline constexpr const char* kRowTitleName = "profile-row-title";
inline constexpr const char* kRowSummaryName = "profile-row-summary";
inline constexpr const char* kRowPausedName = "profile-row-paused";
inline constexpr const char* kRowEncryptionName = "profile-row-encryption";
inline constexpr const char* kExportButtonName = "profile-export";
inline constexpr const char* kEditButtonName = "profile-edit";
inline constexpr const char* kDuplicateButtonName = "profile-duplicate";
inline constexpr const char* kHistoryButtonName = "profile-history";
inline constexpr const char* kStartButtonName = "profile-start";
inline constexpr const char* kCancelButtonName = "profile-cancel";

// The partner's web page, shown under the callout's row and opened by it.
[[nodiscard]] const char* partner_url();

// What every callback of the page holds: the page (or any widget holding the list), the main
// window (parent of the page's dialogs) and its toast overlay. Strong references.
struct PageContext {
    std::shared_ptr<GtkWidget> page;
    std::shared_ptr<GtkWindow> window;
    std::shared_ptr<AdwToastOverlay> overlay;
};
// Reloads the page's list; handed to the editor and the import as their on-saved action.
using RefreshCallback = std::shared_ptr<const std::function<void()>>;

// The two answers of one refresh, in the service's order.
struct ProfilesAndStatuses {
    std::vector<profile::BackupProfile> profiles;
    std::vector<profile::ProfileStatus> statuses;
};

// Builds the page for the main window and its toast overlay and returns its scroller; fills nothing.
[[nodiscard]] GtkWidget* build_page(GtkWindow* main_window, AdwToastOverlay* overlay);
// Reloads the list below `page` from the service; returns at once. Without a list below `page`
// the answer is dropped.
void refresh_list(GtkWidget* page, GtkWindow* main_window, AdwToastOverlay* overlay);
// The refresh's body (worker): one connection, ListProfiles and then ListStatuses; the first error.
[[nodiscard]] dbus_client::Result<ProfilesAndStatuses> daemon_list_profiles_and_statuses();
// Brings the rows of `list` to what `answer` holds: the error row, the empty row, or one row per
// profile in the service's order. Rows of profiles that came back unchanged stay (only a running
// backup's elapsed time is updated in them); as many leading profiles as had rows get theirs at
// once (at least the first screenful), the rest in chunks at idle priority; a later fill of the
// same list ends those chunks.
void fill_list(GtkListBox* list, const PageContext& context, const dbus_client::Result<ProfilesAndStatuses>& answer);
// One profile's row; it keeps a copy of the profile and status it shows.
[[nodiscard]] GtkWidget* profile_row(const profile::BackupProfile& profile,
                                     const std::optional<profile::ProfileStatus>& status, const PageContext& context,
                                     const RefreshCallback& refresh);
// Opens the partner's web page; a failure is only logged.
void open_cloud_backup_url(GtkWindow* main_window);

namespace detail {
// Called on the GTK thread with every answer of refresh_list(), before the page applies it; tests
// wait on it.
void set_answer_observer(std::function<void()> observer);
}  // namespace detail

}  // namespace corvanta::profiles
