// The release check against a loopback release server.
#include "core/jobs/updates/release_check.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/files.hpp"
#include "core/jobs/updates/release_assets.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::updates {
namespace {

using testing::HttpServer;
using testing::Sandbox;

// The query string is part of the route key, and the first test compares the whole text with the
// target the server recorded.
constexpr const char* kListPath = "/api/v1/repos/Corvanta/App/releases?limit=50";
// Only carried through as text: no package content is hashed here, so it need not match any served
// file.
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The name comes from the production function, so the served assets carry the name that the check
// looks for.
std::string deb_name(std::string_view version) { return expected_package_name(PackageFormat::Deb, version); }

// A release as the forge lists it; assets are (name, path on the test server or "" for no address).
std::string release_json(HttpServer& server, const std::string& tag, const std::vector<std::pair<std::string, std::string>>& assets,
                         std::optional<std::string> body = std::nullopt, bool draft = false, bool prerelease = false) {
    // Name and address go into the JSON unescaped, so neither may hold a quote or a backslash. An
    // empty path yields a bare null instead of a quoted address.
    std::string list;
    for (const auto& [name, path] : assets) {
        if (!list.empty()) list += ",";
        list += fmt::format(R"({{"id":1,"name":"{}","size":10,"browser_download_url":{}}})", name,
                            path.empty() ? std::string("null") : fmt::format(R"("{}")", server.url(path)));
    }
    // The body does pass through the JSON writer, because notes such as "Fixes.\n" hold a line
    // break that must be escaped. The booleans print as true and false, which is valid JSON as it
    // stands.
    return fmt::format(R"({{"id":7,"tag_name":"{}","name":"x","body":{},"draft":{},"prerelease":{},"assets":[{}]}})", tag,
                       body ? json::to_json(*body) : std::string("null"), draft, prerelease, list);
}

// Gives each test its own sandbox, release server and options. GoogleTest builds a new fixture
// object for each test, so routes and recorded requests start empty, and the tests that count
// requests rely on that.
class ReleaseCheckTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        sandbox().env().set(std::string(kReleasesApiUrlVar), server_.url(kListPath));
        // A token from the developer's own environment could add an Authorization header, which
        // the first test expects to be absent.
        sandbox().env().unset("CORVANTA_FORGEJO_TOKEN");
        sandbox().env().unset("CORVANTA_GITLAB_TOKEN");
        // The loopback server is reached directly, whatever proxy the machine has.
        sandbox().env().set("no_proxy", "127.0.0.1");
        // Both spellings are set because HTTP clients differ in which one they read.
        sandbox().env().set("NO_PROXY", "127.0.0.1");
        // Cleared so that a value from the machine cannot compete with the root given in options_
        // below.
        sandbox().env().unset(std::string(kPackageFormatRootVar));
        os_root_ = sandbox().root() / "os";
        // This marker makes the fake system one that takes deb packages. Tests for other formats,
        // or for none, remove it again.
        Sandbox::write_file(os_root_ / "etc/debian_version", "12.5\n");
        options_.package_format_root = os_root_;
        // Leaves slow machines enough room; the time limit test lowers it to 3 seconds.
        options_.http.timeout = std::chrono::seconds(20);
    }

    // Joins the releases in the given order, which matters because the check walks the list from
    // the front. Two entries a and b become [a,b], and an empty vector becomes [].
    void serve_list(const std::vector<std::string>& releases) {
        std::string body = "[";
        for (std::size_t i = 0; i < releases.size(); ++i) body += (i ? "," : "") + releases[i];
        serve_raw_list(body + "]");
    }
    // A second call in the same test replaces the earlier answer, so one test can run several
    // checks against different lists.
    void serve_raw_list(std::string body, int status = 200) {
        HttpServer::Route r;
        r.status = status;
        r.body = std::move(body);
        server_.route(kListPath, r);
    }
    void serve(const std::string& path, std::string body, int status = 200) {
        HttpServer::Route r;
        r.status = status;
        r.body = std::move(body);
        server_.route(path, r);
    }
    // Reads the raw file, so tests can check its exact layout, which load_update_state() would
    // hide. The placeholder turns an unreadable file into a failed comparison with a clear text.
    std::string state_text() {
        auto t = files::read_text(update_state_path());
        return t ? *t : std::string("<no file>");
    }
    // The fields are filled by position, so their order must follow the struct. The version has no
    // leading "v" while the tag keeps it, and the release page address is built from
    // kRepositoryPageUrl, as the served JSON contains none.
    UpdateAvailability expected_v105(std::optional<std::string> sha256, std::optional<std::string> notes = std::nullopt) {
        return UpdateAvailability{"1.0.5", "v1.0.5", server_.url("/dl/" + deb_name("1.0.5")), deb_name("1.0.5"),
                                  std::move(sha256), std::string(kRepositoryPageUrl) + "/releases/tag/v1.0.5",
                                  std::move(notes)};
    }

    HttpServer server_;
    std::filesystem::path os_root_;
    CheckOptions options_;
};

TEST_F(ReleaseCheckTest, FindsTheNewestFittingReleaseAndWritesTheState) {
    const std::string pkg = deb_name("1.0.5");
    // The first three entries each offer a fitting package, so only the draft flag, the prerelease
    // flag or the "-rc1" suffix can rule them out. In v1.0.5 the side file stands before the
    // package, so taking the first asset whose name begins like the package would fail.
    serve_list({
        release_json(server_, "v1.0.9", {{deb_name("1.0.9"), "/dl/x"}}, std::nullopt, /*draft=*/true),
        release_json(server_, "v1.0.8", {{deb_name("1.0.8"), "/dl/x"}}, std::nullopt, false, /*prerelease=*/true),
        release_json(server_, "v1.0.7-rc1", {{deb_name("1.0.7-rc1"), "/dl/x"}}),
        // No package for this system: the walk goes on to the next release.
        release_json(server_, "v1.0.6", {{"corvanta-1.0.6-1.sparc.rpm", "/dl/x"}}),
        release_json(server_, "v1.0.5", {{pkg + ".sha256", "/dl/" + pkg + ".sha256"}, {pkg, "/dl/" + pkg}},
                     "Fixes.\n"),
        release_json(server_, "v1.0.4", {{deb_name("1.0.4"), "/dl/y"}}),
    });
    // The usual checksum line: digest, two spaces, file name.
    serve("/dl/" + pkg + ".sha256", fmt::format("{}  {}\n", kDigest, pkg));

    // The two times enclose the check, so the stored stamp can be tested without knowing its exact
    // value.
    const time::Timestamp before = time::now();
    const UpdateCheckOutcome outcome = check_for_updates(UpdateChannel::Stable, options_);
    const time::Timestamp after = time::now();

    const UpdateAvailability expected = expected_v105(std::string(kDigest), "Fixes.\n");
    EXPECT_EQ(outcome, UpdateCheckOutcome::update_available(expected));
    const UpdateState state = load_update_state();
    ASSERT_TRUE(state.last_check_at);
    EXPECT_GE(*state.last_check_at, before);
    EXPECT_LE(*state.last_check_at, after);
    // Compares the whole file, including key order and indentation. In the raw string \n stays a
    // backslash and an n, which is the JSON escape. Neither an error nor a dismissed tag is set,
    // and neither has a key in the file.
    EXPECT_EQ(state_text(), fmt::format(R"({{
  "last_check_at": "{}",
  "available": {{
    "version": "1.0.5",
    "tag": "v1.0.5",
    "download_url": "{}",
    "package_filename": "{}",
    "sha256": "{}",
    "release_url": "{}/releases/tag/v1.0.5",
    "notes": "Fixes.\n"
  }}
}})",
                                        time::format_rfc3339_z(*state.last_check_at), server_.url("/dl/" + pkg), pkg,
                                        kDigest, kRepositoryPageUrl));

    const auto requests = server_.requests();
    // One request for the list and one for the side file: the package itself is not downloaded by
    // a check.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, kListPath);
    EXPECT_EQ(requests[1].target, "/dl/" + pkg + ".sha256");
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        // The running version is 1.0.4, which is why the other tests treat a v1.0.4 release as up
        // to date and v1.0.5 as an update.
        EXPECT_EQ(r.header("User-Agent"), "Corvanta/1.0.4");
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
    }
}

TEST_F(ReleaseCheckTest, DigestFromTheDescriptionNeedsNoSideFile) {
    const std::string pkg = deb_name("1.0.5");
    // The digest is tied to the package name in the description. The side file is listed too but
    // has no route, and the single recorded request shows that it was not asked for.
    serve_list({release_json(server_, "v1.0.5", {{pkg, "/dl/" + pkg}, {pkg + ".sha256", "/dl/side"}},
                             fmt::format("Checksums:\nSHA256 ({}): {}\n", pkg, kDigest))});
    const auto outcome = check_for_updates(UpdateChannel::Stable, options_);
    ASSERT_EQ(outcome.kind, UpdateCheckOutcome::Kind::UpdateAvailable);
    EXPECT_EQ(outcome.availability->sha256, kDigest);
    EXPECT_EQ(server_.requests().size(), 1U);
}

TEST_F(ReleaseCheckTest, AnUpdateWithoutDigestIsMarkedWithNull) {
    const std::string pkg = deb_name("1.0.5");
    // Three ways to end without a digest; none of them may turn the update into an error. In the
    // last one a digest does stand in the file, but behind an empty first line, and it is not
    // accepted.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"no side file", [] {}},
        {"side file missing on the server", [&] { serve("/dl/side", "gone", 404); }},
        {"side file without a digest", [&] { serve("/dl/side", "\n" + std::string(kDigest) + "\n"); }},
    };
    for (const auto& [what, setup] : cases) {
        SCOPED_TRACE(what);
        const bool with_side = std::string_view(what) != "no side file";
        std::vector<std::pair<std::string, std::string>> assets = {{pkg, "/dl/" + pkg}};
        if (with_side) assets.emplace_back(pkg + ".sha256", "/dl/side");
        // A description of nothing but white space counts as no notes, hence the null expected
        // below.
        serve_list({release_json(server_, "v1.0.5", assets, "  \n\t")});
        setup();
        const auto outcome = check_for_updates(UpdateChannel::Stable, options_);
        EXPECT_EQ(outcome, UpdateCheckOutcome::update_available(expected_v105(std::nullopt)));
        // The key stays in the file with the value null instead of being left out. The notes are
        // the last key, so a line break follows them and not a comma.
        EXPECT_NE(state_text().find("\"sha256\": null,"), std::string::npos) << state_text();
        EXPECT_NE(state_text().find("\"notes\": null\n"), std::string::npos) << state_text();
    }
}

TEST_F(ReleaseCheckTest, UpToDateRemovesTheStoredUpdateButKeepsTheDismissal) {
    // Every field that the check might touch starts filled, so the test shows which are cleared
    // and which survive.
    UpdateState old;
    old.available = expected_v105(std::nullopt);
    old.dismissed_tag = "v1.0.5";
    old.last_error = "network error: earlier";
    ASSERT_TRUE(save_update_state(old));
    // The listed version equals the running one, and equal is not newer.
    serve_list({release_json(server_, "v1.0.4", {{deb_name("1.0.4"), "/dl/p"}})});

    EXPECT_EQ(check_for_updates(UpdateChannel::Stable, options_), UpdateCheckOutcome::up_to_date());
    const UpdateState state = load_update_state();
    EXPECT_TRUE(state.last_check_at);
    EXPECT_EQ(state.available, std::nullopt);
    EXPECT_EQ(state.last_error, std::nullopt);
    EXPECT_EQ(state.dismissed_tag, "v1.0.5");

    serve_raw_list("[]");
    EXPECT_EQ(check_for_updates(UpdateChannel::Stable, options_), UpdateCheckOutcome::up_to_date());
}

TEST_F(ReleaseCheckTest, AClosedPortIsANetworkErrorThatKeepsTheFoundUpdate) {
    UpdateState old;
    old.available = expected_v105(std::string(kDigest));
    // An old stamp, so the greater-than test below proves that a failed check also records its
    // time.
    old.last_check_at = time::Timestamp{1'000, 0};
    ASSERT_TRUE(save_update_state(old));
    const int port = testing::Listener::closed_port();
    // Nothing listens on this port, so the connection fails before any HTTP answer. The message
    // must name the port, so the user can see which address failed.
    sandbox().env().set(std::string(kReleasesApiUrlVar), fmt::format("http://127.0.0.1:{}/releases", port));

    const auto outcome = check_for_updates(UpdateChannel::Stable, options_);
    ASSERT_EQ(outcome.kind, UpdateCheckOutcome::Kind::Error);
    EXPECT_TRUE(outcome.message.starts_with("network error: ")) << outcome.message;
    EXPECT_NE(outcome.message.find(std::to_string(port)), std::string::npos) << outcome.message;
    const UpdateState state = load_update_state();
    EXPECT_EQ(state.last_error, outcome.message);
    // A failure says nothing about the releases, so the update found earlier stays on offer.
    EXPECT_EQ(state.available, old.available);
    EXPECT_GT(*state.last_check_at, *old.last_check_at);

    // The next successful check removes the error.
    sandbox().env().set(std::string(kReleasesApiUrlVar), server_.url(kListPath));
    serve_raw_list("[]");
    EXPECT_EQ(check_for_updates(UpdateChannel::Stable, options_), UpdateCheckOutcome::up_to_date());
    EXPECT_EQ(load_update_state().last_error, std::nullopt);
}

TEST_F(ReleaseCheckTest, FailuresAndTheirTexts) {
    // An empty `contains` matches every message, because searching for an empty string succeeds at
    // position 0; such cases test the prefix alone.
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string prefix;
        std::string contains;
    };
    const std::string pkg = deb_name("1.0.5");
    const Case cases[] = {
        {"list missing", [&] { serve_raw_list("nope", 404); }, "release API error: HTTP status 404 Not Found for url (",
         server_.url(kListPath)},
        {"server error", [&] { serve_raw_list("", 500); }, "release API error: HTTP status 500", ""},
        {"malformed JSON", [&] { serve_raw_list("[{\"tag_name\":"); }, "release API error: ", "line 1"},
        {"not a list", [&] { serve_raw_list("{\"tag_name\":\"v1\"}"); }, "release API error: invalid type: map", ""},
        {"element without tag", [&] { serve_raw_list("[{\"draft\":false}]"); }, "release API error: missing field `tag_name`",
         ""},
        {"draft of wrong type", [&] { serve_raw_list("[{\"tag_name\":\"v1.0.5\",\"draft\":null}]"); },
         "release API error: invalid type: null", ""},
        {"body cut short", [&] {
             // The full body would be a valid list with a fitting update, so only the cut can
             // cause the error. It is reported as a release API error, not as a network error.
             HttpServer::Route r;
             r.body = "[" + release_json(server_, "v1.0.5", {{pkg, "/dl/p"}}) + "]";
             r.truncate = true;
             server_.route(kListPath, r);
         }, "release API error: ", ""},
        {"unparsable first tag", [&] {
             // The second release would fit, but the check stops at the first tag it cannot parse
             // instead of skipping it.
             serve_list({release_json(server_, "release-5", {{pkg, "/dl/p"}}),
                         release_json(server_, "v1.0.5", {{pkg, "/dl/p"}})});
         }, "version parse error: ", ""},
        {"empty address", [&] { sandbox().env().set(std::string(kReleasesApiUrlVar), ""); }, "network error: ", ""},
        {"unsupported protocol", [&] { sandbox().env().set(std::string(kReleasesApiUrlVar), "file:///etc/passwd"); },
         "network error: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restored before each setup, because some cases replace the address and would otherwise
        // affect those after them.
        sandbox().env().set(std::string(kReleasesApiUrlVar), server_.url(kListPath));
        c.setup();
        const auto outcome = check_for_updates(UpdateChannel::Stable, options_);
        ASSERT_EQ(outcome.kind, UpdateCheckOutcome::Kind::Error);
        EXPECT_TRUE(outcome.message.starts_with(c.prefix)) << outcome.message;
        EXPECT_NE(outcome.message.find(c.contains), std::string::npos) << outcome.message;
        // The state file holds the same text that the caller receives.
        EXPECT_EQ(load_update_state().last_error, outcome.message);
    }
}

TEST_F(ReleaseCheckTest, ASlowAnswerEndsAtTheTimeLimit) {
    HttpServer::Route slow;
    slow.body = "[]";
    // Far beyond the 3 second limit set below, so only the time limit can end the request.
    slow.delay = std::chrono::seconds(60);
    server_.route(kListPath, slow);
    options_.http.timeout = std::chrono::seconds(3);
    const auto outcome = check_for_updates(UpdateChannel::Stable, options_);
    ASSERT_EQ(outcome.kind, UpdateCheckOutcome::Kind::Error);
    EXPECT_TRUE(outcome.message.starts_with("network error: ")) << outcome.message;
    EXPECT_NE(outcome.message.find("timed out"), std::string::npos) << outcome.message;
}

TEST_F(ReleaseCheckTest, WithoutAPackageFormatOnlyAnEmptyListIsFine) {
    // With the marker gone and no other one written, no package format can be found. An empty list
    // still succeeds, while a list with a release gives an error.
    std::filesystem::remove(os_root_ / "etc/debian_version");
    serve_raw_list("[]");
    EXPECT_EQ(check_for_updates(UpdateChannel::Stable, options_), UpdateCheckOutcome::up_to_date());
    serve_list({release_json(server_, "v1.0.5", {{deb_name("1.0.5"), "/dl/p"}})});
    EXPECT_EQ(check_for_updates(UpdateChannel::Stable, options_),
              UpdateCheckOutcome::error("no suitable release package found for this system"));
}

TEST_F(ReleaseCheckTest, RpmSystemsTakeRpmPackages) {
    std::filesystem::remove(os_root_ / "etc/debian_version");
    Sandbox::write_file(os_root_ / "etc/os-release", "NAME=Fedora\nID=fedora\n");
    // The architecture comes from the build, so the name fits whichever machine runs the test.
    const std::string rpm = fmt::format("corvanta-1.0.5-1.{}.rpm", kRpmArch);
    // Both formats are offered with the deb first, so the choice must follow the system and not
    // the order of the assets.
    serve_list({release_json(server_, "v1.0.5", {{deb_name("1.0.5"), "/dl/deb"}, {rpm, "/dl/rpm"}})});
    const auto outcome = check_for_updates(UpdateChannel::Stable, options_);
    ASSERT_EQ(outcome.kind, UpdateCheckOutcome::Kind::UpdateAvailable);
    EXPECT_EQ(outcome.availability->package_filename, rpm);
}

TEST_F(ReleaseCheckTest, OlderFittingReleaseAfterOneWithoutPackageIsUpToDate) {
    // The walk passes v1.0.6 for lack of a package and reaches v1.0.3, which is older than the
    // running 1.0.4. A missing package in one release is therefore no error.
    serve_list({release_json(server_, "v1.0.6", {{"notes.txt", "/dl/n"}}),
                release_json(server_, "v1.0.3", {{deb_name("1.0.3"), "/dl/p"}})});
    EXPECT_EQ(check_for_updates(UpdateChannel::Stable, options_), UpdateCheckOutcome::up_to_date());
}

TEST_F(ReleaseCheckTest, BetaChannelTakesOnlyUnmarkedPreReleaseTags) {
    const std::string beta_pkg = deb_name("1.1.0-beta.1");
    // Each of the first two entries breaks one rule: beta.2 is flagged as a prerelease, and v1.0.9
    // has no prerelease suffix. Only beta.1 has the suffix without the flag, so it wins although
    // beta.2 is newer.
    serve_list({release_json(server_, "v1.1.0-beta.2", {{deb_name("1.1.0-beta.2"), "/dl/b2"}}, std::nullopt, false, true),
                release_json(server_, "v1.0.9", {{deb_name("1.0.9"), "/dl/s"}}),
                release_json(server_, "v1.1.0-beta.1", {{beta_pkg, "/dl/b1"}})});
    const auto outcome = check_for_updates(UpdateChannel::Beta, options_);
    ASSERT_EQ(outcome.kind, UpdateCheckOutcome::Kind::UpdateAvailable);
    EXPECT_EQ(outcome.availability->tag, "v1.1.0-beta.1");
    EXPECT_EQ(outcome.availability->version, "1.1.0-beta.1");
    EXPECT_EQ(outcome.availability->package_filename, beta_pkg);
}

TEST_F(ReleaseCheckTest, FlatpakTakesTheBundleWithoutASideFile) {
    // The variable marks a Flatpak environment; the deb marker is removed as well, so it cannot
    // decide the format.
    sandbox().env().set("FLATPAK_ID", "ch.quillfern.corvanta");
    std::filesystem::remove(os_root_ / "etc/debian_version");
    serve_list({release_json(server_, "v1.0.5",
                             {{"corvanta-1.0.5.flatpak.sha256", "/dl/side"}, {"corvanta-1.0.5.flatpak", "/dl/bundle"}})});
    const auto outcome = check_for_updates(UpdateChannel::Stable, options_);
    ASSERT_EQ(outcome.kind, UpdateCheckOutcome::Kind::UpdateAvailable);
    EXPECT_EQ(outcome.availability->package_filename, "corvanta-1.0.5.flatpak");
    EXPECT_EQ(outcome.availability->download_url, server_.url("/dl/bundle"));
    EXPECT_EQ(outcome.availability->sha256, std::nullopt);
    // The bundle's side file is listed, yet only the list is requested and the digest stays null.
    EXPECT_EQ(server_.requests().size(), 1U);
}

TEST_F(ReleaseCheckTest, ApplyOutcomeRecordsLikeTheCheck) {
    // Works on a state in memory, without server or file. The three outcomes are applied in turn
    // to the same object, so each step starts from what the one before left.
    UpdateState state;
    state.available = expected_v105(std::nullopt);
    state.dismissed_tag = "v1";
    apply_outcome(state, UpdateCheckOutcome::error("network error: x"));
    EXPECT_EQ(state.last_error, "network error: x");
    // An error leaves the stored update alone; the next two outcomes replace it and then clear it.
    EXPECT_TRUE(state.available);
    auto other = expected_v105(std::string(kDigest));
    apply_outcome(state, UpdateCheckOutcome::update_available(other));
    EXPECT_EQ(state.available, other);
    EXPECT_EQ(state.last_error, std::nullopt);
    apply_outcome(state, UpdateCheckOutcome::up_to_date());
    EXPECT_EQ(state.available, std::nullopt);
    // The dismissed tag has outlived all three outcomes.
    EXPECT_EQ(state.dismissed_tag, "v1");
}

}  // namespace
}  // namespace corvanta::updates
