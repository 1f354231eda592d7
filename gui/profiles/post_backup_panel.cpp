#include "gui/profiles/post_backup_panel.hpp"

#include "gui/profiles/pre_backup_panel.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::post_backup_panel {

using i18n::N_;

test_panel::TestGroup build_group() {
    return test_panel::build_group(
        {N_("Test post-backup commands"),
         N_("Runs all configured post-backup commands (ignores «When to run»). No PBS upload."), nullptr,
         N_("Run post-backup commands now"), N_("Useful to test cleanup scripts or notifications."),
         N_("Run post-backup commands now")});
}

void run_test(GtkButton* button, GtkListBox* list, std::int64_t profile_id) {
    test_panel::run_test<backup_hooks::HookReport>(
        button, list, profile_id, &dbus_client::CorvantaDaemonProxy::run_post_backup, "post-backup test failed",
        [](GtkListBox* target, const backup_hooks::HookReport& report) {
            pre_backup_panel::fill_list(target, report.steps, report.ok, report.message);
        });
}

void connect_run_button(GtkButton* button, GtkListBox* list, std::int64_t profile_id) {
    test_panel::connect_run_button(button, list, profile_id, &run_test);
}

}  // namespace corvanta::profiles::post_backup_panel
