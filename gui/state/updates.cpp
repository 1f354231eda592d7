#include "gui/state/updates.hpp"

#include <adwaita.h>

#include <memory>
#include <string>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/jobs/updates/release.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/object_slot.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/state/dialog_names.hpp"
#include "gui/state/updates_install.hpp"
#include "gui/state/updates_model.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::updates {

namespace {

using i18n::tr_fmt;

constexpr const char* kUpdatesLog = "corvanta::updates";

inline thread_local PromptMemory PROMPTS;
// An update prompt is waiting for the release notes to close.
inline thread_local bool PROMPT_WAITING = false;
inline thread_local std::function<void(const std::string&)> URI_OPENER;
// The update dialog on screen, if any: one at a time.
inline thread_local glib::WeakSlot<GtkWidget> OPEN_DIALOG;
// What an update dialog shows, kept on it: its form and the release's tag.
constexpr const char* kShownReleaseKey = "corvanta-update-release";

std::string shown_release_key(DialogForm form, const UpdateAvailability& availability) {
    return std::to_string(static_cast<int>(form)) + "|" + availability.tag + "|" + availability.version;
}

// The update dialog still on screen (a new reference), or null. A dialog answered or closed has
// left the toplevels even while something still holds it.
GtkWidget* open_update_dialog() {
    GtkWidget* dialog = OPEN_DIALOG.get();
    if (dialog == nullptr) return nullptr;
    GListModel* tops = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
        glib::Ptr<GObject> top(static_cast<GObject*>(g_list_model_get_item(tops, i)));
        if (top.get() == G_OBJECT(dialog)) return dialog;
    }
    g_object_unref(dialog);
    OPEN_DIALOG.clear();
    return nullptr;
}

void on_dialog_response(DialogForm form, const UpdateAvailability& availability, GtkWindow* parent,
                        std::string_view response) {
    switch (dialog_action(form, response)) {
        case DialogAction::StartInstall:
            util::show_toast(tr_fmt("Downloading update…"));
            start_install_flow(availability, parent);
            break;
        case DialogAction::OpenReleasePage: open_uri(parent, availability.release_url); break;
        case DialogAction::Dismiss: dismiss_available_update(); break;
        case DialogAction::Nothing: break;
    }
}

}  // namespace

void connect_check_button(GtkWidget* row) {
    auto* weak = new glib::WeakSlot<GtkWidget>();
    weak->set(row);
    auto on_activated = +[](AdwActionRow*, gpointer data) {
        glib::Ptr<GtkWidget> self(static_cast<glib::WeakSlot<GtkWidget>*>(data)->get());
        if (self) set_row_subtitle(self.get(), tr_fmt("Checking for updates…"));
        run_check_interactive(app_settings::load_app_settings().updates.channel, self.get());
    };
    g_signal_connect_data(
        row, "activated", G_CALLBACK(on_activated), weak,
        [](gpointer d, GClosure*) { delete static_cast<glib::WeakSlot<GtkWidget>*>(d); }, GConnectFlags{});
}

void run_check_interactive(app_settings::UpdateChannel channel, GtkWidget* asking_row) {
    refresh_status_row_subtitle(tr_fmt("Checking for updates…"));
    util::show_toast_only(tr_fmt("Checking for updates…"));
    // The row that started the check says how it ended, as the status row does: a row left on
    // "Checking for updates…" reads as a check that never ends.
    auto asking = std::make_shared<glib::WeakSlot<GtkWidget>>();
    asking->set(asking_row);
    const std::string argument = channel == app_settings::UpdateChannel::Beta ? "beta" : "stable";
    dbus_runtime::spawn<UpdateCheckOutcome>(
        [argument]() -> dbus_client::Result<UpdateCheckOutcome> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(std::move(proxy.error()));
            auto reply = proxy->check_for_updates(argument);
            if (!reply) return tl::unexpected(std::move(reply.error()));
            return dbus_client::parse_json<UpdateCheckOutcome>(*reply);
        },
        [asking](dbus_client::Result<UpdateCheckOutcome> result) {
            const UpdateCheckOutcome outcome =
                result ? *result : UpdateCheckOutcome::error(check_call_failure_detail(result.error()));
            if (glib::Ptr<GtkWidget> row(asking->get()); row) set_row_subtitle(row.get(), outcome_text(outcome));
            handle_check_outcome(outcome);
        });
}

void handle_check_outcome(const UpdateCheckOutcome& outcome) {
    const std::string text = outcome_text(outcome);
    refresh_status_row_subtitle(text);
    // A toast alone, however long: the row that started the check and the status row keep the
    // whole text, and a dialog over them would ask for an answer the outcome does not need.
    util::show_toast_only(text);
    if (outcome.kind == UpdateCheckOutcome::Kind::UpdateAvailable && outcome.availability) {
        try_present_update_dialog(*outcome.availability);
    }
}

void maybe_present_pending_update() {
    const UpdateState state = load_update_state();
    if (!state.available || !is_update_newer_than_installed(*state.available)) return;
    if (!app_settings::load_app_settings().updates.notify_when_available) return;
    if (should_prompt_update_dialog(*state.available)) try_present_update_dialog(*state.available);
}

void present_pending_update_if_any() {
    const UpdateState state = load_update_state();
    if (!state.available || !is_update_newer_than_installed(*state.available)) return;
    try_present_update_dialog(*state.available);
}

bool should_prompt_update_dialog(const UpdateAvailability& availability) {
    return PROMPTS.should_prompt(load_update_state(), availability);
}

void try_present_update_dialog(const UpdateAvailability& availability) {
    // The prompt waits while the release notes are open and follows once they are closed.
    if (PROMPT_WAITING) return;
    PROMPT_WAITING = util::after_dialog_closes(release_notes::kDialogName, [availability] {
        PROMPT_WAITING = false;
        try_present_update_dialog(availability);
    });
    if (PROMPT_WAITING) return;
    GtkWindow* parent = main_window::host().window();
    if (parent == nullptr) return;
    (void)present_update_dialog(parent, availability);
}

GtkWidget* present_update_dialog(GtkWindow* parent, const UpdateAvailability& availability) {
    const DialogForm form = dialog_form(can_install_update_packages(), paths::is_flatpak_runtime());
    const std::string shown = shown_release_key(form, availability);
    // One dialog at a time (two checks may both find the release): the same release keeps the
    // dialog on screen, another one takes its place. Closing it so is no answer, and dismisses
    // nothing.
    if (GtkWidget* open = open_update_dialog()) {
        const auto* key = static_cast<const std::string*>(g_object_get_data(G_OBJECT(open), kShownReleaseKey));
        const bool same = key != nullptr && *key == shown;
        if (same) {
            gtk_window_present(GTK_WINDOW(open));
        } else {
            gtk_window_destroy(GTK_WINDOW(open));
        }
        g_object_unref(open);
        if (same) return open;
    }
    const UpdateDialogContent content = update_dialog_content(form, availability);
    // Heading and body are plain text (markup off): the version and notes come from the forge.
    GtkWidget* dialog = compat::alert_dialog_new(parent, content.heading, content.body);
    gtk_widget_set_name(dialog, kDialogName);
    auto* message = ADW_MESSAGE_DIALOG(dialog);
    for (const auto& response : content.responses) {
        adw_message_dialog_add_response(message, response.id.c_str(), response.label.c_str());
        if (response.suggested) {
            adw_message_dialog_set_response_appearance(message, response.id.c_str(), ADW_RESPONSE_SUGGESTED);
            adw_message_dialog_set_default_response(message, response.id.c_str());
        }
    }
    adw_message_dialog_set_close_response(message, content.close_response.c_str());
    auto shown_parent = glib::share(parent);
    glib::connect(dialog, "response", [form, availability, shown_parent](AdwMessageDialog*, const char* response) {
        on_dialog_response(form, availability, shown_parent.get(), response != nullptr ? response : "");
    });
    g_object_set_data_full(G_OBJECT(dialog), kShownReleaseKey, new std::string(shown),
                           [](gpointer key) { delete static_cast<std::string*>(key); });
    OPEN_DIALOG.set(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    return dialog;
}

void open_uri(GtkWindow* parent, std::string_view address) {
    const std::string uri(address);
    if (!is_openable_web_address(uri)) {
        log::warn(kUpdatesLog, "release page address is not a web address; not opened", {{"uri", uri}});
        return;
    }
    if (URI_OPENER) {
        URI_OPENER(uri);
        return;
    }
    compat::show_uri(parent, uri, [uri](const std::string& err) {
        log::warn(kUpdatesLog, "failed to open link", {{"err", err}, {"uri", uri}});
    });
}

void open_release_page(GtkWindow* parent) {
    const UpdateState state = load_update_state();
    open_uri(parent, state.available ? state.available->release_url : std::string(kRepositoryPageUrl));
}

namespace detail {
void set_uri_opener(std::function<void(const std::string&)> opener) { URI_OPENER = std::move(opener); }
void forget_prompted_tags() { PROMPTS = PromptMemory{}; }
}  // namespace detail

}  // namespace corvanta::updates
