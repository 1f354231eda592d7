// The Encryption page: the client-side encryption keys the service manages, one row per key, and
// every key operation: create, import, store a password, save a copy of the key file, delete.
//
// The page keeps no key data: each refresh asks for the stored keys and the profiles
// (ListEncryptionKeyRecords, ListProfiles: the service's own records, so they come at once whatever
// a server takes) while the rows stay on screen, and brings the rows to them: a key that came back
// unchanged keeps its row (the same widget), a changed or new key gets a row at its place, a gone
// key's row goes. Then each profile's snapshots are listed (a few at a time) and counted into the
// keys' use as its server answers; a profile whose listing fails is named as not asked, with one
// sentence naming its server, and no key reads as unused while any profile is not counted. Only
// the answers of the latest refresh are shown. Everything here runs
// on the GTK thread; service calls run through dbus_runtime::spawn and only their completions
// touch widgets. Key passwords travel only inside their request and are never logged.
//
// The dialogs live in encryption_keys_dialogs.cpp, the pure rules in encryption_keys_model.hpp.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/client/encryption.hpp"
#include "glib/object_slot.hpp"

namespace corvanta::encryption_keys {

// The page's context: the main window (parent of every dialog), its toast overlay, the key list
// and the line naming the profiles not asked.
struct PageCtx {
    glib::ObjectSlot<GtkWindow> main_window;
    glib::ObjectSlot<AdwToastOverlay> overlay;
    glib::ObjectSlot<GtkListBox> list;
    glib::ObjectSlot<GtkLabel> not_asked;
};

// Replaces the stored context (releasing the old one's references).
void set_page_ctx(GtkWindow* main_window, AdwToastOverlay* overlay, GtkListBox* list, GtkLabel* not_asked = nullptr);
// The stored context; null before the page was first built.
[[nodiscard]] const PageCtx* page_ctx();

// Builds the page (widget name "encryption-keys-page") and stores its context; the shell puts it
// into the stack and then refreshes it.
[[nodiscard]] GtkWidget* build_page(GtkWindow* main_window, AdwToastOverlay* overlay);

// Reloads the key list; nothing while no context is stored.
void refresh_list_internal();

// One key's row (widget name "key|<id>"); it keeps a copy of the key it shows. The profiles in
// `asking` are still being counted.
[[nodiscard]] GtkWidget* key_row(const encryption::EncryptionKey& key, AdwToastOverlay* overlay,
                                 const std::set<std::string>& asking = {});
namespace detail {
// Called on the GTK thread with every answer of refresh_list_internal() (an outdated one too),
// before the page applies it; tests wait on it.
void set_answer_observer(std::function<void()> observer);
// Called on the GTK thread after each profile's count (or its failure) of the latest refresh is shown.
void set_count_observer(std::function<void()> observer);
}  // namespace detail

// Adds a toast with the text (escaped: libadwaita 1.2 reads toast titles as markup) to `overlay`;
// `timeout_s` replaces the default time-out when given.
void show_toast(AdwToastOverlay* overlay, std::string_view text, std::optional<unsigned> timeout_s = std::nullopt);

// Saves a copy of the key's file where the user chooses, then marks the key as exported.
void export_key_file(GtkWindow* parent, std::int64_t key_id, std::string_view key_name, AdwToastOverlay* overlay);
// Asks whether to delete the key, and deletes it (over the context's main window).
void confirm_delete_key(std::int64_t key_id, std::string_view key_name, AdwToastOverlay* overlay);

// The key dialogs: each opens and returns at once.
void show_create_dialog(GtkWindow* parent, AdwToastOverlay* overlay);
void show_import_dialog(GtkWindow* parent, AdwToastOverlay* overlay);
void show_store_password_dialog(GtkWindow* parent, std::int64_t key_id, std::string_view key_name,
                                AdwToastOverlay* overlay);
// After a key was made: offers to save a copy of its file at once.
void prompt_export_after_create(GtkWindow* parent, std::int64_t key_id, std::string_view key_name,
                                AdwToastOverlay* overlay);

}  // namespace corvanta::encryption_keys
