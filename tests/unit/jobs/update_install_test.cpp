// Downloading and installing an update package: the digest and file-name rules, the download
// against a loopback server (streamed into a temporary file, kept only when its digest matches,
// https only, the token only where the release list lives), and the installation through the
// `pkexec` stand-in with each exact error text.
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/jobs/updates/package_download.hpp"
#include "core/jobs/updates/package_install.hpp"
#include "core/jobs/updates/release_assets.hpp"
#include "core/jobs/updates/release_check.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::updates {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;

// Plain text is enough as a package here: the download checks the file name and the digest, not
// the format of the content.
constexpr const char* kBody = "a package's bytes";

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The names in `folder`; none when it does not exist.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty range instead of an exception. Directory
    // order is unspecified, hence the sort below.
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The expected digest may come in upper case or with white space around it, while sha256_hex gives
// lower case, so both sides meet there. A mismatch quotes the normalised text, not the text as
// given.
TEST(UpdateDigestTest, ExpectedDigestsAreNormalisedBeforeTheyAreCompared) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string actual = sha256_hex(kBody);
    EXPECT_EQ(normalize_sha256("  AbC\t\n"), "abc");
    for (const std::string& expected : {actual, upper(actual), " \t" + upper(actual) + "\n"}) {
        SCOPED_TRACE(expected);
        EXPECT_TRUE(check_sha256(expected, actual));
    }
    // A blank digest is a plain mismatch at this level; download_package reports it as missing
    // instead, as its failure table shows.
    const struct {
        std::string expected;
        std::string text;
    } mismatches[] = {
        {" 00FF \n", fmt::format("checksum mismatch (expected 00ff, got {})", actual)},
        {"   ", fmt::format("checksum mismatch (expected , got {})", actual)},
    };
    for (const auto& m : mismatches) {
        auto checked = check_sha256(m.expected, actual);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(), m.text);
    }
}

// The name becomes the last part of a path in the downloads folder, so separators, `..`, a leading
// dot, control characters and the byte 0xff are refused. The extension counts in any letter case
// but must come last and follow a stem: `x.deb.sig` and a bare `deb` fail.
TEST(UpdateDigestTest, OnlyPlainPackageFileNamesAreAccepted) {
    for (const char* good : {"corvanta-1.0.5-amd64.deb", "Corvanta.DEB", "corvanta-1.0.5.x86_64.Rpm", "a b.deb"}) {
        EXPECT_TRUE(is_package_file_name(good)) << good;
    }
    for (const char* bad : {"", ".deb", ".hidden.deb", "../x.deb", "sub/x.deb", "/tmp/x.deb", "x..deb", "x.deb\n",
                            "x\x01.deb", "x.tar.gz", "x.deb.sig", "x\xff.deb", "deb"}) {
        EXPECT_FALSE(is_package_file_name(bad)) << ::testing::PrintToString(std::string(bad));
    }
}

// Runs two servers: server_ holds the release list and a package, other_ holds the same package in
// a place that does not count as the release list's, which the token test needs.
class UpdateDownloadTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        testing::serve_releases_from(sandbox(), server_, "/api/v1/repos/Corvanta/App/releases?limit=50");
        HttpServer::Route pkg;
        pkg.body = kBody;
        server_.route("/dl/pkg.deb", pkg);
        other_.route("/pkg.deb", pkg);
    }
    // The digest is in upper case with white space around it, so each successful download also
    // goes through normalisation. The file name differs from the `pkg.deb` of the address because
    // the stored name has to come from package_filename.
    UpdateAvailability release(std::string url) const {
        UpdateAvailability a;
        a.version = "1.0.5";
        a.tag = "v1.0.5";
        a.download_url = std::move(url);
        a.package_filename = "corvanta-1.0.5-amd64.deb";
        a.sha256 = " " + upper(sha256_hex(kBody)) + "\n";
        return a;
    }
    // The loopback server speaks no TLS: the token goes over plain http here to show where it goes.
    static HttpOptions options() {
        // Starts from the real options, so the token rule is the one difference from a normal
        // download.
        HttpOptions o = download_http_options();
        o.token_over_plain_http = true;
        return o;
    }

    HttpServer server_;
    HttpServer other_;
};

TEST_F(UpdateDownloadTest, AVerifiedPackageIsRenamedIntoPlaceAndNothingElseStays) {
    auto path = download_package(release(server_.url("/dl/pkg.deb")), options());
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, paths::config_dir() / "downloads" / "corvanta-1.0.5-amd64.deb");
    EXPECT_EQ(*path, downloads_dir() / "corvanta-1.0.5-amd64.deb");
    EXPECT_EQ(testing::read_file(*path), kBody);
    // A single entry shows that the temporary file was renamed, not copied and left behind.
    EXPECT_EQ(names_in(downloads_dir()), std::vector<std::string>{"corvanta-1.0.5-amd64.deb"});
    // One request is enough: the digest comes with the release, so no second file is fetched for
    // it.
    ASSERT_EQ(server_.requests().size(), 1U);
    EXPECT_EQ(server_.requests()[0].header("User-Agent"), "Corvanta/1.0.4");
}

// Each row ends in an error and leaves the folder as it was. The address rule is applied again at
// a redirect, and the message names the refused target, not the address first asked for. Plain
// http to server_ itself works here, so the refusals concern other hosts and other schemes.
TEST_F(UpdateDownloadTest, FailuresLeaveNoFileAndKeepAnEarlierPackage) {
    HttpServer::Route short_body;
    short_body.body = std::string(4096, 'x');
    short_body.truncate = true;
    server_.route("/dl/short.deb", short_body);
    server_.redirect("/dl/to-file", "file:///etc/hostname");
    server_.redirect("/dl/to-plain", "http://example.invalid/pkg.deb");
    const std::string actual = sha256_hex(kBody);
    struct Case {
        const char* what;
        std::function<void(UpdateAvailability&)> change;
        std::string text;  // the error's display text; empty: only its start below
        // Used where the rest of the message comes from the transfer itself and is not fixed.
        std::string starts_with;
    };
    const std::vector<Case> cases = {
        {"404", [&](auto& a) { a.download_url = server_.url("/dl/missing.deb"); },
         "download failed: HTTP 404 Not Found", ""},
        {"digest differs", [](auto& a) { a.sha256 = std::string(64, 'A'); },
         fmt::format("checksum mismatch (expected {}, got {})", std::string(64, 'a'), actual), ""},
        {"no digest", [](auto& a) { a.sha256.reset(); }, "checksum missing", ""},
        {"blank digest", [](auto& a) { a.sha256 = " \n"; }, "checksum missing", ""},
        {"escaping name", [](auto& a) { a.package_filename = "../corvanta.deb"; }, "unsupported package format", ""},
        {"not a package", [](auto& a) { a.package_filename = "corvanta.sh"; }, "unsupported package format", ""},
        {"body cut short", [&](auto& a) { a.download_url = server_.url("/dl/short.deb"); }, "", "download failed: "},
        {"plain http elsewhere", [](auto& a) { a.download_url = "http://example.invalid/pkg.deb"; },
         "network error: only https addresses are allowed (http://example.invalid/pkg.deb)", ""},
        {"file address", [](auto& a) { a.download_url = "file:///etc/hostname"; },
         "network error: only https addresses are allowed (file:///etc/hostname)", ""},
        {"ftp address", [](auto& a) { a.download_url = "ftp://127.0.0.1/pkg.deb"; },
         "network error: only https addresses are allowed (ftp://127.0.0.1/pkg.deb)", ""},
        {"redirect to a file", [&](auto& a) { a.download_url = server_.url("/dl/to-file"); },
         "network error: only https addresses are allowed (file:///etc/hostname)", ""},
        {"redirect to plain http", [&](auto& a) { a.download_url = server_.url("/dl/to-plain"); },
         "network error: only https addresses are allowed (http://example.invalid/pkg.deb)", ""},
        {"inside Flatpak", [&](auto&) { sandbox().env().set("FLATPAK_ID", ""); }, "unsupported package format", ""},
    };
    // An earlier download of the same name stays when a new one fails.
    const fs::path earlier = downloads_dir() / "corvanta-1.0.5-amd64.deb";
    testing::Sandbox::write_file(earlier, "earlier");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateAvailability a = release(server_.url("/dl/pkg.deb"));
        c.change(a);
        auto path = download_package(a, options());
        // Cleared before the first assertion, which may leave the test; while it is set, a
        // download ends in `unsupported package format`.
        sandbox().env().unset("FLATPAK_ID");
        ASSERT_FALSE(path);
        if (!c.text.empty())
            EXPECT_EQ(path.error().display(), c.text);
        else
            EXPECT_TRUE(path.error().display().starts_with(c.starts_with)) << path.error().display();
        EXPECT_EQ(names_in(downloads_dir()), std::vector<std::string>{"corvanta-1.0.5-amd64.deb"});
        // The new bytes must not reach the final name before their digest is checked, or a failed
        // download would destroy the earlier package.
        EXPECT_EQ(testing::read_file(earlier), "earlier");
    }
}

TEST_F(UpdateDownloadTest, TheTokenGoesOnlyToTheReleaseListsPlace) {
    sandbox().env().set("CORVANTA_FORGEJO_TOKEN", "s3cret-token");
    // other_ answers the second hop, so a single download shows the token sent on the first
    // request and dropped on the next.
    server_.redirect("/dl/moved.deb", other_.url("/pkg.deb"));
    ASSERT_TRUE(download_package(release(server_.url("/dl/moved.deb")), options()));
    ASSERT_EQ(server_.requests().size(), 1U);
    EXPECT_EQ(server_.requests()[0].header("Authorization"), "token s3cret-token");
    ASSERT_EQ(other_.requests().size(), 1U);
    EXPECT_EQ(other_.requests()[0].header("Authorization"), std::nullopt) << "a redirect elsewhere goes without it";

    // A package the feed names on another host never gets it, not even on the first request.
    ASSERT_TRUE(download_package(release(other_.url("/pkg.deb")), options()));
    // The first of these came from the redirect above, so index 1 is the direct request.
    ASSERT_EQ(other_.requests().size(), 2U);
    EXPECT_EQ(other_.requests()[1].header("Authorization"), std::nullopt);
}

class UpdateInstallTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        auto& env = sandbox().env();
        // Only the sandbox's tools: the probe for apt must not find this machine's own.
        env.set("PATH", sandbox().bin().string() + ":" + (testing::fakes_dir() / "bin").string());
        env.set("CORVANTA_FAKE_PKEXEC_LOG", log().string());
        env.unset("CORVANTA_FAKE_PKEXEC_EXIT");
        env.unset("CORVANTA_FAKE_PKEXEC_STDERR");
    }
    // One line per pkexec call, without the word pkexec itself. A missing log has to read as
    // empty, since the unsupported case deletes it and then expects no calls.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(testing::read_file(log()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    fs::path log() { return sandbox().root() / "pkexec.log"; }
};

// A deb goes to apt when that is on PATH and to dpkg otherwise; an rpm goes to rpm even with apt
// present. The extension is read in any letter case.
TEST_F(UpdateInstallTest, ThePackageManagerFollowsTheFileName) {
    const fs::path folder = sandbox().root() / "downloads";
    const struct {
        const char* name;
        bool apt;
        std::string call;  // with {path}; empty: nothing runs
    } cases[] = {
        {"corvanta-1.0.5-amd64.DEB", true, "apt install -y {path}"},
        {"corvanta-1.0.5-amd64.deb", false, "dpkg -i {path}"},
        {"corvanta-1.0.5.x86_64.rpm", true, "rpm -Uvh {path}"},
        {"corvanta-1.0.5.tar.gz", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log and the apt script outlive a row, so both are removed before the next one.
        fs::remove(log());
        fs::remove(sandbox().bin() / "apt");
        // Only its presence matters: the install is expected to succeed although this script would
        // exit with 99.
        if (c.apt) sandbox().add_script("apt", "#!/bin/sh\nexit 99\n");
        const fs::path path = folder / c.name;
        // The package file is not created, so the choice rests on the name alone.
        auto installed = install_package(path);
        if (c.call.empty()) {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().display(), "unsupported package format");
            EXPECT_TRUE(calls().empty());
            continue;
        }
        EXPECT_TRUE(installed) << installed.error().display();
        EXPECT_EQ(calls(),
                  std::vector<std::string>{fmt::format(fmt::runtime(c.call), fmt::arg("path", path.string()))});
    }
}

// The rows with 126 and 127 give one fixed text in place of what pkexec printed. The others show
// the trimmed error output, and when that is empty, the command line.
TEST_F(UpdateInstallTest, FailuresOfPkexecReadAsTheirTexts) {
    const fs::path path = sandbox().root() / "downloads" / "corvanta.deb";
    sandbox().add_script("apt", "#!/bin/sh\nexit 99\n");
    const struct {
        int exit;
        const char* stderr_text;
        std::string text;
    } cases[] = {
        {126, "Error executing command as another user: Request dismissed",
         "installation failed: Administrator rights are required to install the update."},
        {127, "polkit: not authorized",
         "installation failed: Administrator rights are required to install the update."},
        // What pkexec itself prints when the password is refused.
        {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
         "installation failed: Administrator rights are required to install the update."},
        {100, "  E: Broken packages  ", "installation failed: E: Broken packages"},
        {1, "", "installation failed: command failed: pkexec apt install -y " + path.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exit);
        sandbox().env().set("CORVANTA_FAKE_PKEXEC_EXIT", std::to_string(c.exit));
        sandbox().env().set("CORVANTA_FAKE_PKEXEC_STDERR", c.stderr_text);
        auto installed = install_package(path);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().display(), c.text);
    }
    // No pkexec at all: the system's error.
    sandbox().env().set("PATH", sandbox().bin().string());
    // PATH now holds the apt script but no pkexec, so starting the process fails. The rest of the
    // text is the system's and is not pinned.
    auto installed = install_package(path);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().display().starts_with("io error: ")) << installed.error().display();
}

}  // namespace
}  // namespace corvanta::updates
