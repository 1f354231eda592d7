// The Encryption page's dialogs: create a key (then offer to save a copy of its file), import a
// key file, store the password of a key. Each checks its own fields (a failed check is a toast and
// the dialog stays open), then closes and sends one request; the outcome is a toast. The import
// dialog alone stays open while its request runs and shows a refusal in itself. The password
// goes only into the request, whose copies are wiped when the call is done.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "core/base/text.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/object_slot.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/keys/encryption_keys.hpp"
#include "gui/keys/encryption_keys_model.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/widgets/form_fields.hpp"
#include "gui/widgets/info_callout.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/message.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::encryption_keys {

using i18n::tr_fmt;
using icons::Icon;

namespace {

using Key = encryption::EncryptionKey;
using Shared = std::shared_ptr<AdwToastOverlay>;

// A request holding a password, wiped when the last copy of the call's body goes.
template <class Input>
struct WipedInput {
    // The worker's call reads the request here through a reference, so the password is not copied
    // out of the wrapper on its way to the client function.
    Input input;
    // A copy would be a second password buffer with a life of its own. With copying deleted and a
    // destructor declared there is no implicit move either, so an instance stays where make_shared
    // built it and is shared by pointer.
    WipedInput(const WipedInput&) = delete;
    WipedInput& operator=(const WipedInput&) = delete;
    explicit WipedInput(Input in) : input(std::move(in)) {}
    // Works for whatever Input has a password member that text::wipe accepts. The other fields,
    // such as a name or a hint, are left alone.
    ~WipedInput() { text::wipe(input.password); }
};

// The store-password request: the password alone.
struct PasswordOnly {
    // Named password because WipedInput's destructor wipes a member of that name; the key id
    // travels beside it in the call's own capture.
    std::string password;
};

// The frame every key dialog shares: a modal window with "Cancel" at the header's start, the
// action button at its end, and a body box for the rows.
struct Frame {
    // The frame's pointers are borrowed: the widget tree owns the widgets, so they may be used
    // only while the window exists.
    GtkWidget* window;
    GtkWidget* body;
    GtkWidget* action;
    GtkWidget* rows;  // a boxed list for the entry rows, appended to the body by add_rows()
};

// Builds the window but does not present it. The caller fills the body, connects the action button
// and presents the window last. The name is the window's widget name, while the two header buttons
// have the same names in every key dialog.
Frame dialog_frame(GtkWindow* parent, const std::string& title, int width, int height, const std::string& action_label,
                   const char* name) {
    GtkWidget* window = compat::dialog_window_new(parent, title, width, height);
    gtk_widget_set_name(window, name);
    GtkWidget* header = adw_header_bar_new();
    // With the window's own title buttons off at both ends, the header offers just Cancel and the
    // action button.
    adw_header_bar_set_show_end_title_buttons(ADW_HEADER_BAR(header), FALSE);
    adw_header_bar_set_show_start_title_buttons(ADW_HEADER_BAR(header), FALSE);
    GtkWidget* cancel = gtk_button_new_with_label(tr_fmt("Cancel").c_str());
    gtk_widget_set_name(cancel, "key-dialog-cancel");
    GtkWidget* action = gtk_button_new_with_label(action_label.c_str());
    gtk_widget_add_css_class(action, "suggested-action");
    gtk_widget_set_name(action, "key-dialog-action");
    adw_header_bar_pack_start(ADW_HEADER_BAR(header), cancel);
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), action);
    // The raw window pointer is enough here: the button sits inside that window, so its handler
    // cannot be clicked after the window is gone.
    glib::connect(cancel, "clicked", [window](GtkButton*) { gtk_window_destroy(GTK_WINDOW(window)); });

    GtkWidget* body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    // The four setters share one signature, so a loop gives the body the same margin on each side.
    for (auto* margin : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom, gtk_widget_set_margin_start,
                         gtk_widget_set_margin_end}) {
        margin(body, 12);
    }
    gtk_widget_set_vexpand(body, TRUE);
    adw_window_set_content(ADW_WINDOW(window), compat::toolbar_view_new(header, body));
    // Created here but not yet placed, so that a dialog can put its text into the body first. Rows
    // may be added to the list before it has a parent; they show only once add_rows() has run.
    GtkWidget* rows = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(rows), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(rows, "boxed-list");
    return {window, body, action, rows};
}

// Call it once per dialog, at the point where the rows belong: the body stacks its children in the
// order of appending. The import dialog appends its text, then the rows, then the error label, and
// they appear from top to bottom in that order.
void add_rows(const Frame& frame) { gtk_box_append(GTK_BOX(frame.body), frame.rows); }

// Appends to frame.rows, so the order of the calls is the order on screen. The returned row is
// borrowed and is read later through text_of().
GtkWidget* entry_row(const Frame& frame, const std::string& title, const char* name, bool password) {
    GtkWidget* row = password ? compat::password_entry_row_new() : compat::entry_row_new();
    // libadwaita reads a row title as markup by default, so this comes before the title is set; a
    // translation with an ampersand then shows as written.
    compat::disable_row_markup(row);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    gtk_widget_set_name(row, name);
    if (password) form_fields::name_reveal_button(row);
    gtk_list_box_append(GTK_LIST_BOX(frame.rows), row);
    return row;
}

GtkWidget* dim_label(const std::string& text) {
    GtkWidget* label = gtk_label_new(nullptr);
    // Set as plain text, not markup: the store-password dialog puts the key's name into this text,
    // and a name such as "a<b" must show as it is.
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_add_css_class(label, "dim-label");
    return label;
}

// Returns a copy, because GTK's pointer belongs to the widget and dies with it. For a password row
// this means that the caller holds its own copy, to be wiped or moved into a request.
std::string text_of(GtkWidget* editable) { return gtk_editable_get_text(GTK_EDITABLE(editable)); }

// Closes the dialog if it is still there.
void close(const std::shared_ptr<glib::WeakSlot<GtkWindow>>& weak) {
    // The slot hands out a strong reference, or null once the window is gone. The reference keeps
    // the window valid through the destroy call and must be given back afterwards, or the window
    // would never be freed.
    if (GtkWindow* window = weak->get()) {
        gtk_window_destroy(window);
        g_object_unref(window);
    }
}

// The button handlers hold this slot rather than a strong reference: a handler belongs to a button
// inside the window, so a strong one would make the window keep itself alive. The shared pointer
// lets the handlers and their later callbacks look at one slot.
std::shared_ptr<glib::WeakSlot<GtkWindow>> weak_window(GtkWidget* window) {
    auto weak = std::make_shared<glib::WeakSlot<GtkWindow>>();
    weak->set(GTK_WINDOW(window));
    return weak;
}

// Runs one key call on a worker: `call` gets the proxy, `done` the decoded key on the GTK thread.
template <class Call, class Done>
void spawn_key_call(Call call, Done done) {
    // Each call makes its own connection on the worker. A failed connection is returned as the
    // call's error, so `done` handles an unreachable service and a refused request in the same
    // branch.
    dbus_runtime::spawn<Key>(
        [call = std::move(call)]() -> dbus_client::Result<Key> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            return call(*proxy);
        },
        std::move(done));
}

// Runs after the create dialog has closed, so nothing here touches that dialog. The parent is the
// window that the dialog was opened over; it is held until the answer because the export prompt
// opens over it.
void send_create(GtkWindow* parent, const Shared& overlay, encryption::CreateEncryptionKeyInput input) {
    // The call's body may be copied on its way to the worker. Its copies share this one request,
    // so there is one password to wipe, when the last of them goes.
    auto request = std::make_shared<WipedInput<encryption::CreateEncryptionKeyInput>>(std::move(input));
    auto held_parent = glib::share(parent);
    spawn_key_call(
        [request](dbus_client::CorvantaDaemonProxy& proxy) {
            return dbus_client::create_encryption_key(proxy, request->input);
        },
        [overlay, held_parent](dbus_client::Result<Key> key) {
            // The dialog is already closed, so a toast is the one place left for the error; the
            // user opens the dialog again to retry.
            if (!key) {
                show_toast(overlay.get(), tr_fmt("Could not create key: {err}", {{"err", key.error().display()}}));
                return;
            }
            // The toast stays for 8 seconds instead of the default time, as it asks the user to do
            // something.
            show_toast(overlay.get(), tr_fmt("Key «{name}» created — save a backup copy now.", {{"name", key->name}}),
                       8);
            refresh_list_internal();
            main_window::host().refresh_page(main_window::Page::Overview);
            prompt_export_after_create(held_parent.get(), key->id, key->name, overlay.get());
        });
}

}  // namespace

// Fields are read when the action button is clicked, not while typing. A refusal leaves the window
// and its entries as they are; otherwise the values go into the input, the dialog closes and
// send_create() takes over.
void show_create_dialog(GtkWindow* parent, AdwToastOverlay* overlay) {
    const Frame frame =
        dialog_frame(parent, tr_fmt("Create encryption key"), 520, 480, tr_fmt("Create"), "key-create-dialog");
    gtk_box_append(GTK_BOX(frame.body),
                   profiles::build_info_callout_with_icon(
                       icons::name(Icon::Information), std::nullopt, tr_fmt("Create encryption key"),
                       tr_fmt("A new PBS encryption key will be created. Save a backup copy immediately (password "
                              "manager, USB, safe). Without key and password, encrypted backups cannot be restored.")));
    GtkWidget* name = entry_row(frame, tr_fmt("Name"), "key-name", false);
    // A ready-made name, so the user can go straight to the password; it can be overwritten like
    // other text.
    gtk_editable_set_text(GTK_EDITABLE(name), tr_fmt("Laptop backup key").c_str());
    GtkWidget* password = entry_row(frame, tr_fmt("Encryption password"), "key-password", true);
    GtkWidget* confirm = entry_row(frame, tr_fmt("Confirm password"), "key-confirm", true);
    GtkWidget* hint = entry_row(frame, tr_fmt("Password hint (optional)"), "key-hint", false);
    add_rows(frame);

    auto weak = weak_window(frame.window);
    Shared held_overlay = glib::share(overlay);
    auto held_parent = glib::share(parent);
    // The captured row pointers are plain ones. They stay valid for as long as the button can be
    // clicked, since the rows and the button live in the same window.
    glib::connect(frame.action, "clicked", [=](GtkButton*) {
        std::string typed = text_of(password);
        std::string again = text_of(confirm);
        const auto refused = check_create_fields(typed, again);
        // The confirmation serves the comparison alone and is wiped on both paths. The first copy
        // is wiped only on a refusal, as otherwise it moves on into the request.
        text::wipe(again);
        if (refused) {
            text::wipe(typed);
            show_toast(held_overlay.get(), *refused);
            return;
        }
        auto input = create_input(text_of(name), std::move(typed), text_of(hint));
        // Closing drops this handler's captures: keep what the request needs first.
        Shared toasts = held_overlay;
        auto main_window = held_parent;
        close(weak);
        send_create(main_window.get(), toasts, std::move(input));
    });
    gtk_window_present(GTK_WINDOW(frame.window));
}

// Opens the question and returns; the export starts from the answer callback. Answering "Later"
// does nothing more, and the key stays in the list.
void prompt_export_after_create(GtkWindow* parent, std::int64_t key_id, std::string_view key_name,
                                AdwToastOverlay* overlay) {
    auto held_parent = glib::share(parent);
    Shared held_overlay = glib::share(overlay);
    GtkWidget* dialog = compat::confirmation_dialog_new(
        parent, "key-export-prompt", tr_fmt("Save encryption key backup"),
        tr_fmt("Store a copy of the key file outside Corvanta. You need the key file and password to restore "
               "encrypted backups."),
        {"later", tr_fmt("Later")}, {"export", tr_fmt("Save copy…")}, ADW_RESPONSE_SUGGESTED,
        compat::DefaultAnswer::Affirm, [=, name = std::string(key_name)](bool affirmed) {
            if (affirmed) export_key_file(held_parent.get(), key_id, name, held_overlay.get());
        });
    gtk_window_present(GTK_WINDOW(dialog));
}

namespace {

using WeakWindow = std::shared_ptr<glib::WeakSlot<GtkWindow>>;
using ChosenFile = std::shared_ptr<std::optional<std::filesystem::path>>;

// The import dialog's key file row and its "Choose file…" button.
std::pair<GtkWidget*, GtkWidget*> key_file_row() {
    // Returns the row first and its button second: the caller puts the row into the list and
    // connects the button, whose handler rewrites the row's subtitle.
    GtkWidget* file_row = compat::plain_action_row(tr_fmt("Key file"), tr_fmt("No file selected yet"));
    gtk_widget_set_name(file_row, "key-file");
    GtkWidget* choose = gtk_button_new_with_label(tr_fmt("Choose file…").c_str());
    gtk_widget_set_valign(choose, GTK_ALIGN_CENTER);
    gtk_widget_set_name(choose, "key-choose-file");
    adw_action_row_add_suffix(ADW_ACTION_ROW(file_row), choose);
    return {file_row, choose};
}

// Where the import dialog shows why the service refused the key; hidden until then.
GtkWidget* import_error_label() { return util::hidden_message_label("key-import-error", "error", true); }

// "Choose file…" asks for the key file; the one chosen goes into `chosen` and shows in the row.
void connect_choose_file(GtkWidget* choose, GtkWidget* file_row, const ChosenFile& chosen, const WeakWindow& weak) {
    // The window is looked up twice, once to open the chooser and again when it answers, because
    // the dialog may be closed in between. Each lookup takes a reference that has to be released
    // on every way out.
    glib::connect(choose, "clicked", [=](GtkButton*) {
        GtkWindow* window = weak->get();
        if (window == nullptr) return;
        compat::choose_file(window, tr_fmt("Select encryption key file"),
                            [chosen, file_row, weak](std::optional<std::filesystem::path> path) {
                                GtkWindow* still = weak->get();
                                // Without a path the earlier choice and its subtitle stay as they
                                // were. Without a window the row is gone too, so file_row must not
                                // be touched.
                                if (!path || still == nullptr) {
                                    if (still != nullptr) g_object_unref(still);
                                    return;
                                }
                                *chosen = std::move(path);
                                // A file name need not be valid UTF-8, which GTK labels require;
                                // this makes a displayable string that the caller has to free.
                                gchar* shown = g_filename_display_name(chosen->value().c_str());
                                adw_action_row_set_subtitle(ADW_ACTION_ROW(file_row), shown);
                                g_free(shown);
                                g_object_unref(still);
                            });
        // Opening the chooser needed this reference; the answer callback takes its own, so an open
        // chooser does not keep a closed dialog alive.
        g_object_unref(window);
    });
}

// Sends the import (taking the input's password over, not copying it). The dialog stays open until
// the key is in: a refusal (a wrong password, a key already stored) shows in it, with the file,
// name and password still there to correct.
void send_import(encryption::ImportEncryptionKeyInput&& input, const Shared& held_overlay, const WeakWindow& weak,
                 GtkWidget* action, GtkWidget* error) {
    // Blocks a second click while the request runs, which would send the same import twice. Only a
    // refusal turns the button on again, as success closes the dialog.
    gtk_widget_set_sensitive(action, FALSE);
    // Hides the message of an earlier attempt, so a retry does not run beneath an outdated error.
    gtk_widget_set_visible(error, FALSE);
    auto request = std::make_shared<WipedInput<encryption::ImportEncryptionKeyInput>>(std::move(input));
    spawn_key_call(
        [request](dbus_client::CorvantaDaemonProxy& proxy) {
            return dbus_client::import_encryption_key(proxy, request->input);
        },
        [toasts = held_overlay, weak, action, error](dbus_client::Result<Key> key) {
            // Cancel still works during the request, so the window may be gone by now. The action
            // and error pointers are plain ones and may be used only when this lookup finds the
            // window.
            GtkWindow* open = weak->get();
            if (!key) {
                const std::string text = tr_fmt("Import failed: {err}", {{"err", key.error().display()}});
                // The user closed the dialog but the import went on and failed: the label no
                // longer exists, so the reason goes into a toast.
                if (open == nullptr) {
                    show_toast(toasts.get(), text);
                    return;
                }
                gtk_label_set_text(GTK_LABEL(error), message::readable_message(text).c_str());
                gtk_widget_set_visible(error, TRUE);
                gtk_widget_set_sensitive(action, TRUE);
                g_object_unref(open);
                return;
            }
            // Releases this callback's own reference first; close() takes another one and does
            // nothing if the dialog was cancelled. The toast and the refresh follow either way,
            // since closing the dialog does not stop the import and the key is now stored.
            if (open != nullptr) g_object_unref(open);
            close(weak);
            show_toast(toasts.get(), tr_fmt("Key «{name}» imported.", {{"name", key->name}}));
            refresh_list_internal();
        });
}

}  // namespace

// The file row and the action button work together through `chosen`: the first handler fills it,
// the second one checks and reads it. The action handler does not close the window; send_import()
// does so once the key is in.
void show_import_dialog(GtkWindow* parent, AdwToastOverlay* overlay) {
    const Frame frame =
        dialog_frame(parent, tr_fmt("Import encryption key"), 480, 360, tr_fmt("Import"), "key-import-dialog");
    gtk_box_append(GTK_BOX(frame.body), dim_label(tr_fmt("Choose the PBS key file (JSON), enter a display name and "
                                                         "the encryption password, then tap Import.")));
    const auto file = key_file_row();
    // Added directly, as it is no entry row, and before the entry rows so that it stands at the
    // top of the list.
    gtk_list_box_append(GTK_LIST_BOX(frame.rows), file.first);
    GtkWidget* name = entry_row(frame, tr_fmt("Name"), "key-name", false);
    GtkWidget* password = entry_row(frame, tr_fmt("Encryption password"), "key-password", true);
    add_rows(frame);
    GtkWidget* error = import_error_label();
    gtk_box_append(GTK_BOX(frame.body), error);
    GtkWidget* action = frame.action;

    // Empty until a file is picked. It is shared because the chooser's callback writes it while
    // the action handler holds its own copy of the pointer.
    auto chosen = std::make_shared<std::optional<std::filesystem::path>>();
    auto weak = weak_window(frame.window);
    Shared held_overlay = glib::share(overlay);
    connect_choose_file(file.second, file.first, chosen, weak);
    glib::connect(frame.action, "clicked", [=](GtkButton*) {
        std::string typed = text_of(password);
        if (const auto refused = check_import_fields(text_of(name), typed, chosen->has_value())) {
            text::wipe(typed);
            show_toast(held_overlay.get(), *refused);
            return;
        }
        encryption::ImportEncryptionKeyInput input;
        // The outer string is built within this statement, while the temporary from text_of()
        // still exists, so the trimmed name does not depend on it afterwards.
        input.name = std::string(text::trim_whitespace(text_of(name)));
        gchar* shown = g_filename_display_name(chosen->value().c_str());
        input.source_path = shown;
        g_free(shown);
        // Moved last, after the other fields are filled; from here on the input carries the
        // password and `typed` is not read again.
        input.password = std::move(typed);
        send_import(std::move(input), held_overlay, weak, action, error);
    });
    gtk_window_present(GTK_WINDOW(frame.window));
}

// Unlike the import dialog it closes before sending, so a wrong password is reported by a toast
// and the user opens the dialog again to retry.
void show_store_password_dialog(GtkWindow* parent, std::int64_t key_id, std::string_view key_name,
                                AdwToastOverlay* overlay) {
    const Frame frame = dialog_frame(parent, tr_fmt("Store encryption password"), 440, 280, tr_fmt("Store password"),
                                     "key-store-password-dialog");
    gtk_box_append(GTK_BOX(frame.body),
                   dim_label(tr_fmt("Enter the password for key «{name}». It is verified against the key file and "
                                    "stored securely for backups.",
                                    {{"name", key_name}})));
    GtkWidget* password = entry_row(frame, tr_fmt("Encryption password"), "key-password", true);
    add_rows(frame);

    auto weak = weak_window(frame.window);
    Shared held_overlay = glib::share(overlay);
    glib::connect(frame.action, "clicked", [=](GtkButton*) {
        std::string typed = text_of(password);
        if (const auto refused = check_store_password_fields(typed)) {
            show_toast(held_overlay.get(), *refused);
            return;
        }
        // The overlay is copied into a local before the window closes, because the answer callback
        // needs it long after this handler has ended.
        Shared toasts = held_overlay;
        close(weak);
        auto secret = std::make_shared<WipedInput<PasswordOnly>>(PasswordOnly{std::move(typed)});
        spawn_key_call(
            [secret, key_id](dbus_client::CorvantaDaemonProxy& proxy) {
                return dbus_client::store_encryption_key_password(proxy, key_id, secret->input.password);
            },
            [toasts](dbus_client::Result<Key> key) {
                if (!key) {
                    show_toast(toasts.get(),
                               tr_fmt("Could not store password: {err}", {{"err", key.error().display()}}));
                    return;
                }
                show_toast(toasts.get(), tr_fmt("Password stored for key «{name}».", {{"name", key->name}}));
                // Loads the keys again, so the key's row is brought in line with the newly stored
                // password.
                refresh_list_internal();
            });
    });
    gtk_window_present(GTK_WINDOW(frame.window));
}

}  // namespace corvanta::encryption_keys
