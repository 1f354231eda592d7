/*
 * Turns the results of hook tests and preflight checks into translated rows of title, subtitle and
 * status. hook_step_row and preflight_check_row are the two entry points for rows; the second gets
 * its texts from preflight_check_title and preflight_detail_text. These match the service's
 * English wording against fixed tables, so a changed wording there falls through to the
 * untranslated or generic text.
 */
#include "gui/profiles/test_panel_model.hpp"

#include <array>
#include <utility>

#include "core/model/auth_id.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::test_panel {

using i18n::N_;
using i18n::tr_fmt;

namespace {

// Stands in as the subtitle when a result carries no detail.
std::string ok_or_failed(bool ok) { return ok ? tr_fmt("OK") : tr_fmt("Failed"); }

// The check ids the service sends and the titles shown for them.
constexpr std::array<std::pair<std::string_view, const char*>, 14> kCheckTitles{{
    {"enabled", N_("Profile enabled")},
    {"paths", N_("Backup paths configured")},
    {"path_exists", N_("Backup path exists")},
    {"path_readable", N_("Read permission on backup path")},
    {"pre_backup_command", N_("Pre-backup command exists")},
    {"post_backup_command", N_("Post-backup command exists")},
    {"pbs_client", N_("proxmox-backup-client installed")},
    {"api_token", N_("API token stored")},
    {"ac_power", N_("On AC power")},
    {"network", N_("Required network active")},
    {"vpn", N_("VPN connection active")},
    {"dns", N_("PBS DNS resolution")},
    {"tcp", N_("PBS TCP port reachable")},
    {"pbs_auth", N_("PBS authentication")},
}};

// Details the service sends word for word; each is shown translated.
constexpr std::array<const char*, 5> kFixedDetails{
    N_("profile is disabled"),
    N_("device not on AC power"),
    N_("no backup paths configured"),
    N_("proxmox-backup-client not found"),
    N_("VPN connection required but not active"),
};

// Starts of details whose whole text is a message id of its own.
constexpr std::array<std::string_view, 4> kTranslatedPrefixes{"DNS lookup failed", "cannot reach PBS", "invalid PBS",
                                                              "PBS at"};

}  // namespace

ResultRow hook_step_row(const backup_hooks::HookStepResult& step) {
    ResultRow row;
    // A step without a name shows just its command, with no leading dash.
    row.title = step.name.empty() ? step.command : step.name + " \u2014 " + step.command;
    row.subtitle = step.detail ? *step.detail : ok_or_failed(step.ok);
    row.ok = step.ok;
    return row;
}

// Looks the id up in kCheckTitles, whose entries are only marked with N_ and get translated here,
// at the time of the call. An unknown id falls back to the service's own label, so a new check
// still gets a title.
std::string preflight_check_title(std::string_view id, std::string_view label) {
    for (const auto& [known, title] : kCheckTitles) {
        if (known == id) return tr_fmt(title);
    }
    return tr_fmt(label);
}

// Tries the most specific forms first: details carrying a value, then exact sentences, the
// missing-secret id and known beginnings. The value is cut out because the catalogue holds the
// sentence with a placeholder: "no read permission: /srv" looks up "no read permission: {path}"
// and fills in "/srv".
std::string preflight_detail_text(std::string_view detail) {
    constexpr std::string_view kMissing = "path does not exist: ";
    constexpr std::string_view kUnreadable = "no read permission: ";
    constexpr std::string_view kNetwork = "required network not active (";
    if (detail.starts_with(kMissing))
        return tr_fmt("path does not exist: {path}", {{"path", detail.substr(kMissing.size())}});
    if (detail.starts_with(kUnreadable))
        return tr_fmt("no read permission: {path}", {{"path", detail.substr(kUnreadable.size())}});
    if (detail.starts_with(kNetwork)) {
        // For "required network not active (home)" this leaves "home)", and the loop below drops
        // the bracket, which the translated sentence supplies again.
        std::string_view names = detail.substr(kNetwork.size());
        while (names.ends_with(')')) names.remove_suffix(1);
        return tr_fmt("required network not active ({names})", {{"names", names}});
    }
    for (const char* fixed : kFixedDetails) {
        if (detail == fixed) return tr_fmt(fixed);
    }
    if (auth_id::is_secret_missing_id(detail)) return auth_id::secret_missing_sentence();
    for (std::string_view prefix : kTranslatedPrefixes) {
        if (detail.starts_with(prefix)) return tr_fmt(detail);
    }
    // Unknown details are shown as they came, so no information is lost.
    return std::string(detail);
}

ResultRow preflight_check_row(const preflight::PreflightCheck& check) {
    ResultRow row;
    row.title = preflight_check_title(check.id, check.label);
    // A detail takes precedence over "OK" or "Failed", also for a check that passed.
    row.subtitle = check.detail ? preflight_detail_text(*check.detail) : ok_or_failed(check.ok);
    row.ok = check.ok;
    return row;
}

std::string call_failure_text(std::string_view error_text) {
    return tr_fmt("The test could not run: {err}", {{"err", error_text}});
}

}  // namespace corvanta::profiles::test_panel
