// The pure rules of the release check: versions, channels, tags, package choice and digests.
#include <unistd.h>

#include <compare>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/jobs/updates/release_assets.hpp"
#include "core/jobs/updates/release_check.hpp"
#include "core/jobs/updates/semver.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::updates {
namespace {

namespace fs = std::filesystem;

// The same digest as the constant below in the other letter case: inputs use either, while parsed
// digests are expected in lower case.
constexpr const char* kRulesDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kDigestUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Numeric pre-release parts compare as numbers, even beyond 64 bits, so 2 comes before 10 and
// twenty nines still come before `alpha`. A version without a pre-release comes after its
// pre-releases. The last entry has the major version 2^64 - 1, the largest that parses. Only
// neighbours are compared, so a new entry must go exactly at its place.
TEST(SemVerTest, OrdersVersionsBySemVerPrecedence) {
    // Each version orders before the next one (the SemVer 2.0.0 example chain and more).
    const std::vector<std::string> ascending = {
        "0.0.0",         "0.0.1",          "0.1.0",        "0.9.99",       "1.0.0-0",        "1.0.0-1",
        "1.0.0-2",       "1.0.0-10",       "1.0.0-99999999999999999999", "1.0.0-alpha", "1.0.0-alpha.1",
        "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",
        "1.0.4",         "1.0.5-rc.1",     "1.0.5",        "1.0.10",       "1.2.0",          "2.0.0",
        "10.0.0",        "18446744073709551615.0.0",
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
        auto a = parse_semver(ascending[i]);
        auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a) << a.error();
        ASSERT_TRUE(b) << b.error();
        EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less);
        EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater);
        EXPECT_EQ(compare_semver(*a, *a), std::strong_ordering::equal);
    }
}

// SemVer leaves build metadata out of precedence, but this comparison breaks ties with it. None
// comes before some, numbers compare as numbers and come before words, and a longer list comes
// after its own prefix. Version and pre-release decide first: 1.0.0-rc.1+zzz is still below 1.0.0.
TEST(SemVerTest, BuildMetadataDecidesOnlyAmongEqualVersions) {
    const std::pair<const char*, const char*> less[] = {
        {"1.0.0", "1.0.0+build"},
        {"1.0.0+1", "1.0.0+2"},
        {"1.0.0+2", "1.0.0+10"},
        {"1.0.0+9", "1.0.0+a"},
        {"1.0.0+a", "1.0.0+a.b"},
        {"1.0.0-rc.1+zzz", "1.0.0"},
        {"1.0.0+zzz", "1.0.1"},
    };
    for (const auto& [a, b] : less) {
        SCOPED_TRACE(fmt::format("{} < {}", a, b));
        // Dereferenced without a check, so every text in the table must be a valid version.
        EXPECT_EQ(compare_semver(*parse_semver(a), *parse_semver(b)), std::strong_ordering::less);
    }
}

// The message names the part being read when the fault is met. `1` ends after a complete number
// and `1.0.` where one is still expected, so their texts differ. 18446744073709551616 is 2^64, one
// more than a part can hold, and must be refused, not wrapped to 0.
TEST(SemVerTest, RejectsWhatSemVerForbids) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "empty string, expected a semantic version"},
        {"1", "unexpected end of input after major version number"},
        {"1.0", "unexpected end of input after minor version number"},
        {"1.0.", "unexpected end of input while parsing patch version number"},
        {"01.0.0", "invalid leading zero in major version number"},
        {"1.00.0", "invalid leading zero in minor version number"},
        {"1.0.0-01", "invalid leading zero in pre-release identifier"},
        {"1.0.0-", "empty identifier segment in pre-release"},
        {"1.0.0-a..b", "empty identifier segment in pre-release"},
        {"1.0.0+", "empty identifier segment in build metadata"},
        {"1.0.0-a_b", "unexpected character '_' in pre-release"},
        {"1.0.0 ", "unexpected character ' ' after patch version number"},
        {"v1.0.0", "unexpected character 'v' while parsing major version number"},
        {"1.0.0.0", "unexpected character '.' after patch version number"},
        {"1.x.0", "unexpected character 'x' while parsing minor version number"},
        {"18446744073709551616.0.0", "value of major version number exceeds the largest 64-bit number"},
        {"1.0.0-\x01", "unexpected character byte 0x01 in pre-release"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto v = parse_semver(text);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), message);
    }
    // Build metadata may have leading zeros; pre-release words may.
    EXPECT_TRUE(parse_semver("1.0.0+001"));
    // The leading zero rule concerns purely numeric identifiers: `0a` holds a letter. A hyphen is
    // an ordinary character, so `-x` is an identifier too.
    EXPECT_TRUE(parse_semver("1.0.0-0a.-x"));
}

TEST(UpdateRulesTest, NewerThanInstalled) {
    // The table is written against this version; after a version change this line stops the test
    // until the rows are worked out again.
    ASSERT_EQ(kProgramVersion, "1.0.4");
    // 1.0.4+build counts as newer because build metadata breaks the tie, while 1.0.4-rc.1 is older
    // than its release. `1.0` does not parse, so a differing text is enough.
    const std::pair<const char*, bool> cases[] = {
        {"1.0.5", true},       {"1.0.4", false},      {"1.0.3", false},     {"1.0.5-rc.1", true},
        {"1.0.4-rc.1", false}, {"1.0.4+build", true}, {"2.0.0", true},      {"0.9.9", false},
        // Unparsable versions count as newer exactly when their text differs.
        {"release-5", true},   {"1.0", true},
    };
    for (const auto& [version, newer] : cases) {
        SCOPED_TRACE(version);
        UpdateAvailability a;
        a.version = version;
        EXPECT_EQ(is_update_newer_than_installed(a), newer);
    }
    EXPECT_FALSE(is_version_newer("junk", "junk"));
    EXPECT_TRUE(is_version_newer("junk", "1.0.4"));
}

// The pre-release words count in any letter case and inside longer words: v1.0.0-source leaves the
// stable channel, as `source` contains `rc`. A tag need not be a version, so release-5 is stable.
TEST(UpdateRulesTest, ChannelsSplitOnPreReleaseWords) {
    struct Case {
        const char* tag;
        bool stable;
    };
    const Case cases[] = {
        {"v1.0.5", true},          {"v2.0.0-RC1", false},    {"v1.1.0-beta.1", false}, {"v1.1.0-Alpha", false},
        {"v1.1.0-preview", false}, {"v1.0.0-source", false}, {"release-5", true},       {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(release_matches_channel(UpdateChannel::Stable, c.tag), c.stable);
        // The channels exclude each other: beta takes pre-releases only, not stable releases as
        // well.
        EXPECT_EQ(release_matches_channel(UpdateChannel::Beta, c.tag), !c.stable);
    }
}

// White space goes first, then every leading `v`, then every leading `V`. So vvVV1.2.3 becomes
// 1.2.3, but Vv1.2.3 loses only its `V` and fails on the `v` that is left.
TEST(UpdateRulesTest, NormalisesTags) {
    const std::pair<const char*, const char*> ok[] = {
        {"v1.0.5", "1.0.5"}, {"  v1.0.5\n", "1.0.5"}, {"vV1.2.3", "1.2.3"}, {"vvVV1.2.3-rc.1+b", "1.2.3-rc.1+b"},
        {"1.0.5", "1.0.5"},
    };
    for (const auto& [tag, version] : ok) {
        SCOPED_TRACE(tag);
        auto v = normalize_tag_version(tag);
        ASSERT_TRUE(v) << v.error().display();
        EXPECT_EQ(*v, version);
    }
    const std::pair<const char*, const char*> bad[] = {
        {"Vv1.2.3", "version parse error: unexpected character 'v' while parsing major version number"},
        {"release-5", "version parse error: unexpected character 'r' while parsing major version number"},
        {"v1.0", "version parse error: unexpected end of input after minor version number"},
        {"", "version parse error: empty string, expected a semantic version"},
    };
    for (const auto& [tag, message] : bad) {
        SCOPED_TRACE(tag);
        auto v = normalize_tag_version(tag);
        ASSERT_FALSE(v);
        EXPECT_TRUE(v.error().is<UpdateError::VersionParse>());
        EXPECT_EQ(v.error().display(), message);
    }
}

// Kinds with a detail put it after a fixed prefix. The download and install tests compare some of
// these texts in full, so a new wording affects them too.
TEST(UpdateRulesTest, ErrorTexts) {
    EXPECT_EQ(UpdateError(UpdateError::Network{"x"}).display(), "network error: x");
    EXPECT_EQ(UpdateError(UpdateError::Api{"x"}).display(), "release API error: x");
    EXPECT_EQ(UpdateError(UpdateError::NoSuitableAsset{}).display(), "no suitable release package found for this system");
    EXPECT_EQ(UpdateError(UpdateError::Download{"x"}).display(), "download failed: x");
    EXPECT_EQ(UpdateError(UpdateError::ChecksumMismatch{"a", "b"}).display(), "checksum mismatch (expected a, got b)");
    EXPECT_EQ(UpdateError(UpdateError::UnsupportedFormat{}).display(), "unsupported package format");
    EXPECT_EQ(UpdateError(UpdateError::Install{"x"}).display(), "installation failed: x");
}

TEST(UpdateRulesTest, AutomaticCheckIsDueOnceADayWithAMinuteOfTolerance) {
    const time::Timestamp now{1'750'000'000, 500'000'000};
    // Builds a state whose last check lies the given time before now; a negative number puts it in
    // the future.
    const auto ago = [&](std::int64_t secs, std::int64_t nanos = 0) {
        std::int64_t s = now.seconds - secs;
        std::int64_t n = static_cast<std::int64_t>(now.nanos) - nanos;
        // Borrows one second: ago(86399, 900'000'000) gives 500'000'000 - 900'000'000 =
        // -400'000'000, which becomes 600'000'000 with one second less. One borrow is enough while
        // nanos stays below a second.
        if (n < 0) {
            n += 1'000'000'000;
            s -= 1;
        }
        UpdateState st;
        st.last_check_at = time::Timestamp{s, static_cast<std::uint32_t>(n)};
        return st;
    };
    EXPECT_TRUE(should_run_automatic_check(UpdateState{}, now));
    EXPECT_FALSE(should_run_automatic_check(ago(10 * 3600), now));
    // The limit is 86340 seconds: at 86339 the check waits, at 86340 it runs.
    EXPECT_FALSE(should_run_automatic_check(ago(86400 - 61), now));
    EXPECT_TRUE(should_run_automatic_check(ago(86400 - 60), now));
    // The previous tick's check, taken a moment after that tick began: due, so checks stay daily.
    EXPECT_TRUE(should_run_automatic_check(ago(86399, 900'000'000), now));
    EXPECT_TRUE(should_run_automatic_check(ago(86400), now));
    // If a future time meant waiting, a clock set back by a year would stop the checks for that
    // year.
    EXPECT_TRUE(should_run_automatic_check(ago(-5), now)) << "a last check in the future";
    // The last check lies about a thousand years before 1970. That span does not fit in signed
    // 64-bit nanoseconds, which end near 292 years, so the age must not be worked out that way. LL
    // keeps the product from overflowing int.
    EXPECT_TRUE(should_run_automatic_check(ago(now.seconds + 1000LL * 365 * 86400), now));
}

// The version must be newer than the installed one and its tag must not be the dismissed one. A
// dismissal is tied to one tag, so a later release is announced again.
TEST(UpdateRulesTest, NotifiesUnlessDismissedOrNotNewer) {
    UpdateAvailability a;
    a.version = "1.0.5";
    a.tag = "v1.0.5";
    UpdateState state;
    EXPECT_TRUE(should_notify_user(state, a));
    state.dismissed_tag = "V1.0.5";
    EXPECT_TRUE(should_notify_user(state, a)) << "the dismissed tag compares case-sensitively";
    state.dismissed_tag = "v1.0.5";
    EXPECT_FALSE(should_notify_user(state, a));
    state.dismissed_tag.reset();
    // The tag still says 1.0.5: the version field decides whether the release is newer.
    a.version = "1.0.4";
    EXPECT_FALSE(should_notify_user(state, a));
}

// Only the exact word `beta` selects beta. The other texts fall back to stable without an error,
// even when they differ just in letter case or white space.
TEST(UpdateRulesTest, ChannelArgument) {
    EXPECT_EQ(channel_from_argument("beta"), UpdateChannel::Beta);
    for (const char* s : {"stable", "", "Beta", "BETA", " beta"}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(channel_from_argument(s), UpdateChannel::Stable);
    }
}

TEST(UpdateRulesTest, OutcomeJsonIsTaggedByKind) {
    // Filled by position, in the order of the keys in the JSON below, so a field added or moved in
    // the struct has to be followed here.
    UpdateAvailability a{"1.0.5", "v1.0.5", "https://x/p.deb", "p.deb", std::nullopt, "https://x/r", "notes"};
    const std::pair<UpdateCheckOutcome, std::string> cases[] = {
        {UpdateCheckOutcome::up_to_date(), R"({"kind":"up_to_date"})"},
        {UpdateCheckOutcome::error("network error: down"), R"({"kind":"error","message":"network error: down"})"},
        {UpdateCheckOutcome::update_available(a),
         R"({"kind":"update_available","availability":{"version":"1.0.5","tag":"v1.0.5","download_url":"https://x/p.deb",)"
         R"("package_filename":"p.deb","sha256":null,"release_url":"https://x/r","notes":"notes"}})"},
    };
    for (const auto& [outcome, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(json::to_json(outcome), text);
        auto back = json::from_json<UpdateCheckOutcome>(text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, outcome);
    }
    EXPECT_FALSE(json::from_json<UpdateCheckOutcome>(R"({"kind":"later"})"));
    // A known kind without its payload is refused like an unknown one.
    EXPECT_FALSE(json::from_json<UpdateCheckOutcome>(R"({"kind":"error"})"));
}

// ---- package choice ---------------------------------------------------------------------------------

class PackageFormatTest : public ::testing::Test {
protected:
    fs::path root_ = fs::path(::testing::TempDir()) / ("pkgroot-" + std::to_string(::getpid()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears first, since a killed run leaves its folder behind and old marks would change the
    // result.
    void SetUp() override { fs::remove_all(root_); fs::create_directories(root_ / "etc"); }
    void TearDown() override { fs::remove_all(root_); }
    // The path must be relative: joining an absolute one to root_ would drop root_.
    void touch(const std::string& rel, const std::string& content = "") { testing::Sandbox::write_file(root_ / rel, content); }
};

// The marks pile up from step to step, so the order of the steps matters. Entries for deb win over
// those for rpm, and a release file counts even when os-release cannot be read.
TEST_F(PackageFormatTest, FirstMarkDecides) {
    EXPECT_EQ(detect_package_format_at(root_), std::nullopt);
    touch("etc/os-release", "NAME=Fedora\nID=\"fedora\"\nID_LIKE=fedora\n");
    EXPECT_EQ(detect_package_format_at(root_), std::nullopt) << "quoted and ID_LIKE identifiers do not count";
    touch("etc/os-release", "NAME=openSUSE\nID=suse-tumbleweed\n");
    EXPECT_EQ(detect_package_format_at(root_), PackageFormat::Rpm);
    touch("etc/os-release", "ID=rhel\n");
    EXPECT_EQ(detect_package_format_at(root_), PackageFormat::Rpm);
    // The space after \xfe ends the escape; without it the `f` of fedora would be read as a
    // further hex digit. The valid second ID line does not help, as the whole file is refused.
    touch("etc/os-release", "ID=\xff\xfe fedora\nID=fedora\n");
    EXPECT_EQ(detect_package_format_at(root_), std::nullopt) << "an os-release that is not UTF-8 cannot be read";
    touch("etc/SuSE-release");
    EXPECT_EQ(detect_package_format_at(root_), PackageFormat::Rpm);
    touch("etc/redhat-release");
    fs::create_directories(root_ / "etc/dpkg");
    EXPECT_EQ(detect_package_format_at(root_), PackageFormat::Deb) << "a folder counts";
    fs::remove_all(root_ / "etc/dpkg");
    fs::create_symlink(root_ / "etc/redhat-release", root_ / "etc/debian_version");
    EXPECT_EQ(detect_package_format_at(root_), PackageFormat::Deb) << "both marks: deb wins";
    // Leaves etc/debian_version pointing at nothing. The answer then comes from etc/SuSE-release,
    // still there from an earlier step.
    fs::remove(root_ / "etc/redhat-release");
    EXPECT_EQ(detect_package_format_at(root_), PackageFormat::Rpm) << "a dangling link is no entry";
}

TEST_F(PackageFormatTest, EnvironmentMovesTheRoot) {
    testing::EnvGuard env;
    touch("etc/fedora-release");
    env.set(std::string(kPackageFormatRootVar), root_.string());
    EXPECT_EQ(detect_package_format(), PackageFormat::Rpm);
}

// `auto` is a marker for an address made from the name; nullopt and the empty text pass through,
// for assets without a usable address.
ForgejoAsset asset(std::string name, std::optional<std::string> url = "auto") {
    if (url && *url == "auto") url = "https://dl.example/" + name;
    // The address has to be built before this line, because name is moved from here.
    return ForgejoAsset{std::move(name), std::move(url)};
}

std::string upper_hex(std::string s) {
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return s;
}

// 100 is the expected name in any letter case. 70 goes to a corvanta name with the right extension
// and architecture; its version is not compared, so 1.0.4 still gets 70. The rest get 0, as does
// corvanta.deb when the expected name has no extension.
TEST(PackageChoiceTest, ScoresAssets) {
    const std::string deb = expected_package_name(PackageFormat::Deb, "1.0.5");
    const std::string rpm = expected_package_name(PackageFormat::Rpm, "1.0.5");
    EXPECT_EQ(deb, fmt::format("corvanta-1.0.5-{}.deb", kDebArch));
    // The expected rpm name uses the deb spelling of the architecture, so a name in the rpm
    // spelling reaches 100 only where both spellings are equal, and otherwise 70.
    EXPECT_EQ(rpm, fmt::format("corvanta-1.0.5-{}.rpm", kDebArch));
    const std::tuple<std::string, std::string, int> cases[] = {
        {deb, deb, 100},
        {upper_hex(deb), deb, 100},
        {fmt::format("corvanta_1.0.5_{}.deb", kDebArch), deb, 70},
        {fmt::format("corvanta-1.0.4-{}.deb", kDebArch), deb, 70},
        {fmt::format("corvanta-1.0.5-{}.deb.sha256", kDebArch), deb, 0},
        {fmt::format("other-1.0.5-{}.deb", kDebArch), deb, 0},
        {"corvanta-1.0.5-sparc.deb", deb, 0},
        {fmt::format("corvanta-1.0.5-{}.rpm", kDebArch), deb, 0},
        {fmt::format("corvanta-1.0.5-1.{}.rpm", kRpmArch), rpm, 70},
        {fmt::format("corvanta-1.0.5-{}.rpm", kRpmArch), rpm, kRpmArch == kDebArch ? 100 : 70},
        {fmt::format("corvanta-1.0.5-2-{}.rpm", kDebArch), rpm, 70},
        {"corvanta-1.0.5-1.sparc.rpm", rpm, 0},
        {"corvanta.deb", "noextension", 0},
        {"corvanta.deb", "trailingdot.", 0},
    };
    for (const auto& [name, expected, score] : cases) {
        SCOPED_TRACE(name + " vs " + expected);
        EXPECT_EQ(score_asset(name, expected), score);
    }
}

TEST(PackageChoiceTest, PicksTheBestAssetOnly) {
    const std::string exact = expected_package_name(PackageFormat::Deb, "1.0.5");
    const std::string plausible = fmt::format("corvanta_1.0.5_{}.deb", kDebArch);
    const std::string plausible2 = fmt::format("corvanta-extra_1.0.5_{}.deb", kDebArch);
    ForgejoRelease r;
    r.tag_name = "v1.0.5";
    r.body = std::string("SHA256: ") + kDigestUpper;

    // The exact name is listed second, so it can win by score only, not by position.
    r.assets = {asset(plausible), asset(exact)};
    auto p = pick_release_asset(r, PackageFormat::Deb, "1.0.5");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (PickedAsset{"https://dl.example/" + exact, exact, std::string(kRulesDigest)})) << "100 beats 70";

    r.assets = {asset("notes.txt"), asset(plausible2), asset(plausible)};
    EXPECT_EQ(pick_release_asset(r, PackageFormat::Deb, "1.0.5")->name, plausible2) << "equal scores: first listed";

    // There is no falling back to the runner-up: the score picks the winner, and a winner without
    // an address ends the choice.
    r.assets = {asset(exact, std::nullopt), asset(plausible)};
    EXPECT_FALSE(pick_release_asset(r, PackageFormat::Deb, "1.0.5")) << "the best has no address: nothing";
    r.assets = {asset(exact, ""), asset(plausible)};
    EXPECT_FALSE(pick_release_asset(r, PackageFormat::Deb, "1.0.5"));

    r.assets = {asset("corvanta-1.0.5.flatpak")};
    EXPECT_FALSE(pick_release_asset(r, PackageFormat::Deb, "1.0.5"));
    r.assets.clear();
    EXPECT_FALSE(pick_release_asset(r, PackageFormat::Deb, "1.0.5"));
}

// The choice gives a value even without assets. It first looks for a .flatpak asset with an
// address, then for another asset named after corvanta; with no assets the address stays empty and
// the file name is made from the version.
TEST(PackageChoiceTest, FlatpakBundleChoice) {
    ForgejoRelease r;
    r.tag_name = "v1.0.5";
    r.body = "  \n ";
    r.assets = {asset("corvanta-1.0.5-x86_64.flatpak")};
    auto a = availability_from_release(r, "1.0.5");
    EXPECT_EQ(a, (UpdateAvailability{"1.0.5", "v1.0.5", "https://dl.example/corvanta-1.0.5-x86_64.flatpak",
                                     "corvanta-1.0.5-x86_64.flatpak", std::nullopt,
                                     std::string(kRepositoryPageUrl) + "/releases/tag/v1.0.5", std::nullopt}));

    // The first bundle has no address and the archive is no bundle, so the third asset wins
    // although its name does not start with corvanta.
    r.assets = {asset("CORVANTA-1.0.5.FLATPAK", std::nullopt), asset("corvanta-1.0.5.tar.gz"), asset("other.flatpak")};
    EXPECT_EQ(availability_from_release(r, "1.0.5").package_filename, "other.flatpak")
        << "bundles without an address are passed over";

    r.assets = {asset("README"), asset("Corvanta-src.tar.gz"), asset("corvanta.deb")};
    EXPECT_EQ(availability_from_release(r, "1.0.5").package_filename, "Corvanta-src.tar.gz") << "second pass";

    r.assets.clear();
    r.body = std::string("\nsha256: ") + kRulesDigest + "\n";
    a = availability_from_release(r, "1.0.5");
    EXPECT_EQ(a.download_url, "");
    EXPECT_EQ(a.package_filename, "corvanta-1.0.5.flatpak");
    EXPECT_EQ(a.sha256, kRulesDigest);
    EXPECT_EQ(a.notes, std::nullopt) << "the checksum line is no note";

    // The checksum line goes together with its own \r\n, while the lines around it keep their
    // mixed endings.
    r.body = std::string("\n* Faster restores\r\nSHA256 (corvanta.deb): ") + kRulesDigest + "\r\n\n* Fixes\n";
    a = availability_from_release(r, "1.0.5");
    EXPECT_EQ(a.sha256, kRulesDigest);
    EXPECT_EQ(a.notes, "\n* Faster restores\r\n\n* Fixes\n") << "the rest keeps its lines and white space";
}

// A line counts when it starts with sha256 in any letter case and has a colon; the text between
// the first and second colon, trimmed, must be 64 hex digits. So `algo` fails and `:trailer` is
// ignored. A failing line does not end the search: the 63-digit digest is passed over for the one
// below it.
TEST(DigestTest, FromTheDescription) {
    const std::string d = kRulesDigest;
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"SHA256: " + d, d},
        {std::string("SHA256: ") + kDigestUpper, d},
        {"sha256 (corvanta-1.0.5-arm64.deb): " + d, d},
        {"Checksums\r\nSha256:\t" + d + "  \r\n", d},
        {"sha256:algo:" + d, std::nullopt},
        {"sha256 " + d, std::nullopt},
        {"SHA256: " + d.substr(1), std::nullopt},
        {"SHA256: " + d.substr(1) + "\nsha256: " + d, d},
        {"SHA256: " + d.substr(1) + "g", std::nullopt},
        {"md5: " + d, std::nullopt},
        {"SHA256: " + d + ":trailer", d},
    };
    for (const auto& [body, digest] : cases) {
        SCOPED_TRACE(body.value_or("<none>"));
        EXPECT_EQ(parse_sha256_from_description(body), digest);
    }
}

// Lines starting with # are passed over; the first other line must begin with the digest, leading
// spaces aside, and what follows it is ignored. A blank line counts as that first line, so a
// digest below it is not found.
TEST(DigestTest, FromASideFile) {
    const std::string d = kRulesDigest;
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {d + "  corvanta-1.0.5-arm64.deb\n", d},
        {std::string(kDigestUpper) + "\n", d},
        {"  " + d, d},
        {"\n" + d + "\n", std::nullopt},
        {"   \n" + d + "\n", std::nullopt},
        {"# checksums\n" + d + " x\n", d},
        {"", std::nullopt},
        {d.substr(2) + "\n", std::nullopt},
        {"sha256:" + d, std::nullopt},
    };
    for (const auto& [text, digest] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_sha256_sidecar_text(text), digest);
    }
}

}  // namespace
}  // namespace corvanta::updates
