#include "gui/restore/restore_start.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/text.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/link/desktop_json.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::restore {

using i18n::tr_fmt;

namespace {

constexpr unsigned kPulseMs = 80;

// What a refused restore needs to be asked for again with overwrite.
struct Retry {
    std::shared_ptr<GtkWidget> page;
    std::shared_ptr<AdwToastOverlay> overlay;
    StatePtr state;
    std::string target;
    bool original = false;
    std::vector<std::string> patterns;
    time::Timestamp since;  // just before the request: the restore's end is logged after it
};

// How often the page reads the activity log for the end of a restore it started, and for how
// many rounds: as long as a restore may run.
constexpr unsigned kEndWatchSeconds = 2;
constexpr unsigned kEndWatchRounds =
    static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(kRestoreLimit).count() / kEndWatchSeconds);

// Whether the window `overlay` lies in is still there (a destroyed window is unrealized): once it
// is gone nobody sees the toast, and a later restore's end would be announced under this target.
bool window_alive(const std::shared_ptr<AdwToastOverlay>& overlay) {
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(overlay.get()));
    return root != nullptr && gtk_widget_get_realized(GTK_WIDGET(root));
}

// Says when the restore into `target` ended (the service logs its end), reading the log every
// kEndWatchSeconds for up to `rounds` more times.
void watch_restore_end(std::shared_ptr<AdwToastOverlay> overlay, std::string target, time::Timestamp since,
                       unsigned rounds) {
    if (!window_alive(overlay)) return;
    dbus_runtime::spawn<std::vector<profile::ActivityLogEntry>>(
        []() -> dbus_client::Result<std::vector<profile::ActivityLogEntry>> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            return dbus_client::list_recent_activity(*proxy, 20);
        },
        [overlay, target, since, rounds](dbus_client::Result<std::vector<profile::ActivityLogEntry>> entries) {
            if (!window_alive(overlay)) return;
            if (entries) {
                if (auto end = restore_end(*entries, since)) {
                    show_toast(overlay.get(), restore_end_text(*end, target));
                    return;
                }
            }
            if (rounds == 0) return;
            glib::timeout_seconds_once(kEndWatchSeconds, [overlay, target, since, rounds] {
                watch_restore_end(overlay, target, since, rounds - 1);
            });
        });
}

GtkWidget* target_entry(GtkWidget* page) { return find_typed(page, "restore-target-entry", ADW_TYPE_ENTRY_ROW); }

// True while the page itself writes the folder field, so its "changed" handler tells that from
// what the user types. The GTK thread is the only one that touches it.
bool filling_target_field = false;

void fill_target_field(GtkWidget* entry, const std::string& text) {
    filling_target_field = true;
    gtk_editable_set_text(GTK_EDITABLE(entry), text.c_str());
    filling_target_field = false;
}

std::string entry_text(GtkWidget* entry) { return entry != nullptr ? gtk_editable_get_text(GTK_EDITABLE(entry)) : ""; }

bool switch_on(GtkWidget* page, const char* name) {
    GtkWidget* sw = find_typed(page, name, GTK_TYPE_SWITCH);
    return sw != nullptr && gtk_switch_get_active(GTK_SWITCH(sw));
}

void start_restore(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, const std::string& target_text,
                   bool overwrite, bool original, std::vector<std::string> patterns);

// For an archive without a certain original place: "Restore to original location" goes off and
// the target entry is emptied, as it may still show the place of another archive; the restore
// waits for a folder the user chooses.
void forget_original_place(GtkWidget* page) {
    if (GtkWidget* sw = find_typed(page, "restore-original-path", GTK_TYPE_SWITCH)) {
        gtk_switch_set_active(GTK_SWITCH(sw), FALSE);
    }
    if (GtkWidget* entry = target_entry(page)) fill_target_field(entry, "");
}

void set_restore_in_progress(GtkWidget* page, const StatePtr& state, bool running, const std::string& target) {
    PageState& s = *state;
    s.restore_in_progress = running;
    if (GtkWidget* box = find_typed(page, "restore-status-box", GTK_TYPE_BOX)) gtk_widget_set_visible(box, running);
    if (GtkWidget* spinner = find_typed(page, "restore-status-spinner", GTK_TYPE_SPINNER)) {
        gtk_spinner_set_spinning(GTK_SPINNER(spinner), running);
    }
    if (s.pulse_source != 0) {
        glib::remove_source(s.pulse_source);
        s.pulse_source = 0;
    }
    if (running) {
        if (GtkWidget* detail = find_typed(page, "restore-status-detail", GTK_TYPE_LABEL)) {
            gtk_label_set_text(GTK_LABEL(detail), restore_status_text(s, target).c_str());
        }
        GtkWidget* bar = find_typed(page, "restore-status-progress", GTK_TYPE_PROGRESS_BAR);
        if (bar != nullptr) gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar), 0);
        auto held_bar = glib::share(bar);
        s.pulse_source = g_timeout_add_full(
            G_PRIORITY_DEFAULT, kPulseMs,
            [](gpointer data) -> gboolean {
                auto* pulse = static_cast<std::pair<StatePtr, std::shared_ptr<GtkWidget>>*>(data);
                if (!pulse->first->restore_in_progress) {
                    pulse->first->pulse_source = 0;
                    return G_SOURCE_REMOVE;
                }
                if (pulse->second) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(pulse->second.get()));
                return G_SOURCE_CONTINUE;
            },
            new std::pair<StatePtr, std::shared_ptr<GtkWidget>>(state, held_bar),
            [](gpointer data) { delete static_cast<std::pair<StatePtr, std::shared_ptr<GtkWidget>>*>(data); });
    }
    update_action_buttons(page, state);
}

void show_conflict_dialog(const std::vector<std::string>& conflicts, Retry retry) {
    GtkRoot* root = gtk_widget_get_root(retry.page.get());
    if (root == nullptr || !ADW_IS_APPLICATION_WINDOW(root)) return;
    auto cell = std::make_shared<std::optional<Retry>>(std::move(retry));
    GtkWidget* dialog = compat::confirmation_dialog_new(
        GTK_WINDOW(root), "restore-conflict-dialog", tr_fmt("Files already exist"), conflict_body(conflicts),
        {"cancel", tr_fmt("Cancel")}, {"overwrite", tr_fmt("Overwrite")}, ADW_RESPONSE_DESTRUCTIVE,
        compat::DefaultAnswer::Dismiss, [cell](bool affirmed) {
            if (!affirmed || !*cell) return;
            Retry r = std::move(**cell);
            cell->reset();
            start_restore(r.page.get(), r.overlay.get(), r.state, r.target, true, r.original, std::move(r.patterns));
        });
    gtk_window_present(GTK_WINDOW(dialog));
}

void start_restore(GtkWidget* page, AdwToastOverlay* overlay, const StatePtr& state, const std::string& target_text,
                   bool overwrite, bool original, std::vector<std::string> patterns) {
    if (!state->profile_id || !state->selected_snapshot || state->restore_in_progress) return;
    auto plan = plan_restore(*state, target_text, overwrite, original, patterns);
    if (!plan) {
        if (plan.error() == StartRefusal::NoOriginalPlace) forget_original_place(page);
        show_toast(overlay, refusal_text(plan.error()));
        return;
    }
    const std::string target = plan->target_dir;
    clear_message(page);
    set_restore_in_progress(page, state, true, target);
    // The log keeps whole seconds: a restore that ends within the second it began still counts.
    const time::Timestamp since = time::plus(time::now(), std::chrono::seconds(-1));
    Retry retry{glib::share(page), glib::share(overlay), state, target, original, std::move(patterns), since};
    dbus_runtime::spawn<profile::RestoreStartResult>(
        [request = std::move(*plan)]() -> dbus_client::Result<profile::RestoreStartResult> {
            auto proxy = dbus_client::connect();
            if (!proxy) return tl::unexpected(proxy.error());
            auto reply = proxy->restore_archive(desktop_json::write_request(request));
            if (!reply) return tl::unexpected(reply.error());
            return dbus_client::parse_json<profile::RestoreStartResult>(*reply);
        },
        [retry = std::move(retry)](dbus_client::Result<profile::RestoreStartResult> result) mutable {
            set_restore_in_progress(retry.page.get(), retry.state, false, "");
            AdwToastOverlay* overlay = retry.overlay.get();
            if (!result) {
                show_toast(overlay, tr_fmt("Restore failed: {err}", {{"err", result.error().display()}}));
            } else if (result->started) {
                show_toast(overlay, result->message.value_or(tr_fmt("Restore started in the background.")));
                glib::timeout_seconds_once(kEndWatchSeconds,
                                           [overlay = retry.overlay, target = retry.target, since = retry.since] {
                                               watch_restore_end(overlay, target, since, kEndWatchRounds);
                                           });
            } else if (!result->conflicts.empty()) {
                show_conflict_dialog(result->conflicts, std::move(retry));
            } else {
                show_toast(overlay, result->message.value_or(tr_fmt("Restore could not be started")));
            }
        });
}

// Says that the archive chosen has no certain original place, with "Restore to original location"
// off and the field empty (it may still show the place of another archive), so nothing offers a
// restore that would do nothing.
void refuse_original_place(GtkWidget* page) {
    forget_original_place(page);
    AdwToastOverlay* overlay = nullptr;
    if (auto ctx = page_ctx()) overlay = ctx->toast_overlay.get();
    show_toast(overlay, refusal_text(StartRefusal::NoOriginalPlace));
}

// With "Restore to original location" on, the field names where the next restore writes: the
// source root of the archive it takes (next_restore_archive), whenever that archive changes or the
// switch is turned on. An archive the user chose that has no certain place turns the switch off
// and says why. The page's word on a missing place goes once no archive chosen lacks one.
// `turning_on`: called from the switch's own change.
void follow_original_place(GtkWidget* page, const StatePtr& state, bool turning_on) {
    GtkWidget* entry = target_entry(page);
    const auto next = next_restore_archive(*state);
    if (entry != nullptr && next && switch_on(page, "restore-original-path")) {
        if (auto root = archive_place(*state, next->archive)) {
            if (*root != entry_text(entry)) fill_target_field(entry, *root);
        } else if (next->chosen && turning_on) {
            // The toolkit tells screen readers the state of the switch's change once its handlers
            // are done: turned off in here, the switch would be drawn off and read as on. It goes
            // off right after, where both agree.
            glib::idle_once(G_PRIORITY_DEFAULT, [page = glib::share(page), state] {
                const auto still = next_restore_archive(*state);
                if (!switch_on(page.get(), "restore-original-path") || !still || !still->chosen) return;
                if (archive_place(*state, still->archive)) return;
                refuse_original_place(page.get());
            });
        } else if (next->chosen) {
            refuse_original_place(page);
        }
    }
    if (!chosen_archive_without_place(*state)) {
        clear_message_saying(page, refusal_text(StartRefusal::NoOriginalPlace));
    }
}

void choose_target_folder(GtkWindow* main_window, GtkWidget* page, const StatePtr& state) {
    auto held_page = glib::share(page);
    compat::choose_folder(main_window, tr_fmt("Choose restore target folder"),
                          [held_page, state](std::optional<std::filesystem::path> folder) {
                              GtkWidget* entry = target_entry(held_page.get());
                              if (folder && entry != nullptr) {
                                  // The next restore writes into the folder chosen, as the field
                                  // then says: not into the original location.
                                  if (GtkWidget* sw =
                                          find_typed(held_page.get(), "restore-original-path", GTK_TYPE_SWITCH)) {
                                      gtk_switch_set_active(GTK_SWITCH(sw), FALSE);
                                  }
                                  fill_target_field(entry, folder->string());
                              }
                              update_action_buttons(held_page.get(), state);
                          });
}

// A button's tooltip and its description for screen readers: where it writes or why it cannot;
// none when it has nothing to say.
void set_word_tooltip(GtkWidget* button, const std::string& text) {
    const char* shown = gtk_widget_get_tooltip_text(button);
    if (text == (shown != nullptr ? shown : "")) return;
    gtk_widget_set_tooltip_text(button, text.empty() ? nullptr : text.c_str());
    if (text.empty()) {
        gtk_accessible_reset_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
    } else {
        util::set_accessible_description(button, text);
    }
}

// The sensitivity of the two restore buttons, the count on "Restore selected", and where each
// writes: a button is offered only when its press would be sent as it is, and what is said of it
// (the line beside the buttons, the tooltips) comes from the same plan as the request, so the page
// never names one folder while a button writes into another.
void set_button_states(GtkWidget* page, const StatePtr& state) {
    const PageState& s = *state;
    const std::string target_text = entry_text(target_entry(page));
    const bool target = !text::trim_whitespace(target_text).empty();
    const bool original = switch_on(page, "restore-original-path");
    const bool chosen = s.profile_id && s.selected_snapshot;
    const bool idle = !s.catalog_loading && !s.restore_in_progress;
    if (GtkWidget* selected = find_typed(page, "restore-selected-btn", GTK_TYPE_BUTTON)) {
        const RestoreWord word = selected_restore_word(s, target_text, original);
        gtk_widget_set_sensitive(selected, target && chosen && word.possible && idle);
        const std::string label =
            tr_fmt("Restore selected ({count})", {{"count", std::to_string(s.selected_entries.size())}});
        gtk_button_set_label(GTK_BUTTON(selected), label.c_str());
        set_word_tooltip(selected, word.text);
        if (GtkWidget* line = find_typed(page, kSelectedPlaceName, GTK_TYPE_LABEL)) {
            if (word.text != gtk_label_get_text(GTK_LABEL(line)))
                gtk_label_set_text(GTK_LABEL(line), word.text.c_str());
            gtk_widget_set_visible(line, !word.text.empty());
        }
    }
    if (GtkWidget* full = find_typed(page, "restore-full-btn", GTK_TYPE_BUTTON)) {
        const RestoreWord word = full_restore_word(s, target_text, original);
        gtk_widget_set_sensitive(full, chosen && target && word.possible && idle);
        set_word_tooltip(full, word.text);
    }
}

}  // namespace

void update_action_buttons(GtkWidget* page, const StatePtr& state) {
    follow_original_place(page, state, false);
    set_button_states(page, state);
}

void connect_restore_handlers(GtkWidget* page, GtkWindow* main_window, AdwToastOverlay* overlay,
                              const StatePtr& state) {
    if (GtkWidget* entry = target_entry(page)) {
        // What the user types stays. A folder typed while "Restore to original location" is on
        // would not be written into: the switch goes off, so the field keeps naming where the next
        // restore writes. The page's own fill of the field (the archive's place) leaves it on.
        glib::connect(entry, "changed", [page, state](GtkEditable*) {
            if (!filling_target_field && switch_on(page, "restore-original-path")) {
                if (GtkWidget* sw = find_typed(page, "restore-original-path", GTK_TYPE_SWITCH)) {
                    gtk_switch_set_active(GTK_SWITCH(sw), FALSE);
                }
            }
            set_button_states(page, state);
        });
    }
    if (GtkWidget* choose = find_typed(page, "restore-choose-folder", GTK_TYPE_BUTTON)) {
        auto held_window = glib::share(main_window);
        glib::connect(choose, "clicked",
                      [held_window, page, state](GtkButton*) { choose_target_folder(held_window.get(), page, state); });
    }
    auto held_overlay = glib::share(overlay);
    if (GtkWidget* original = find_typed(page, "restore-original-path", GTK_TYPE_SWITCH)) {
        glib::connect(original, "notify::active", [page, state](GtkSwitch* sw, GParamSpec*) {
            follow_original_place(page, state, gtk_switch_get_active(sw) != FALSE);
            set_button_states(page, state);
        });
    }
    if (GtkWidget* selected = find_typed(page, "restore-selected-btn", GTK_TYPE_BUTTON)) {
        glib::connect(selected, "clicked", [page, held_overlay, state](GtkButton*) {
            if (state->selected_entries.empty()) return;
            start_restore(page, held_overlay.get(), state, entry_text(target_entry(page)),
                          switch_on(page, "restore-overwrite"), switch_on(page, "restore-original-path"),
                          selection_patterns(*state));
        });
    }
    if (GtkWidget* full = find_typed(page, "restore-full-btn", GTK_TYPE_BUTTON)) {
        glib::connect(full, "clicked", [page, held_overlay, state](GtkButton*) {
            start_restore(page, held_overlay.get(), state, entry_text(target_entry(page)),
                          switch_on(page, "restore-overwrite"), switch_on(page, "restore-original-path"), {});
        });
    }
}

}  // namespace corvanta::restore
