#include "gui/profiles/preflight_panel.hpp"

#include "i18n/i18n.hpp"

namespace corvanta::profiles::preflight_panel {

using i18n::N_;
using i18n::tr_fmt;

test_panel::TestGroup build_group() {
    return test_panel::build_group({N_("Preflight checks"),
                                    N_("DNS, network port, PBS login, paths, and backup conditions for this profile."),
                                    "profile-preflight-list", N_("Check readiness"),
                                    N_("Run all checks without starting a backup."), N_("Run preflight now")});
}

void fill_list(GtkListBox* list, const std::vector<preflight::PreflightCheck>& checks) {
    test_panel::clear_list(list);
    if (checks.empty()) {
        test_panel::append_label_row(list, tr_fmt("No checks yet — tap «Run preflight now»."), "dim-label", 8, 8,
                                     false);
        return;
    }
    for (const auto& check : checks) test_panel::append_result_row(list, test_panel::preflight_check_row(check));
}

void run_test(GtkButton* button, GtkListBox* list, std::int64_t profile_id) {
    test_panel::run_test<preflight::PreflightReport>(
        button, list, profile_id, &dbus_client::CorvantaDaemonProxy::run_preflight, "preflight failed",
        [](GtkListBox* target, const preflight::PreflightReport& report) { fill_list(target, report.checks); });
}

void connect_run_button(GtkButton* button, GtkListBox* list, std::int64_t profile_id) {
    test_panel::connect_run_button(button, list, profile_id, &run_test);
}

}  // namespace corvanta::profiles::preflight_panel
