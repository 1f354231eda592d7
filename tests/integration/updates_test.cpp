// The update methods of the real service against a loopback release server.
#include <gio/gio.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/files.hpp"
#include "core/jobs/updates/release_assets.hpp"
#include "core/jobs/updates/release_check.hpp"
#include "daemon/bus/names.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/listener.hpp"

namespace corvanta::testing {
namespace {

constexpr const char* kListPath = "/api/v1/repos/Corvanta/App/releases?limit=50";
// Compared only as text: the side file carries it and the answer must repeat it. No route serves
// the package itself, so the digest cannot come from a download.
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

class UpdateMethodsTest : public DaemonTest {
protected:
    // The release address is set up before the daemon starts, because a running process does not
    // see later changes to the environment it was started from. A test that needs other settings
    // stops the daemon and starts it again.
    void SetUp() override {
        DaemonTest::SetUp();
        serve_releases_from(sandbox(), server_, kListPath);
        start_daemon();
    }
    // Returns the reply as raw JSON. A failed check also arrives here as an outcome of kind Error,
    // not as a bus error.
    std::string check(const char* channel) {
        return client().call_string("CheckForUpdates", g_variant_new("(s)", channel));
    }
    std::string state_file() {
        auto t = files::read_text(updates::update_state_path());
        return t ? *t : std::string("<no file>");
    }

    HttpServer server_;
};

TEST_F(UpdateMethodsTest, CheckWritesTheStateAndAnswersTheUpdate) {
    EXPECT_EQ(client().call_string("GetUpdateState"), "{}");

    // Built by the updater's own naming function, so the asset listed below has the name expected
    // for version 1.0.5.
    const std::string pkg = updates::expected_package_name(updates::PackageFormat::Deb, "1.0.5");
    HttpServer::Route list;
    // The beta stands first in the list, so the stable check has to pass over it to reach v1.0.5.
    // Doubled braces are fmt escapes for single ones.
    list.body = fmt::format(
        R"([{{"tag_name":"v1.0.6-beta.1","assets":[]}},)"
        R"({{"tag_name":"v1.0.5","body":"Fixes.","draft":false,"prerelease":false,"assets":[)"
        R"({{"name":"{0}","browser_download_url":"{1}"}},{{"name":"{0}.sha256","browser_download_url":"{2}"}}]}}])",
        pkg, server_.url("/dl/pkg"), server_.url("/dl/side"));
    server_.route(kListPath, list);
    HttpServer::Route side;
    // The sha256sum layout: digest, two spaces, file name.
    side.body = fmt::format("{}  {}\n", kDigest, pkg);
    server_.route("/dl/side", side);

    // Compared as text, so the order of the keys and the absence of spaces matter.
    const std::string availability = fmt::format(
        R"({{"version":"1.0.5","tag":"v1.0.5","download_url":"{}","package_filename":"{}","sha256":"{}",)"
        R"("release_url":"{}/releases/tag/v1.0.5","notes":"Fixes."}})",
        server_.url("/dl/pkg"), pkg, kDigest, updates::kRepositoryPageUrl);
    EXPECT_EQ(check("stable"), R"({"kind":"update_available","availability":)" + availability + "}");

    // The time of the check cannot be known beforehand, so it is read back from the state and put
    // into the expected texts.
    const updates::UpdateState state = updates::load_update_state();
    ASSERT_TRUE(state.last_check_at);
    // On disk the state is indented by two spaces, while the bus gives the same fields in compact
    // form. Fields without a value are left out of both.
    EXPECT_EQ(state_file(), fmt::format(R"({{
  "last_check_at": "{}",
  "available": {{
    "version": "1.0.5",
    "tag": "v1.0.5",
    "download_url": "{}",
    "package_filename": "{}",
    "sha256": "{}",
    "release_url": "{}/releases/tag/v1.0.5",
    "notes": "Fixes."
  }}
}})",
                                        time::format_rfc3339_z(*state.last_check_at), server_.url("/dl/pkg"), pkg,
                                        kDigest, updates::kRepositoryPageUrl));
    EXPECT_EQ(client().call_string("GetUpdateState"),
              fmt::format(R"({{"last_check_at":"{}","available":{}}})", time::format_rfc3339_z(*state.last_check_at),
                          availability));

    // Dismissing keeps the update and names its tag.
    ASSERT_TRUE(client().call("DismissAvailableUpdate").ok());
    EXPECT_EQ(client().call_string("GetUpdateState"),
              fmt::format(R"({{"last_check_at":"{}","available":{},"dismissed_tag":"v1.0.5"}})",
                          time::format_rfc3339_z(*state.last_check_at), availability));

    // Only "beta" exactly selects the beta channel; the beta release offers no package.
    for (const char* channel : {"", "BETA", "Beta"}) {
        // Were one of these taken for beta, the answer would be up_to_date, as it is below.
        SCOPED_TRACE(channel);
        const std::string reply = check(channel);
        EXPECT_TRUE(reply.starts_with(R"({"kind":"update_available",)")) << reply;
    }
    // This check comes last because it clears the stored offer. The dismissed tag outlives it.
    EXPECT_EQ(check("beta"), R"({"kind":"up_to_date"})");
    EXPECT_EQ(client().call_string("GetUpdateState").find("\"available\""), std::string::npos);
    EXPECT_NE(client().call_string("GetUpdateState").find(R"("dismissed_tag":"v1.0.5")"), std::string::npos);
}

TEST_F(UpdateMethodsTest, AClosedPortAnswersTheNetworkErrorInside) {
    const int port = Listener::closed_port();
    stop_daemon();
    // Set between stop and start, so that only the new daemon process gets the address of the
    // closed port.
    sandbox().env().set(std::string(updates::kReleasesApiUrlVar), fmt::format("http://127.0.0.1:{}/releases", port));
    start_daemon();

    const std::string reply = check("stable");
    auto outcome = json::from_json<updates::UpdateCheckOutcome>(reply);
    ASSERT_TRUE(outcome) << reply;
    EXPECT_EQ(outcome->kind, updates::UpdateCheckOutcome::Kind::Error);
    EXPECT_TRUE(outcome->message.starts_with("network error: ")) << reply;
    // The port in the message shows that the check went to the address set above, not to the
    // fixture's server.
    EXPECT_NE(outcome->message.find(std::to_string(port)), std::string::npos) << reply;
    EXPECT_EQ(updates::load_update_state().last_error, outcome->message);
    // The message is encoded as JSON first, so that its quotes and escapes match those in the
    // reply.
    EXPECT_NE(client().call_string("GetUpdateState").find(json::to_json(outcome->message)), std::string::npos);
}

// The HTTP library is loaded only when a check runs; without it the check answers an error and the
// service goes on serving.
TEST_F(UpdateMethodsTest, AMissingHttpLibraryAnswersTheNetworkErrorInside) {
    stop_daemon();
    // A path inside the sandbox that nothing creates, so an installed libcurl cannot take its
    // place.
    const auto missing = sandbox().root() / "no-such-libcurl.so.4";
    start_daemon({{"CORVANTA_HTTP_LIBRARY", missing.string()}});

    const std::string reply = check("stable");
    auto outcome = json::from_json<updates::UpdateCheckOutcome>(reply);
    ASSERT_TRUE(outcome) << reply;
    EXPECT_EQ(outcome->kind, updates::UpdateCheckOutcome::Kind::Error);
    // The text is matched only up to the parenthesis; of the detail after it, only the library's
    // name is checked.
    EXPECT_TRUE(outcome->message.starts_with("network error: the HTTP library could not be loaded (")) << reply;
    EXPECT_NE(outcome->message.find("no-such-libcurl.so.4"), std::string::npos) << reply;
    EXPECT_EQ(updates::load_update_state().last_error, outcome->message);
    // Asked after the failed check, to show that the daemon still answers.
    EXPECT_EQ(client().call_string("Version"), "1.0.4");
}

}  // namespace
}  // namespace corvanta::testing
