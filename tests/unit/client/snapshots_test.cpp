// Snapshot listing: reading the client's listings in every shape, finding a snapshot by the text a
// caller gives, the archives worth checking, and the two listing commands run through the fake.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json/json.hpp"
#include "core/base/paths.hpp"
#include "core/client/restore/restore.hpp"
#include "core/client/restore/snapshots.hpp"

#include "core/client/pbs/backup.hpp"
#include "tests/support/client_fixture.hpp"

namespace corvanta::restore {
namespace {

using namespace std::chrono_literals;
using corvanta::testing::ClientTest;

// 2024-05-01T10:00:00Z and one day later.
constexpr std::int64_t kMay1Snapshots = 1714557600;
constexpr std::int64_t kMay2 = kMay1Snapshots + 86400;

// A failed parse is recorded as a test failure and handed back as an empty list, so the test goes
// on; callers that index the result assert its size first. default_id stands in for items that
// carry no id of their own.
std::vector<PbsSnapshotInfo> parse_ok(std::string_view text, std::string_view default_id = "pc1") {
    auto r = parse_snapshot_list(text, default_id);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
    return r ? *r : std::vector<PbsSnapshotInfo>{};
}

// Keeps the list's order, so that one comparison checks both which snapshots are present and how
// they are sorted.
std::vector<std::string> paths_of(const std::vector<PbsSnapshotInfo>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.path);
    return out;
}

TEST(SnapshotListParse, OutputsThatHoldNoSnapshots) {
    // Empty or blank text counts as an empty listing and not as broken JSON. Valid JSON of the
    // wrong shape also gives an empty list without an error, and the last case is an object
    // dropped because it has neither a time nor a snapshot path.
    for (std::string_view text : {"", "  \n\t ", "null", "42", "\"text\"", "{}", R"({"data":{"a":1}})", "[1, \"x\", null]",
                                  R"([{"backup-id":"pc1"}])"}) {
        EXPECT_TRUE(parse_ok(text).empty()) << text;
    }
}

TEST(SnapshotListParse, TextThatIsNotJsonFails) {
    for (std::string_view text : {"{", "[{]", "not json"}) {
        // Called directly and not through parse_ok, which would report the expected error as a
        // failure.
        auto r = parse_snapshot_list(text, "pc1");
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_TRUE(r.error().is<CoreError::PbsCommand>());
        // Just the start is compared, because the JSON parser's own message follows the prefix.
        EXPECT_TRUE(r.error().get<CoreError::PbsCommand>()->text.starts_with("invalid snapshot list JSON: "))
            << r.error().display();
    }
}

TEST(SnapshotListParse, OneItemBecomesOneRecord) {
    // A time of 0 is a real time, the epoch, and must not be taken for a missing one. The size
    // arrives as text and the files as one string parted by spaces, from which the index and the
    // log are left out.
    const auto list = parse_ok(
        R"([{"backup-type":"host","backup-id":"pc1","backup-time":0,"size":"1024","files":"root.pxar index.json client.log"}])");
    ASSERT_EQ(list.size(), 1u);
    // The members are, in order, path, size, archives, fingerprint and the encrypted flag; the
    // other tests build their expected records in the same way.
    EXPECT_EQ(list[0], (PbsSnapshotInfo{"host/pc1/1970-01-01T00:00:00Z", 1024, {"root.pxar"}, std::nullopt, false}));
}

TEST(SnapshotListParse, PathRules) {
    struct Case {
        const char* item;
        std::optional<std::string> path;  // none: the item is dropped
    };
    // A time may be a whole number or a string, and a string goes into the path as it is, even
    // "x". 9223372036854775808 is one more than a signed 64-bit integer holds. The spelling with a
    // hyphen wins as soon as it is present: an id of 7 hides backup_id "lap" and leads to the
    // default id, and a type of 3 hides "vm" and leads to "host". A snapshot member is taken whole
    // if it is a string and is otherwise passed over.
    const std::vector<Case> cases = {
        {R"({"backup-id":"pc1","size":3})", std::nullopt},
        {R"({"backup-id":"pc1","backup-time":1.5})", std::nullopt},
        {R"({"backup-id":"pc1","backup-time":true})", std::nullopt},
        {R"({"backup-id":"pc1","backup-time":9223372036854775808})", std::nullopt},
        {R"({"backup-id":"pc1","backup-time":100000000000000})", std::nullopt},  // beyond year 9999
        {R"({"backup-id":"pc1","backup-time":"2024-05-01T10:00:00Z"})", "host/pc1/2024-05-01T10:00:00Z"},
        {R"({"backup-id":"pc1","backup-time":1714557600})", "host/pc1/2024-05-01T10:00:00Z"},
        {R"({"backup-id":"pc1","backup-time":-1})", "host/pc1/1969-12-31T23:59:59Z"},
        {R"({"backup-id":"pc1","backup_time":0})", "host/pc1/1970-01-01T00:00:00Z"},
        {R"({"backup-id":"pc1","backup-time":"x","backup_time":0})", "host/pc1/x"},
        {R"({"backup_id":"lap","backup-time":0})", "host/lap/1970-01-01T00:00:00Z"},
        {R"({"backup-time":0})", "host/default-id/1970-01-01T00:00:00Z"},
        {R"({"backup-id":7,"backup_id":"lap","backup-time":0})", "host/default-id/1970-01-01T00:00:00Z"},
        {R"({"backup-type":3,"backup_type":"vm","backup-id":"pc1","backup-time":0})", "host/pc1/1970-01-01T00:00:00Z"},
        {R"({"backup_type":"ct","backup-id":"pc1","backup-time":0})", "ct/pc1/1970-01-01T00:00:00Z"},
        {R"({"snapshot":"vm/100/2024-01-01T00:00:00Z"})", "vm/100/2024-01-01T00:00:00Z"},
        {R"({"snapshot":5,"backup-id":"pc1","backup-time":0})", "host/pc1/1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        // The default id differs from the ids in the items, so a path shows which of the two was
        // used.
        const auto list = parse_ok(std::string("[") + c.item + "]", "default-id");
        if (!c.path) {
            EXPECT_TRUE(list.empty()) << c.item;
        } else {
            ASSERT_EQ(list.size(), 1u) << c.item;
            EXPECT_EQ(list[0].path, *c.path) << c.item;
        }
    }
}

TEST(SnapshotListParse, DuplicatesOnceAndNewestFirst) {
    // The items sit under "data" this time. The one with a numeric time belongs between the two
    // dates given as text, so sorting has to work on the finished paths or times and not on the
    // raw values.
    const auto list = parse_ok(R"({"data":[
        {"backup-id":"pc1","backup-time":"2024-01-15T08:00:00Z","size":1},
        {"backup-id":"pc1","backup-time":"2024-02-15T08:00:00Z","size":2},
        {"backup-id":"pc1","backup-time":"2024-01-15T08:00:00Z","size":3},
        "not an object",
        {"backup-id":"pc1","backup-time":1706000000,"size":4}]})");
    EXPECT_EQ(paths_of(list), (std::vector<std::string>{"host/pc1/2024-02-15T08:00:00Z", "host/pc1/2024-01-23T08:53:20Z",
                                                        "host/pc1/2024-01-15T08:00:00Z"}));
    EXPECT_EQ(list[2].size_bytes, 1u);  // the first of the two equal paths is kept
}

TEST(SnapshotListParse, SizeValues) {
    struct Case {
        const char* value;
        std::uint64_t size;
    };
    // A size that can't be read becomes 0 and the item stays in the list. 18446744073709551615 is
    // the largest 64-bit value and still fits; the quoted number one higher does not and gives 0
    // instead of wrapping. A plus sign is accepted in quoted text, a leading space is not.
    const std::vector<Case> cases = {{"-5", 0},  {"\"-5\"", 0}, {"\"+7\"", 7}, {"2.5", 0}, {"18446744073709551615", UINT64_MAX},
                                     {"\"18446744073709551616\"", 0}, {"\"+\"", 0}, {"\" 7\"", 0}, {"null", 0}, {"12", 12}};
    for (const auto& c : cases) {
        const auto list = parse_ok(std::string(R"([{"backup-time":0,"size":)") + c.value + "}]");
        ASSERT_EQ(list.size(), 1u) << c.value;
        EXPECT_EQ(list[0].size_bytes, c.size) << c.value;
    }
}

TEST(SnapshotListParse, JsonU64) {
    struct Case {
        const char* json;
        std::optional<std::uint64_t> value;
    };
    // A negative number is clamped to 0, while negative text gives no value; as a size both end up
    // as 0, so the difference shows here alone. 1.0 is refused although it is whole, and "009" is
    // read as decimal 9.
    const std::vector<Case> cases = {{"0", 0},         {"5", 5},           {"-1", 0},         {"1.0", std::nullopt},
                                     {"\"009\"", 9},   {"\"+7\"", 7},      {"\"-7\"", std::nullopt}, {"\"\"", std::nullopt},
                                     {"\"1e3\"", std::nullopt}, {"true", std::nullopt}, {"[1]", std::nullopt}};
    for (const auto& c : cases) {
        auto v = json::parse_value(c.json);
        ASSERT_TRUE(v.has_value()) << c.json;
        // The function takes a pointer, so a lookup that found no member can be passed on as null,
        // which is the case checked after the loop.
        EXPECT_EQ(json_u64(&*v), c.value) << c.json;
    }
    EXPECT_EQ(json_u64(nullptr), std::nullopt);
}

TEST(SnapshotListParse, FingerprintAndEncryption) {
    struct Case {
        const char* members;
        std::optional<std::string> fingerprint;
        bool encrypted;
    };
    // Three things mark a snapshot as encrypted independently: a fingerprint that is not blank
    // after trimming, a crypt mode other than "none" (so "sign-only" counts too), and
    // encryption-key.json among the files. The flag can therefore be set while the fingerprint is
    // absent. As with the path members, "crypt-mode" hides "crypt_mode", so "none" beats "encrypt"
    // here.
    const std::vector<Case> cases = {
        {R"("fingerprint":"  ")", std::nullopt, false},
        {R"("fingerprint":" ab:cd ")", "ab:cd", true},
        {R"("fingerprint":{"text":" ab:cd "})", "ab:cd", true},
        {R"("fingerprint":{"text":5})", std::nullopt, false},
        {R"("fingerprint":7)", std::nullopt, false},
        {R"("crypt-mode":"sign-only")", std::nullopt, true},
        {R"("crypt-mode":"encrypt")", std::nullopt, true},
        {R"("crypt-mode":"none","crypt_mode":"encrypt")", std::nullopt, false},
        {R"("crypt_mode":"encrypt")", std::nullopt, true},
        {R"("files":"root.pxar encryption-key.json")", std::nullopt, true},
        {R"("files":["root.pxar"])", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto list = parse_ok(std::string(R"([{"backup-time":0,)") + c.members + "}]");
        ASSERT_EQ(list.size(), 1u) << c.members;
        EXPECT_EQ(list[0].fingerprint, c.fingerprint) << c.members;
        EXPECT_EQ(list[0].encrypted, c.encrypted) << c.members;
    }
}

TEST(SnapshotListParse, ArchiveNamesOfAnItem) {
    struct Case {
        const char* files;
        std::vector<std::string> archives;
    };
    // The filter depends on the form. One string is split at spaces and loses the index, catalog
    // and log but keeps notes.json; an array of strings loses notes.json yet keeps README and even
    // an empty name. For objects just "filename" is read, the .didx suffix is cut off and the
    // .fidx image is left out. A lone object or a number gives no archives.
    const std::vector<Case> cases = {
        {R"("root.pxar  index.json catalog.pcat1 client.log notes.json README")", {"root.pxar", "notes.json", "README"}},
        {R"(["root.pxar", "notes.json", "README", "", 5, null, "b.pxar"])", {"root.pxar", "README", "", "b.pxar"}},
        // The real client's form: objects named by "filename", stored under index and blob suffixes.
        {R"([{"filename":"root.pxar.didx","crypt-mode":"none","size":10},{"filename":"index.json.blob"},
             {"filename":"catalog.pcat1.didx"},{"filename":"drive.img.fidx"},{"filename":"etc.pxar.didx"},
             {"name":"other.pxar"},{"filename":7}])",
         {"root.pxar", "etc.pxar"}},
        {R"("root.pxar.didx index.json.blob catalog.pcat1.didx client.log.blob")", {"root.pxar"}},
        {"42", {}},
        {R"({"filename":"root.pxar"})", {}},
    };
    for (const auto& c : cases) {
        const auto list = parse_ok(std::string(R"([{"backup-time":0,"files":)") + c.files + "}]");
        ASSERT_EQ(list.size(), 1u) << c.files;
        // The archives stay in the order the client gave them, unlike those of the separate files
        // listing, which come back sorted.
        EXPECT_EQ(list[0].archives, c.archives) << c.files;
    }
}

TEST(SnapshotListParse, FilesListing) {
    struct Case {
        const char* text;
        std::vector<std::string> archives;
    };
    // This reader sorts the names and lists each one once. It accepts "filename", "name" or
    // "file", but a "filename" of the wrong type drops the entry even when a usable "name" stands
    // beside it, so a.pxar is missing. Bare strings are passed over, and broken JSON gives an
    // empty list where parse_snapshot_list gives an error.
    const std::vector<Case> cases = {
        {R"([{"filename":"root.pxar"},{"filename":"root.pxar"},{"name":"etc.pxar"},"x.pxar",{"filename":"index.json"}])",
         {"etc.pxar", "root.pxar"}},
        {R"({"data":[{"file":"b.pxar"},{"filename":5,"name":"a.pxar"}]})", {"b.pxar"}},
        {R"([{"filename":"root.pxar.didx"},{"filename":"index.json.blob"},{"filename":"catalog.pcat1.didx"},
            {"filename":"home.pxar.didx"}])",
         {"home.pxar", "root.pxar"}},
        {"", {}},
        {"{", {}},
        {"null", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_snapshot_files_json(c.text), c.archives) << c.text;
}

TEST(SnapshotListParse, JsonFormOfARecord) {
    // An absent fingerprint is left out of the text altogether and not written as null; the member
    // order is part of what is compared.
    EXPECT_EQ(json::to_json(PbsSnapshotInfo{"host/pc1/t", 5, {"root.pxar"}, std::nullopt, false}),
              R"({"path":"host/pc1/t","size_bytes":5,"archives":["root.pxar"],"encrypted":false})");
    EXPECT_EQ(json::to_json(PbsSnapshotInfo{"p", 0, {}, std::string("ab"), true}),
              R"({"path":"p","size_bytes":0,"archives":[],"fingerprint":"ab","encrypted":true})");
    // Members missing from the text take their defaults, here a size of 0 and no archives.
    const auto back = json::from_json<std::vector<PbsSnapshotInfo>>(R"([{"path":"p","fingerprint":"ab","encrypted":true}])");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->at(0), (PbsSnapshotInfo{"p", 0, {}, std::string("ab"), true}));
}

TEST(FindSnapshot, ByPathOrItsEnd) {
    const std::vector<PbsSnapshotInfo> list = {
        {"host/pc1/2024-05-02T10:00:00Z", 0, {}, std::nullopt, false},
        {"host/pc1/2024-05-01T10:00:00Z", 0, {}, std::nullopt, false},
        {"host/pc2/2024-05-01T10:00:00Z", 0, {}, std::nullopt, false},
        {" odd ", 0, {}, std::nullopt, false},
    };
    struct Case {
        const char* text;
        std::optional<std::string> path;
    };
    // A time alone fits both pc1 and pc2, and the one earlier in the list wins. An end of a path
    // must begin right after a slash: "pc2/..." is found, "c1/..." is not, although "host/pc1/..."
    // ends with it. Spaces and slashes around the text are ignored, yet " odd " still finds the
    // path that has those spaces itself, so the text is also tried as given.
    const std::vector<Case> cases = {
        {"host/pc2/2024-05-01T10:00:00Z", "host/pc2/2024-05-01T10:00:00Z"},
        {"  /host/pc2/2024-05-01T10:00:00Z/ ", "host/pc2/2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00Z", "host/pc1/2024-05-01T10:00:00Z"},
        {"pc2/2024-05-01T10:00:00Z", "host/pc2/2024-05-01T10:00:00Z"},
        {" odd ", " odd "},
        {"2024-06-01T10:00:00Z", std::nullopt},
        {"c1/2024-05-01T10:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = find_snapshot(list, c.text);
        // Reduced to the path so that a missing snapshot and a wrong one can be compared in the
        // same way.
        EXPECT_EQ(found ? std::optional<std::string>(found->path) : std::nullopt, c.path) << c.text;
    }
}

TEST(ResolveArchives, ProfilePathsSnapshotArchivesAndStaging) {
    profile::BackupProfile p;
    p.id = 3;
    // The two folders named docs force a name collision, and the blank entry must add no archive
    // to the result.
    p.paths = {"/home/user/docs", "  ", "/srv/docs", "/", " /etc "};
    const PbsSnapshotInfo snap{"host/pc1/t", 0, {"root.pxar", "notes.json", "README", "docs.pxar"}, std::nullopt, false};
    // The two docs folders have names of their own, the first the plain one (which the snapshot's
    // docs.pxar is, listed once); the names come from the paths as the backup passes them, so
    // "/" and " /etc " are named by their paths.
    const auto names = pbs::backup_archive_names(p.paths);
    // These checks pin the naming first, so a change in it fails here and not as a puzzling
    // difference in the result. The names run parallel to the paths: index 1 belongs to the blank
    // path and is left out of the wanted list.
    ASSERT_EQ(names[0], "docs.pxar");
    ASSERT_NE(names[2], "docs.pxar");
    ASSERT_EQ(names[3], pbs::colliding_archive_name("/"));
    ASSERT_EQ(names[4], pbs::colliding_archive_name(" /etc "));
    // The result joins the profile's archives with those of the snapshot. root.pxar comes from the
    // snapshot alone, docs.pxar is in both and appears once, and notes.json and README are left
    // out.
    std::vector<std::string> want = {"docs.pxar", names[2], names[3], names[4], "root.pxar"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(resolve_snapshot_archives(p, snap), want);

    p.pre_backup.enabled = true;
    p.pre_backup.include_staging_in_backup = true;
    // The staging archive is expected with the hook enabled, its inclusion switched on and a step
    // that has a command.
    p.pre_backup.steps = {{"dump", "pg_dump x", std::nullopt}};
    auto with_staging = want;
    with_staging.emplace_back("staging.pxar");
    std::sort(with_staging.begin(), with_staging.end());
    EXPECT_EQ(resolve_snapshot_archives(p, snap), with_staging);
    // A step whose command is blank does not count, so staging.pxar disappears again although both
    // switches are still on.
    p.pre_backup.steps = {{"blank", "   ", std::nullopt}};
    EXPECT_EQ(resolve_snapshot_archives(p, snap).size(), want.size());
}

TEST(PositionalArguments, TextsThatLookLikeOptionsAreRefused) {
    EXPECT_TRUE(check_positional_argument("host/pc1/t", "snapshot").has_value());
    // Just a leading dash matters; one inside the text is fine.
    EXPECT_TRUE(check_positional_argument("a-b", "snapshot").has_value());
    // The client would read such a text as one of its options and not as the snapshot's name. The
    // second argument supplies the word that opens the error message.
    auto r = check_positional_argument("--repository=x", "snapshot");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: snapshot must not start with '-'");
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SnapshotListingTest : public ClientTest {};

TEST_F(SnapshotListingTest, ListsTheGroupNewestFirstWithoutKeyArguments) {
    // A key is stored and chosen in the profile on purpose: listing must still work without
    // handing it to the client, which the checks of arguments and environment below confirm.
    store_key(4);
    add_snapshot(kMay1Snapshots, R"(["root.pxar","etc.pxar"])", R"({"size":2048})");
    add_snapshot(kMay2, R"(["root.pxar"])", R"({"crypt-mode":"encrypt","fingerprint":"ab:cd"})");
    // Same store but another backup id, so it must not show up among the two snapshots of
    // host/pc1.
    fake().add_snapshot("store1", R"({"backup-id":"other","backup-time":1714557600,"archives":["x.pxar"]})");
    auto p = make_profile();
    p.encryption_key_id = 4;
    auto list = PbsRestore::list_snapshots(p);
    ASSERT_TRUE(list.has_value()) << list.error().display();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(0), (PbsSnapshotInfo{"host/pc1/2024-05-02T10:00:00Z", 0, {"root.pxar"}, std::string("ab:cd"), true}));
    EXPECT_EQ(list->at(1),
              (PbsSnapshotInfo{"host/pc1/2024-05-01T10:00:00Z", 2048, {"root.pxar", "etc.pxar"}, std::nullopt, false}));
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    // The whole argument list is compared, so an added key option would fail the test too.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"snapshot", "list", "host/pc1", kRepositoryArg, "--output-format=json"}));
    EXPECT_EQ(calls[0].env.count("PBS_ENCRYPTION_PASSWORD"), 0u);
}

TEST_F(SnapshotListingTest, TheOlderPlainShapesReadTheSame) {
    // Switches the fake to its plain output, which both commands must read with the same result as
    // the default form.
    fake().set_server_member("output_style", R"("plain")");
    add_snapshot(kMay1Snapshots, R"(["root.pxar"])", R"({"crypt-mode":"sign-only"})");
    auto list = PbsRestore::list_snapshots(make_profile());
    ASSERT_TRUE(list.has_value()) << list.error().display();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).archives, std::vector<std::string>{"root.pxar"});
    EXPECT_TRUE(list->at(0).encrypted);
    // The path from the first listing feeds the second command, as the two have to fit together.
    auto files = PbsRestore::list_snapshot_archives(make_profile(), list->at(0).path);
    ASSERT_TRUE(files.has_value()) << files.error().display();
    EXPECT_EQ(*files, std::vector<std::string>{"root.pxar"});
}

TEST_F(SnapshotListingTest, OtherShapesFromTheClient) {
    // One JSON document spread over three stdout entries, using underscore names, a signed size in
    // quotes and a nested fingerprint. The newer snapshot comes last in the text and must come
    // first in the list.
    fake().add_rule(R"({"command":"snapshot list","stdout":[
        "{\"data\":[{\"backup_type\":\"host\",\"backup_id\":\"pc1\",\"backup_time\":\"2024-05-01T10:00:00Z\",",
        "\"size\":\"+12\",\"files\":\"root.pxar index.json\",\"fingerprint\":{\"text\":\" ab \"}},",
        "{\"snapshot\":\"host/pc1/2024-06-01T10:00:00Z\",\"crypt_mode\":\"sign-only\"}]}"],"exit":0})");
    auto list = PbsRestore::list_snapshots(make_profile());
    ASSERT_TRUE(list.has_value()) << list.error().display();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(0), (PbsSnapshotInfo{"host/pc1/2024-06-01T10:00:00Z", 0, {}, std::nullopt, true}));
    EXPECT_EQ(list->at(1), (PbsSnapshotInfo{"host/pc1/2024-05-01T10:00:00Z", 12, {"root.pxar"}, std::string("ab"), true}));
}

TEST_F(SnapshotListingTest, NamespaceGoesLast) {
    auto p = make_profile();
    p.namespace_ = "team/a";
    ASSERT_TRUE(PbsRestore::list_snapshots(p).has_value());
    // The snapshot is not in that namespace; only the arguments matter here.
    EXPECT_FALSE(PbsRestore::list_snapshot_archives(p, "host/pc1/2024-05-01T10:00:00Z").has_value());
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args.back(), "--ns=team/a");
    // The namespace follows the output format here as well, after the snapshot and the repository.
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"snapshot", "files", "host/pc1/2024-05-01T10:00:00Z", kRepositoryArg,
                                                       "--output-format=json", "--ns=team/a"}));
}

TEST_F(SnapshotListingTest, ArchivesOfOneSnapshot) {
    // vm.conf is no .pxar archive and is left out; the other two are stored in the opposite order
    // to show that the result is sorted.
    add_snapshot(kMay1Snapshots, R"(["root.pxar","etc.pxar","vm.conf"])");
    auto files = PbsRestore::list_snapshot_archives(make_profile(), "host/pc1/2024-05-01T10:00:00Z");
    ASSERT_TRUE(files.has_value()) << files.error().display();
    EXPECT_EQ(*files, (std::vector<std::string>{"etc.pxar", "root.pxar"}));
}

TEST_F(SnapshotListingTest, SnapshotTextLikeAnOptionStartsNoClient) {
    auto r = PbsRestore::list_snapshot_archives(make_profile(), "--repository=elsewhere");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: snapshot must not start with '-'");
    // The text is refused before a process is started, so the fake has recorded no call.
    EXPECT_TRUE(fake().calls().empty());
}

TEST_F(SnapshotListingTest, FailuresOfTheClient) {
    struct Case {
        const char* rule;
        std::string error;
    };
    // The error text the client wrote is preferred to its exit code, which is reported when there
    // is no such text. The last case ends with exit code 0 and still fails, because its output
    // can't be parsed.
    const std::vector<Case> cases = {
        {R"({"exit":2})", "pbs command failed: exit code 2"},
        {R"({"raise":"KILL"})", "pbs command failed: The backup client was ended by signal 9 (SIGKILL)."},
        {R"({"stderr":["Error: permission check failed"],"exit":255})",
         "pbs command failed: Error: permission check failed"},
        {R"({"stdout":["{"],"exit":0})", "pbs command failed: invalid snapshot list JSON: "},
    };
    for (const auto& c : cases) {
        // Each case runs with its own rule alone, without one left from the case before.
        fake().clear_rules();
        fake().add_rule(c.rule);
        auto r = PbsRestore::list_snapshots(make_profile());
        ASSERT_FALSE(r.has_value()) << c.rule;
        EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    }
    fake().clear_rules();
    // Unreadable output of the files command is no error but an empty list, so a caller can't tell
    // it from a snapshot without archives.
    fake().add_rule(R"({"command":"snapshot files","stdout":["not json"],"exit":0})");
    auto files = PbsRestore::list_snapshot_archives(make_profile(), "host/pc1/2024-05-01T10:00:00Z");
    ASSERT_TRUE(files.has_value());
    EXPECT_TRUE(files->empty());
}

TEST_F(SnapshotListingTest, TimeLimit) {
    fake().add_rule(R"({"command":"snapshot list","sleep":30,"exit":0})");
    // The limit passed here is far shorter than the fake's sleep, so the test ends quickly.
    auto r = PbsRestore::list_snapshots(make_profile(), 300ms);
    ASSERT_FALSE(r.has_value());
    // The message counts whole minutes, so 300 ms is shown as 0; the two default limits below are
    // both shown as 5.
    EXPECT_EQ(r.error().display(), "pbs command failed: pbs command timed out after 0 minutes");
    EXPECT_EQ(timeout_text(kSnapshotListLimit), "pbs command timed out after 5 minutes");
    EXPECT_EQ(timeout_text(kSnapshotFilesLimit), "pbs command timed out after 5 minutes");
}

TEST_F(SnapshotListingTest, ProfileWithoutLoginStartsNoClient) {
    auto p = make_profile();
    p.repository = pbs_repository::encode_repository({"alice", "backup-nas", "", "store1"});
    auto r = PbsRestore::list_snapshots(p);
    ASSERT_FALSE(r.has_value());
    // This error comes without the "pbs command failed:" prefix, since the login is checked before
    // the client is started.
    EXPECT_EQ(r.error().display(),
              "No API token secret is stored for this profile: open the profile, enter the secret of its API token "
              "and save it.");
    EXPECT_TRUE(fake().calls().empty());
}

}  // namespace
}  // namespace corvanta::restore
