// Every themed icon the desktop program shows, in one table: code names an icon by its role
// (icons::name(Icon::Pending)), never by a literal name. Each role has the name asked for first
// and, where Debian 12's theme (Adwaita 43) lacks that name, a fallback it has; the widget side
// (icons::shown_name) shows the first of the two the display's icon theme has, so no broken-image
// icon appears. A widget test checks every entry against the installed theme, and that no source
// below gui/ names an icon outside this file.
//
// Free of the toolkit: the models pick icons too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvanta::icons {

enum class Icon : std::uint8_t {
    OverviewPage,
    ProfilesPage,
    RestorePage,
    EncryptionPage,
    SettingsPage,
    LogPage,
    AboutPage,
    ShowSidebar,
    Success,
    Warning,
    Error,
    Running,
    Pending,
    Cancelled,
    HealthUnknown,
    Paused,
    Stop,
    UpdateAvailable,
    CheckUpdates,
    OpenFolder,
    Copy,
    Edit,
    Remove,
    Folder,
    Pattern,
    Command,
    KeyMissing,
    KeyConfigured,
    OwnServer,
    Web,
    More,
    Encrypted,
    NotEncrypted,
    ExportFile,
    ImportFile,
    EditProfile,
    RunHistory,
    StartBackup,
    CancelBackup,
    AddItem,
    Information,
    ExternalLink,
    Package,
    EncryptionKey,
    StorePassword,
    SaveCopy,
    MountArchive,
    Mounting,
    Snapshot,
    GoBack,
    GoUp,
    SelectAll,
    ClearSelection,
    Expanded,
    Collapsed,
    FileEntry,
    MainMenu,
    WindowFallback,
    AppFallback,
    TrayStartBackup,
    Quit,
};

struct IconEntry {
    Icon icon;
    std::string_view name;
    // Shown where the theme lacks `name`; empty when Adwaita 43 has `name`.
    std::string_view fallback;
};

inline constexpr IconEntry kIconTable[] = {
    // The pages (the stack's page icons).
    {Icon::OverviewPage, "view-dashboard-symbolic", "view-grid-symbolic"},
    {Icon::ProfilesPage, "document-properties-symbolic", {}},
    {Icon::RestorePage, "folder-download-symbolic", {}},
    {Icon::EncryptionPage, "security-high-symbolic", {}},
    {Icon::SettingsPage, "emblem-system-symbolic", {}},
    {Icon::LogPage, "text-x-generic-symbolic", {}},
    {Icon::AboutPage, "help-about-symbolic", {}},
    {Icon::ShowSidebar, "sidebar-show-symbolic", {}},
    // Run and health states.
    {Icon::Success, "emblem-ok-symbolic", {}},
    {Icon::Warning, "dialog-warning-symbolic", {}},
    {Icon::Error, "dialog-error-symbolic", {}},
    {Icon::Running, "view-refresh-symbolic", {}},
    {Icon::Pending, "clock-symbolic", "document-open-recent-symbolic"},
    {Icon::Cancelled, "process-stop-symbolic", {}},
    {Icon::HealthUnknown, "help-about-symbolic", {}},
    {Icon::Paused, "media-playback-pause-symbolic", {}},
    // Buttons and rows.
    {Icon::Stop, "media-playback-stop-symbolic", {}},
    {Icon::UpdateAvailable, "software-update-available-symbolic", {}},
    {Icon::CheckUpdates, "system-software-update-symbolic", "software-update-available-symbolic"},
    {Icon::OpenFolder, "folder-open-symbolic", {}},
    {Icon::Copy, "edit-copy-symbolic", {}},
    {Icon::Edit, "document-edit-symbolic", {}},
    // The profile editor's lists: remove an entry; a folder, an exclude pattern, a hook command.
    {Icon::Remove, "user-trash-symbolic", {}},
    {Icon::Folder, "folder-symbolic", {}},
    {Icon::Pattern, "text-x-generic-symbolic", {}},
    {Icon::Command, "utilities-terminal-symbolic", {}},
    // The first-run card.
    {Icon::KeyMissing, "security-high-symbolic", {}},
    {Icon::KeyConfigured, "object-select-symbolic", {}},
    {Icon::OwnServer, "network-server-symbolic", {}},
    {Icon::Web, "globe-symbolic", "web-browser-symbolic"},
    {Icon::More, "view-more-symbolic", {}},
    // The Profiles page and its run history.
    {Icon::Encrypted, "security-high-symbolic", {}},
    {Icon::NotEncrypted, "security-low-symbolic", {}},
    {Icon::ExportFile, "document-save-symbolic", {}},
    {Icon::ImportFile, "document-open-symbolic", {}},
    {Icon::EditProfile, "edit-symbolic", "document-edit-symbolic"},
    {Icon::RunHistory, "document-open-recent-symbolic", {}},
    {Icon::StartBackup, "media-playback-start-symbolic", {}},
    {Icon::CancelBackup, "process-stop-symbolic", {}},
    {Icon::AddItem, "list-add-symbolic", {}},
    {Icon::Information, "dialog-information-symbolic", {}},
    {Icon::ExternalLink, "external-link-symbolic", "send-to-symbolic"},
    {Icon::Package, "package-x-generic-symbolic", {}},
    // The Encryption page: its callout, a key row's shield and its buttons.
    {Icon::EncryptionKey, "security-high-symbolic", {}},
    {Icon::StorePassword, "dialog-password-symbolic", {}},
    {Icon::SaveCopy, "document-save-symbolic", {}},
    // An archive's mount button: mount it, a mount under way (mounted shows Success).
    {Icon::MountArchive, "folder-visiting-symbolic", {}},
    {Icon::Mounting, "content-loading-symbolic", {}},
    // The Restore page: snapshot and archive rows, the browser's buttons.
    {Icon::Snapshot, "drive-harddisk-symbolic", {}},
    {Icon::GoBack, "go-previous-symbolic", {}},
    {Icon::GoUp, "go-up-symbolic", {}},
    {Icon::SelectAll, "edit-select-all-symbolic", {}},
    {Icon::ClearSelection, "edit-clear-symbolic", {}},
    {Icon::Expanded, "pan-down-symbolic", {}},
    {Icon::Collapsed, "pan-end-symbolic", {}},
    {Icon::FileEntry, "text-x-generic-symbolic", {}},
    // The header bar's primary menu.
    {Icon::MainMenu, "open-menu-symbolic", {}},
    // The window icon when the theme has no application icon.
    {Icon::WindowFallback, "drive-harddisk-symbolic", {}},
    // The tray: its icon name without an application icon, and its menu's own entries. The tray
    // host looks these names up in its own theme, with no fallback of ours, so each is a name
    // Adwaita 43 has.
    {Icon::AppFallback, "drive-harddisk-symbolic", {}},
    {Icon::TrayStartBackup, "media-playback-start-symbolic", {}},
    {Icon::Quit, "application-exit-symbolic", {}},
};

// The table lists the roles in their order, each once.
inline constexpr bool table_in_role_order() {
    std::size_t i = 0;
    for (const auto& entry : kIconTable) {
        if (static_cast<std::size_t>(entry.icon) != i++) return false;
    }
    return i == static_cast<std::size_t>(Icon::Quit) + 1;
}
static_assert(table_in_role_order(), "kIconTable lists every Icon once, in the enum's order");

// The name asked for first (a NUL-terminated literal).
constexpr const char* name(Icon icon) { return kIconTable[static_cast<std::size_t>(icon)].name.data(); }

// The table entry with this name (the first one), or null for a name not in the table.
constexpr const IconEntry* find_entry(std::string_view icon_name) {
    for (const auto& entry : kIconTable) {
        if (entry.name == icon_name) return &entry;
    }
    return nullptr;
}

}  // namespace corvanta::icons
