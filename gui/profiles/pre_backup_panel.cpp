#include "gui/profiles/pre_backup_panel.hpp"

#include "i18n/i18n.hpp"

namespace corvanta::profiles::pre_backup_panel {

using i18n::N_;
using i18n::tr_fmt;

test_panel::TestGroup build_group() {
    return test_panel::build_group(
        {N_("Test pre-backup commands"),
         N_("Runs configured commands without uploading to PBS. Use this to verify database dumps or other "
            "preparation scripts."),
         "profile-pre-backup-list", N_("Run commands now"),
         N_("Same commands as before a real backup, without starting proxmox-backup-client."), N_("Run commands now")});
}

void fill_list(GtkListBox* list, const std::vector<backup_hooks::HookStepResult>& steps, bool ok,
               const std::optional<std::string>& message) {
    test_panel::clear_list(list);
    if (steps.empty()) {
        const std::string text = message ? *message : tr_fmt("No output yet. Tap «Run commands now».");
        test_panel::append_label_row(list, text, ok ? "dim-label" : "error", 8, 8, true);
        return;
    }
    for (const auto& step : steps) test_panel::append_result_row(list, test_panel::hook_step_row(step));
    if (!ok && message)
        test_panel::append_label_row(list, tr_fmt("Commands failed: {msg}", {{"msg", *message}}), "error", 4, 8, true);
}

void run_test(GtkButton* button, GtkListBox* list, std::int64_t profile_id) {
    test_panel::run_test<backup_hooks::HookReport>(
        button, list, profile_id, &dbus_client::CorvantaDaemonProxy::run_pre_backup, "pre-backup test failed",
        [](GtkListBox* target, const backup_hooks::HookReport& report) {
            fill_list(target, report.steps, report.ok, report.message);
        });
}

void connect_run_button(GtkButton* button, GtkListBox* list, std::int64_t profile_id) {
    test_panel::connect_run_button(button, list, profile_id, &run_test);
}

}  // namespace corvanta::profiles::pre_backup_panel
