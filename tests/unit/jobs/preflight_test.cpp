// The preflight checks: the report's rules (message, retryable, JSON), each check on its own, and
// whole runs against the fake backup client, loopback ports and scripted `nmcli` output.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/jobs/preflight.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/app_settings.hpp"
#include "tests/support/client_fixture.hpp"
#include "tests/support/language.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/records.hpp"

namespace corvanta::preflight {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::testing::Listener;
using corvanta::testing::parts;
using corvanta::testing::read_file;
using corvanta::testing::Sandbox;

// The JSON of one check as a report writes it.
std::string check_json(const std::string& id, const std::string& label, bool ok,
                       const std::optional<std::string>& detail = std::nullopt) {
    std::string out = R"({"id":")" + id + R"(","label":")" + label + R"(","ok":)" + (ok ? "true" : "false");
    if (detail) out += R"(,"detail":")" + *detail + "\"";
    return out + "}";
}

std::string report_json(bool ok, const std::vector<std::string>& checks) {
    std::string out = std::string(R"({"ok":)") + (ok ? "true" : "false") + R"(,"checks":[)";
    for (std::size_t i = 0; i < checks.size(); ++i) out += (i ? "," : "") + checks[i];
    return out + "]}";
}

PreflightCheck passed(std::string id, std::string label) { return {std::move(id), std::move(label), true, {}}; }
PreflightCheck failed(std::string id, std::string label, std::optional<std::string> detail) {
    return {std::move(id), std::move(label), false, std::move(detail)};
}

// ---- the report's rules ------------------------------------------------------------------------

TEST(PreflightReportRules, MessageAndRetryable) {
    struct Case {
        const char* what;
        std::vector<PreflightCheck> checks;
        std::string message;
        bool retryable;
    };
    const std::vector<Case> cases = {
        {"nothing failed",
         {passed("network_link", "Network available"), passed("enabled", "Profile enabled")},
         "",
         false},
        {"one permanent failure",
         {passed("network_link", "Network available"),
          failed("paths", "Backup paths configured", "no backup paths configured")},
         "Backup paths configured: no backup paths configured",
         false},
        {"a transient failure beside a permanent one",
         {failed("network_link", "Network available", "no network connectivity detected"),
          failed("enabled", "Profile enabled", "profile is disabled")},
         "Network available: no network connectivity detected; Profile enabled: profile is disabled",
         true},
        {"a failure without detail shows the label alone",
         {failed("pbs_auth", "PBS authentication", std::nullopt), passed("x", "Passed"),
          failed("api_token", "API token stored", "gone")},
         "PBS authentication; gone",
         true},
        {"a passed transient check does not count",
         {passed("tcp", "PBS TCP port reachable"), failed("enabled", "Profile enabled", "profile is disabled")},
         "Profile enabled: profile is disabled",
         false},
        {"ids are compared exactly", {failed("DNS", "PBS DNS resolution", "x")}, "PBS DNS resolution: x", false},
        {"a missing client is said once",
         {failed("pbs_client", "proxmox-backup-client installed", "proxmox-backup-client not found"),
          failed("api_token", "API token stored", "gone"),
          failed("pbs_client", "proxmox-backup-client installed", "proxmox-backup-client not found")},
         "proxmox-backup-client installed: proxmox-backup-client not found; gone",
         false},
        // The refusal of a profile without its secret is the sentence every way to the client says.
        {"a missing secret is said in its own sentence",
         {failed("api_token", "API token stored", "No API token secret is stored for this profile.")},
         "No API token secret is stored for this profile.",
         false},
        {"the same label with another detail stays",
         {failed("pbs_client", "proxmox-backup-client installed", "proxmox-backup-client not found"),
          failed("pbs_client", "proxmox-backup-client installed", "other")},
         "proxmox-backup-client installed: proxmox-backup-client not found; proxmox-backup-client installed: other",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PreflightReport report{false, c.checks};
        EXPECT_EQ(report.message(), c.message);
        EXPECT_EQ(report.retryable(), c.retryable);
    }
}

TEST(PreflightReportRules, TransientIds) {
    for (const char* id : {"network_link", "ac_power", "network", "vpn", "dns", "tcp", "datastore", "pbs_auth",
                           "pbs_reachable"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(is_transient_check_id(id));
    }
    for (const char* id : {"enabled", "paths", "pre_backup_command", "post_backup_command", "path_exists",
                           "path_readable", "pbs_client", "api_token", "encryption_password", "pbs_write", "DNS",
                           "tcp ", "", "network_link2"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(is_transient_check_id(id));
    }
}

TEST(PreflightReportRules, Json) {
    const PreflightReport report{false,
                                 {passed("enabled", "Profile enabled"),
                                  failed("path_exists", "Backup path exists", "path does not exist: /a \"b\"")}};
    EXPECT_EQ(json::to_json(report), R"({"ok":false,"checks":[{"id":"enabled","label":"Profile enabled","ok":true},)"
                                     R"({"id":"path_exists","label":"Backup path exists","ok":false,)"
                                     R"("detail":"path does not exist: /a \"b\""}]})");
    auto back = json::from_json<PreflightReport>(json::to_json(report));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, report);
}

// How each outcome of the server check is filed. Only the known probe texts and whole words of the
// client's own message count: "support", "report", "transport" and "import" are not about a port.
TEST(PreflightReportRules, ServerCheckFailuresAreFiledByTheirText) {
    const auto dns_ok = passed("dns", "PBS DNS resolution");
    const auto tcp_ok = passed("tcp", "PBS TCP port reachable");
    auto dns_bad = [](std::string e) { return failed("dns", "PBS DNS resolution", std::move(e)); };
    auto tcp_bad = [](std::string e) { return failed("tcp", "PBS TCP port reachable", std::move(e)); };
    auto auth_bad = [](std::string e) { return failed("pbs_auth", "PBS authentication", std::move(e)); };
    struct Case {
        std::string error;
        std::vector<PreflightCheck> expected;
    };
    std::vector<Case> cases = {
        {"proxmox-backup-client not found",
         {failed("pbs_client", "proxmox-backup-client installed", "proxmox-backup-client not found")}},
        {"DNS lookup failed for PBS host nas.lan", {dns_bad("DNS lookup failed for PBS host nas.lan")}},
        {"cannot reach PBS port at nas.lan:8007 (network or firewall); default port is 8007",
         {dns_ok, tcp_bad("cannot reach PBS port at nas.lan:8007 (network or firewall); default port is 8007")}},
        {"cannot reach PBS port at dns.lan:8007 (network or firewall); default port is 8007",
         {dns_ok, tcp_bad("cannot reach PBS port at dns.lan:8007 (network or firewall); default port is 8007")}},
        {"cannot reach nas:8007 (network or firewall); PBS port is usually 8007",
         {dns_ok, tcp_bad("cannot reach nas:8007 (network or firewall); PBS port is usually 8007")}},
        {"PBS at nas:8007 rejected the connection: error trying to connect: dns error: failed to lookup address",
         {dns_bad("PBS at nas:8007 rejected the connection: error trying to connect: dns error: failed to lookup address")}},
        {"PBS at nas:8007 rejected the connection: blocked by a Firewall rule",
         {dns_ok, tcp_bad("PBS at nas:8007 rejected the connection: blocked by a Firewall rule")}},
        {"PBS at nas:8007 rejected the connection: connection refused on Port 8007",
         {dns_ok, tcp_bad("PBS at nas:8007 rejected the connection: connection refused on Port 8007")}},
        {"PBS at nas:8007 rejected the connection: permission check failed - no support for this, see report",
         {dns_ok, tcp_ok,
          auth_bad("PBS at nas:8007 rejected the connection: permission check failed - no support for this, see report")}},
        {"PBS at nas:8007 rejected the connection: transport error during import",
         {dns_ok, tcp_ok, auth_bad("PBS at nas:8007 rejected the connection: transport error during import")}},
        {"PBS at mydns.port.lan:8007 rejected the connection: authentication failed - invalid credentials",
         {dns_ok, tcp_ok,
          auth_bad("PBS at mydns.port.lan:8007 rejected the connection: authentication failed - invalid credentials")}},
        {"invalid PBS connection settings: missing PBS hostname",
         {dns_ok, tcp_ok, auth_bad("invalid PBS connection settings: missing PBS hostname")}},
        {"PBS hostname is missing", {dns_ok, tcp_ok, auth_bad("PBS hostname is missing")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<PreflightCheck> got;
        push_pbs_reachability_checks(got, tl::unexpected(c.error));
        EXPECT_EQ(got, c.expected);
    }
    std::vector<PreflightCheck> got;
    push_pbs_reachability_checks(got, pbs::CheckOutcome{});
    EXPECT_EQ(got, (std::vector<PreflightCheck>{dns_ok, tcp_ok, passed("datastore", "PBS datastore reachable"),
                                                passed("pbs_write", "PBS write access (repository login)")}));
}

// ---- checks on their own -----------------------------------------------------------------------

class PreflightTest : public corvanta::testing::ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        sandbox().env().set("CORVANTA_FAKE_LOG_DIR", sandbox().root().string());
    }

    // Profile 9, enabled, backing up one existing folder, requiring nothing of the machine, read
    // with its stored token, logging in at 127.0.0.1:`port`.
    profile::BackupProfile make_profile(int port, const std::string& secret = kSecret) {
        profile::BackupProfile p = ClientTest::make_profile();
        p.enabled = true;
        const fs::path docs = sandbox().home() / "Documents";
        fs::create_directories(docs);
        p.paths = {docs.string()};
        p.repository = pbs_repository::encode_repository(
            parts("alice", "127.0.0.1:" + std::to_string(port), "nightly=" + secret, "store1"));
        return p;
    }
    // The fake server answers at 127.0.0.1:`port`.
    void serve_at(int port) {
        fake().set_server_member("host", R"("127.0.0.1")");
        fake().set_server_member("port", std::to_string(port));
    }
    void ac_online(const char* supply, const std::string& content) {
        Sandbox::write_file(sandbox().sysfs() / "class" / "power_supply" / supply / "online", content);
    }
    // Options that never reach outside loopback and wait little.
    static Options quick() {
        Options o;
        o.unreachable_pause = 10ms;
        o.dns_limit = 5s;
        o.tcp_limit = 5s;
        return o;
    }
};

TEST_F(PreflightTest, AcPowerFromTheSysfsRoot) {
    struct Case {
        const char* what;
        std::optional<std::string> ac, acad;
        bool on;
    };
    const std::vector<Case> cases = {
        {"neither file: counts as on AC", std::nullopt, std::nullopt, true},
        {"AC online", "1\n", std::nullopt, true},
        {"AC offline wins over ACAD", "0\n", "1\n", false},
        {"AC surrounded by blanks", "  1 \n", "0", true},
        {"AC holds another value", "2\n", std::nullopt, false},
        {"AC empty", "", "1", false},
        {"only ACAD online", std::nullopt, "1", true},
        {"only ACAD offline", std::nullopt, "0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = sandbox().root() / "sys-case";
        fs::remove_all(root);
        fs::create_directories(root);
        if (c.ac) Sandbox::write_file(root / "class/power_supply/AC/online", *c.ac);
        if (c.acad) Sandbox::write_file(root / "class/power_supply/ACAD/online", *c.acad);
        Options o;
        o.sysfs_root = root;
        EXPECT_EQ(on_ac_power(o), c.on);
    }
    // An AC entry that cannot be read as a file falls through to ACAD.
    fs::remove_all(sandbox().root() / "sys-case");
    fs::create_directories(sandbox().root() / "sys-case/class/power_supply/AC/online");
    Sandbox::write_file(sandbox().root() / "sys-case/class/power_supply/ACAD/online", "0\n");
    Options o;
    o.sysfs_root = sandbox().root() / "sys-case";
    EXPECT_FALSE(on_ac_power(o));
    // Without an option the sandbox's CORVANTA_SYSFS_ROOT is read.
    EXPECT_TRUE(on_ac_power());
    ac_online("AC", "0\n");
    EXPECT_FALSE(on_ac_power());
}

TEST_F(PreflightTest, HookCommands) {
    const fs::path tool = sandbox().add_script("dump-db", "#!/bin/sh\nexit 0\n");
    const fs::path folder = sandbox().home();
    std::vector<profile::HookStep> steps = {
        {"present", tool.string(), {}},
        {"present, with blanks around", "  " + tool.string() + "\t", {}},
        {"with an option", tool.string() + " --all", {}},
        {"missing", "/no/such/tool", {}},
        {"a folder", folder.string(), {}},
        {"relative", "dump-db", {}},
        {"blank", "   ", {}},
        {"through the shell ;", "/no/such/tool; echo", {}},
        {"through the shell |", "/no/such/tool | cat", {}},
        {"through the shell &", "/no/such/tool &", {}},
        {"two lines", "/no/such/tool\n/bin/true", {}},
    };
    std::vector<PreflightCheck> got;
    push_hook_command_checks(got, "pre_backup_command", "Pre-backup hook command exists", steps);
    const std::string label = "Pre-backup hook command exists";
    EXPECT_EQ(got, (std::vector<PreflightCheck>{
                       passed("pre_backup_command", label),
                       passed("pre_backup_command", label),
                       failed("pre_backup_command", label, "hook command not found: " + tool.string() + " --all"),
                       failed("pre_backup_command", label, "hook command not found: /no/such/tool"),
                       failed("pre_backup_command", label, "hook command not found: " + folder.string()),
                   }));
}

TEST_F(PreflightTest, PathReadability) {
    const fs::path folder = sandbox().home() / "docs";
    const fs::path file = folder / "a.txt";
    Sandbox::write_file(file, "a");
    corvanta::testing::make_fifo(sandbox().home() / "pipe");
    EXPECT_TRUE(path_is_readable(folder));
    EXPECT_TRUE(path_is_readable(file));
    EXPECT_TRUE(path_is_readable(sandbox().home() / "pipe"));  // metadata only: a FIFO is never opened
    EXPECT_FALSE(path_is_readable(sandbox().home() / "missing"));
}

// Permission bits do not stop root, so the unreadable folder and file are tried by a child process
// that has given up root for the "nobody" account (uid and gid 65534).
TEST_F(PreflightTest, UnreadableFolderAndFile) {
    const fs::path area = sandbox().root() / "area";
    const fs::path closed_folder = area / "closed";
    const fs::path open_folder = area / "open";
    const fs::path closed_file = area / "secret.txt";
    const fs::path open_file = area / "public.txt";
    fs::create_directories(closed_folder);
    fs::create_directories(open_folder);
    Sandbox::write_file(closed_file, "x");
    Sandbox::write_file(open_file, "x");
    ::chmod(closed_folder.c_str(), 0711);  // others may enter, not list
    ::chmod(open_folder.c_str(), 0755);
    ::chmod(closed_file.c_str(), 0600);
    ::chmod(open_file.c_str(), 0644);
    ::chmod(area.c_str(), 0755);
    ::chmod(sandbox().root().c_str(), 0711);

    if (::geteuid() != 0) {
        EXPECT_FALSE(path_is_readable(closed_folder));
        EXPECT_FALSE(path_is_readable(closed_file));
        EXPECT_TRUE(path_is_readable(open_folder));
        return;
    }
    // Bit 0: open folder readable, 1: closed folder readable, 2: open file, 3: closed file, 4: the
    // folder's metadata could be read at all.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
        struct stat st {};
        int bits = 0;
        if (path_is_readable(open_folder)) bits |= 1;
        if (path_is_readable(closed_folder)) bits |= 2;
        if (path_is_readable(open_file)) bits |= 4;
        if (path_is_readable(closed_file)) bits |= 8;
        if (::stat(closed_folder.c_str(), &st) == 0) bits |= 16;
        ::_exit(bits);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int bits = WEXITSTATUS(status);
    if (bits == 255) GTEST_SKIP() << "cannot switch to the nobody account here";
    if ((bits & 16) == 0) GTEST_SKIP() << "the sandbox's parent folders are closed to other accounts";
    EXPECT_TRUE(bits & 1);
    EXPECT_FALSE(bits & 2) << "a folder without read permission was listed";
    EXPECT_TRUE(bits & 4);
    EXPECT_FALSE(bits & 8) << "a file without read permission was opened";
}

TEST_F(PreflightTest, DnsLookupsStayLocal) {
    struct Case {
        const char* host;
        bool resolves;
    };
    const std::vector<Case> cases = {
        {"localhost", true},  {"localhost:8007", true}, {"  localhost\t", true}, {"127.0.0.1", true},
        {"::1", true},        {"[::1]", true},          {"[::1]:8007", true},    {"", false},
        {":8007", false},     {"   ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(dns_resolves(c.host, quick()), c.resolves);
    }
}

TEST_F(PreflightTest, NetworkAvailable) {
    Listener open;
    ASSERT_NE(open.port(), 0);
    const std::string closed = "127.0.0.1:" + std::to_string(Listener::closed_port());
    Options o = quick();
    o.connectivity_address = "127.0.0.1:" + std::to_string(open.port());
    o.connectivity_host = " ";
    EXPECT_TRUE(network_available(o));
    o.connectivity_address = closed;
    EXPECT_FALSE(network_available(o));  // the fallback name is blank: no lookup at all
    o.connectivity_host = "localhost";
    EXPECT_TRUE(network_available(o));
    // The environment's endpoints when the options name none.
    sandbox().env().set("CORVANTA_CONNECTIVITY_ADDR", closed);
    sandbox().env().set("CORVANTA_CONNECTIVITY_HOST", ":");
    EXPECT_FALSE(network_available(quick()));
}

TEST_F(PreflightTest, GlobalPause) {
    EXPECT_FALSE(backups_globally_paused());
    auto settings = app_settings::load_app_settings_for_query();
    settings.tray.pause_all_backups = true;
    ASSERT_TRUE(app_settings::save_app_settings(settings));
    EXPECT_TRUE(backups_globally_paused());
}

// ---- whole runs --------------------------------------------------------------------------------

TEST_F(PreflightTest, DisabledProfile) {
    auto p = make_profile(1);
    p.enabled = false;
    const PreflightReport report = run_preflight(p, false, quick());
    EXPECT_EQ(json::to_json(report),
              report_json(false, {check_json("network_link", "Network available", true),
                                  check_json("enabled", "Profile enabled", false, "profile is disabled"),
                                  check_json("paths", "Backup paths configured", true),
                                  check_json("path_readable", "Read permission on backup path", true),
                                  check_json("pbs_client", "proxmox-backup-client installed", true),
                                  check_json("api_token", "API token stored", true)}));
    EXPECT_EQ(report.message(), "Profile enabled: profile is disabled");
    EXPECT_FALSE(report.retryable());
    EXPECT_TRUE(fake().calls_of("list").empty());
}

// Labels and details are service texts: the service's language setting chooses their language;
// the check ids stay as they are.
TEST_F(PreflightTest, LabelsAndDetailsSpeakTheServicesLanguage) {
    struct Case {
        i18n::UiLanguage language;
        std::string message;
    };
    const std::vector<Case> cases = {
        {i18n::UiLanguage::German, "Profil aktiviert: Profil ist deaktiviert"},
        {i18n::UiLanguage::French, "Profil activé : le profil est désactivé"},
        {i18n::UiLanguage::Italian, "Profilo attivato: il profilo è disattivato"},
    };
    auto p = make_profile(1);
    p.enabled = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(*i18n::language_code(c.language)));
        testing::LanguageScope language(sandbox(), c.language);
        const PreflightReport report = run_preflight(p, false, quick());
        EXPECT_EQ(report.message(), c.message);
        ASSERT_GE(report.checks.size(), 2U);
        EXPECT_EQ(report.checks[1].id, "enabled");
    }
}

TEST_F(PreflightTest, DisabledProfileWithoutNetwork) {
    sandbox().env().set("CORVANTA_CONNECTIVITY_ADDR", "127.0.0.1:" + std::to_string(Listener::closed_port()));
    sandbox().env().set("CORVANTA_CONNECTIVITY_HOST", ":");
    auto p = make_profile(1);
    p.enabled = false;
    const PreflightReport report = run_preflight(p, false, quick());
    ASSERT_GE(report.checks.size(), 2u);
    EXPECT_EQ(report.checks[0], failed("network_link", "Network available", "no network connectivity detected"));
    EXPECT_EQ(report.checks[1], failed("enabled", "Profile enabled", "profile is disabled"));
    EXPECT_EQ(report.message(),
              "Network available: no network connectivity detected; Profile enabled: profile is disabled");
    EXPECT_TRUE(report.retryable());
}

TEST_F(PreflightTest, ClosedRepositoryPort) {
    const int port = Listener::closed_port();
    auto p = make_profile(port);
    p.conditions.require_server_reachable = true;
    const PreflightReport report = run_preflight(p, true, quick());
    const std::string detail =
        "cannot reach PBS port at 127.0.0.1:" + std::to_string(port) + " (network or firewall); default port is 8007";
    EXPECT_EQ(json::to_json(report),
              report_json(false, {check_json("network_link", "Network available", true),
                                  check_json("enabled", "Profile enabled", true),
                                  check_json("paths", "Backup paths configured", true),
                                  check_json("path_readable", "Read permission on backup path", true),
                                  check_json("pbs_client", "proxmox-backup-client installed", true),
                                  check_json("api_token", "API token stored", true),
                                  check_json("dns", "PBS DNS resolution", true),
                                  check_json("tcp", "PBS TCP port reachable", false, detail)}));
    EXPECT_EQ(report.message(), "PBS TCP port reachable: " + detail);
    EXPECT_TRUE(report.retryable());
    // The probe failed before the repository check: the client never tried to log in, and the
    // probe is not repeated even when retries were asked for.
    EXPECT_TRUE(fake().calls_of("list").empty());
    EXPECT_EQ(fake().calls_of("version").size(), 1u);  // the client check of the run only
}

TEST_F(PreflightTest, PortThatNeverAnswersGivesUpAtTheLimit) {
    Listener full(true);
    ASSERT_NE(full.port(), 0);
    auto p = make_profile(full.port());
    p.conditions.require_server_reachable = true;
    Options o = quick();
    o.tcp_limit = 300ms;
    const auto outcome = check_pbs_reachable(p, false, o);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "cannot reach PBS port at 127.0.0.1:" + std::to_string(full.port()) +
                                   " (network or firewall); default port is 8007");
}

TEST_F(PreflightTest, ServerThatAcceptsTheLoginAndNoPaths) {
    Listener open;
    ASSERT_NE(open.port(), 0);
    serve_at(open.port());
    auto p = make_profile(open.port());
    p.paths.clear();
    p.conditions.require_server_reachable = true;
    const PreflightReport report = run_preflight(p, false, quick());
    EXPECT_EQ(report.checks,
              (std::vector<PreflightCheck>{
                  passed("network_link", "Network available"), passed("enabled", "Profile enabled"),
                  failed("paths", "Backup paths configured", "no backup paths configured"),
                  passed("pbs_client", "proxmox-backup-client installed"), passed("api_token", "API token stored"),
                  passed("dns", "PBS DNS resolution"), passed("tcp", "PBS TCP port reachable"),
                  passed("datastore", "PBS datastore reachable"),
                  passed("pbs_write", "PBS write access (repository login)")}));
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.message(), "Backup paths configured: no backup paths configured");
    EXPECT_FALSE(report.retryable());

    p.paths = {sandbox().home().string()};
    const PreflightReport good = run_preflight(p, false, quick());
    EXPECT_TRUE(good.ok) << good.message();
    EXPECT_EQ(good.message(), "");
    EXPECT_EQ(json::to_json(good).find(kSecret), std::string::npos);
}

TEST_F(PreflightTest, RejectedLoginIsNotRepeated) {
    Listener open;
    ASSERT_NE(open.port(), 0);
    serve_at(open.port());
    auto p = make_profile(open.port(), "wrong-secret-00000000000000000000000");
    p.conditions.require_server_reachable = true;
    log::CaptureSink logs;
    log::init(log::Filter::parse("corvanta=debug"), log::Output::CaptureOnly);
    const PreflightReport report = run_preflight(p, true, quick());
    log::init(log::Filter::parse("warn"), log::Output::Stdout);
    ASSERT_FALSE(report.checks.empty());
    EXPECT_EQ(report.checks.back(),
              failed("pbs_auth", "PBS authentication",
                     "PBS at 127.0.0.1:" + std::to_string(open.port()) +
                         " rejected the connection: authentication failed - invalid credentials"));
    // A refused login does not clear by waiting: no retry.
    EXPECT_FALSE(report.retryable());
    EXPECT_TRUE(report.login_refused());
    // One repository check: the two login attempts of a single credential probe, no more.
    EXPECT_EQ(fake().calls_of("list").size(), 2u);
    EXPECT_TRUE(logs.contains("pbs reachability check failed"));
    EXPECT_TRUE(logs.contains("preflight failed"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("wrong-secret"), std::string::npos) << line;
}

TEST_F(PreflightTest, UnparsableRepositoryAndMissingClient) {
    auto p = make_profile(1);
    p.repository = "   ";
    p.conditions.require_server_reachable = true;
    PreflightReport report = run_preflight(p, false, quick());
    ASSERT_GE(report.checks.size(), 3u);
    EXPECT_EQ(report.checks.back(), failed("pbs_auth", "PBS authentication",
                                           "invalid PBS connection settings: repository string is empty"));
    EXPECT_EQ(report.checks[report.checks.size() - 2], passed("tcp", "PBS TCP port reachable"));
    EXPECT_EQ(report.checks[report.checks.size() - 3], passed("dns", "PBS DNS resolution"));

    Listener open;
    p = make_profile(open.port());
    p.conditions.require_server_reachable = true;
    sandbox().env().set("CORVANTA_PBS_CLIENT", (sandbox().root() / "no-client").string());
    report = run_preflight(p, false, quick());
    std::vector<PreflightCheck> client_checks;
    for (const auto& c : report.checks) {
        if (c.id == "pbs_client") client_checks.push_back(c);
    }
    EXPECT_EQ(client_checks, (std::vector<PreflightCheck>(2, failed("pbs_client", "proxmox-backup-client installed",
                                                                   "proxmox-backup-client not found"))));
    EXPECT_EQ(report.checks.back().id, "pbs_client");
}

TEST_F(PreflightTest, RetriesOnlyAnUnreachableServerAndOnlyWhenAsked) {
    Listener open;
    ASSERT_NE(open.port(), 0);
    auto p = make_profile(open.port());
    struct Case {
        const char* what;
        bool retry;
        std::vector<std::string> answers;  // "" is success; the last one repeats
        std::size_t calls;
        std::optional<std::string> result;
    };
    const std::vector<Case> cases = {
        {"unreachable without retries: one attempt", false, {"cannot reach a"}, 1, "cannot reach a"},
        {"unreachable, then reachable", true, {"cannot reach a", "cannot reach b", ""}, 3, std::nullopt},
        {"unreachable every time: six attempts, the last error", true,
         {"cannot reach 1", "cannot reach 2", "cannot reach 3", "cannot reach 4", "cannot reach 5", "cannot reach 6",
          "cannot reach 7"},
         6, "cannot reach 6"},
        {"a refused login is final", true, {"PBS at x rejected the connection: no"}, 1,
         "PBS at x rejected the connection: no"},
        {"'cannot reach' must begin the text", true, {"we cannot reach it"}, 1, "we cannot reach it"},
        {"unreachable, then refused", true, {"cannot reach a", "PBS at x rejected the connection: no"}, 2,
         "PBS at x rejected the connection: no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t calls = 0;
        Options o = quick();
        o.repository_check = [&](const profile::BackupProfile& seen) -> pbs::CheckOutcome {
            EXPECT_EQ(seen.id, p.id);
            const std::string& a = c.answers[std::min(calls, c.answers.size() - 1)];
            ++calls;
            if (a.empty()) return {};
            return tl::unexpected(a);
        };
        const auto got = check_pbs_reachable(p, c.retry, o);
        EXPECT_EQ(calls, c.calls);
        if (c.result) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.result);
        } else {
            EXPECT_TRUE(got);
        }
    }
}

TEST_F(PreflightTest, HooksKeyAndConditionsInOrder) {
    sandbox().env().set("CORVANTA_FAKE_NMCLI_OUTPUT",
                        Sandbox::write_file(sandbox().root() / "active.txt", "Cafe:802-11-wireless\ncorp:vpn\n").string());
    ac_online("AC", "0\n");
    auto p = make_profile(1);
    const fs::path missing = sandbox().home() / "missing";
    p.paths.push_back(missing.string());
    p.paths.push_back(sandbox().home().string() + " ");  // taken as stored: no such path
    p.pre_backup.enabled = true;
    p.pre_backup.steps = {{"dump", "/no/such/dump", {}}};
    p.post_backup.enabled = true;
    p.post_backup.steps = {{"tell", "/bin/sh", {}}, {"shell", "echo done | logger", {}}};
    p.encryption_key_id = 4;
    p.conditions.require_ac_power = true;
    p.conditions.require_network = {"Office", "Home LAN"};
    p.conditions.require_vpn = true;
    const PreflightReport report = run_preflight(p, false, quick());
    EXPECT_EQ(report.checks,
              (std::vector<PreflightCheck>{
                  passed("network_link", "Network available"),
                  passed("enabled", "Profile enabled"),
                  passed("paths", "Backup paths configured"),
                  failed("pre_backup_command", "Pre-backup hook command exists", "hook command not found: /no/such/dump"),
                  passed("post_backup_command", "Post-backup hook command exists"),
                  passed("path_readable", "Read permission on backup path"),
                  failed("path_exists", "Backup path exists", "path does not exist: " + missing.string()),
                  failed("path_exists", "Backup path exists", "path does not exist: " + sandbox().home().string() + " "),
                  passed("pbs_client", "proxmox-backup-client installed"),
                  passed("api_token", "API token stored"),
                  failed("encryption_password", "Encryption password stored",
                         "open Encryption in the sidebar and store the password for this key"),
                  failed("ac_power", "On AC power", "device not on AC power"),
                  failed("network", "Required network active", "required network not active (Office, Home LAN)"),
                  passed("vpn", "VPN connection active"),
              }));
    EXPECT_TRUE(report.retryable());
    // Both conditions ran nmcli, once each.
    EXPECT_EQ(corvanta::testing::lines_of(read_file(sandbox().root() / "nmcli.log")).size(), 2u);

    ASSERT_TRUE(vault::vault_store(vault::SecretKind::EncryptionPassword, 4, "pw").has_value());
    // Read without a stored secret: the repository names the token only.
    auto named_only = pbs_repository::decode_repository(p.repository);
    ASSERT_TRUE(named_only);
    named_only->token = "nightly";
    p.repository = pbs_repository::encode_repository(*named_only);
    const PreflightReport second = run_preflight(p, false, quick());
    auto find = [&](const std::string& id) {
        for (const auto& c : second.checks) {
            if (c.id == id) return c;
        }
        return PreflightCheck{};
    };
    EXPECT_EQ(find("encryption_password"), passed("encryption_password", "Encryption password stored"));
    EXPECT_EQ(find("api_token"),
              failed("api_token", "API token stored",
                     "No API token secret is stored for this profile: open the profile, enter the secret of its "
                     "API token and save it."));
}

}  // namespace
}  // namespace corvanta::preflight
