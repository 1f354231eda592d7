// What the profile editor's three test groups (pre-backup, post-backup, preflight) share: the
// group with its action row and result list, the result rows, and the run of one test through
// the service. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/log.hpp"
#include "glib/glib_ptr.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/profiles/test_panel_model.hpp"

namespace corvanta::profiles::test_panel {

// A built test group: the AdwPreferencesGroup, its result list and its run button.
struct TestGroup {
    GtkWidget* group = nullptr;
    GtkListBox* list = nullptr;
    GtkButton* button = nullptr;
};

struct GroupTexts {
    const char* title;
    const char* description;
    const char* list_name;  // the result list's widget name; null for none
    const char* row_title;
    const char* row_subtitle;
    const char* button_label;
};

// The group: the action row with the button, then the result list, hidden while empty.
[[nodiscard]] TestGroup build_group(const GroupTexts& texts);

// Removes every row of the list, which is hidden until a row is appended again.
void clear_list(GtkListBox* list);
// Appends a result row: a plain (markup-free) action row with the status icon as prefix.
void append_result_row(GtkListBox* list, const ResultRow& row);
// Appends a row of one start-aligned label with the CSS class; `top` and `bottom` are its margins.
void append_label_row(GtkListBox* list, std::string_view text, const char* css_class, int top, int bottom, bool wrap);
// Replaces the list's content with the failure of the call itself (one error row).
void show_call_failure(GtkListBox* list, std::string_view error_text);

// The log target of a failed test call.
inline constexpr std::string_view kLogTarget = "corvanta::profiles::editor";

// A service method that runs a test of the stored profile and answers its report as JSON.
using TestMethod = dbus_client::Result<std::string> (dbus_client::CorvantaDaemonProxy::*)(std::int64_t);

// Runs one test of the stored profile: the button is insensitive until the answer; the decoded
// report goes to `show` with the list, a failed call is logged with `warning` and shown in the
// list as its failure (never the previous report). The completion holds its own references, so
// closing the editor meanwhile is safe.
template <class Report>
void run_test(GtkButton* button, GtkListBox* list, std::int64_t profile_id, TestMethod method, const char* warning,
              std::function<void(GtkListBox*, const Report&)> show) {
    gtk_widget_set_sensitive(GTK_WIDGET(button), FALSE);
    auto body = [profile_id, method]() -> dbus_client::Result<Report> {
        auto proxy = dbus_client::connect();
        if (!proxy) return tl::unexpected(proxy.error());
        auto reply = ((*proxy).*method)(profile_id);
        if (!reply) return tl::unexpected(reply.error());
        return dbus_client::parse_json<Report>(*reply);
    };
    auto completion = [button_ref = glib::share(button), list_ref = glib::share(list), warning,
                       show = std::move(show)](dbus_client::Result<Report> outcome) {
        gtk_widget_set_sensitive(GTK_WIDGET(button_ref.get()), TRUE);
        if (outcome) {
            show(list_ref.get(), *outcome);
            return;
        }
        const std::string err = outcome.error().display();
        log::warn(kLogTarget, warning, {{"err", err}});
        show_call_failure(list_ref.get(), err);
    };
    dbus_runtime::spawn<Report>(std::move(body), std::move(completion));
}

// Connects the button's "clicked" to run(button, list, profile_id).
void connect_run_button(GtkButton* button, GtkListBox* list, std::int64_t profile_id,
                        void (*run)(GtkButton*, GtkListBox*, std::int64_t));

}  // namespace corvanta::profiles::test_panel
