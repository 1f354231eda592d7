// The mount registry file: its exact layout, reading rules, changes, and the listing that drops
// what is no longer mounted and finds unrecorded mounts on disk.
#include "core/store/mount_registry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "tests/support/fake_pbs.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::mount_registry {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::mount_mark;
using corvanta::testing::read_file;
using corvanta::testing::Sandbox;
using corvanta::testing::SandboxTest;
using pbs_mount::ActiveMount;

// Runs registry tests in which a mark file decides whether a folder counts as mounted. Folders and
// records are made separately, so a test can record a mount that has no folder, or leave a marked
// folder unrecorded, and then see how the listing reconciles the two.
class RegistryTest : public SandboxTest {
protected:
    // The base class goes first because the tools are installed into the sandbox it provides.
    void SetUp() override {
        SandboxTest::SetUp();
        tools_.install(sandbox());
    }

    // A mount folder below the mounts folder, marked as mounted when asked.
    static fs::path folder(const std::string& profile, const std::string& snapshot, const std::string& archive,
                           bool mounted = true) {
        const fs::path p = pbs_mount::mounts_dir() / profile / snapshot / archive;
        fs::create_directories(p);
        // Without the mark the folder looks like one left behind by an ended mount.
        if (mounted) Sandbox::write_file(mount_mark(p), "0");
        return p;
    }
    // Only the id and the mount point vary, the two values by which records are replaced or
    // removed. The start time 1704164645 is 2024-01-02T03:04:05Z.
    static ActiveMount record(const std::string& id, const fs::path& mount_point) {
        return ActiveMount{id, 3, "Laptop", "host/pc/2024-01-02T03:04:05Z", "home.pxar", "home.pxar",
                           mount_point.string(), {1704164645, 0}};
    }
    // Keeps the stored order, so comparisons also check where a replaced record ends up.
    static std::vector<std::string> ids(const std::vector<ActiveMount>& mounts) {
        std::vector<std::string> out;
        for (const auto& m : mounts) out.push_back(m.id);
        return out;
    }

    corvanta::testing::MountToolShims tools_;
};

TEST_F(RegistryTest, NothingRecordedNothingMounted) {
    EXPECT_EQ(mount_registry_path(), sandbox().data_home() / "corvanta" / "mounts" / "registry.json");
    EXPECT_TRUE(load_mount_registry_raw().empty());
    // Asking for the path and reading a missing registry create nothing on disk. The listing that
    // follows does write, and leaves a file with an empty list.
    EXPECT_FALSE(fs::exists(pbs_mount::mounts_dir()));
    EXPECT_TRUE(list_known_active_mounts().empty());
    EXPECT_EQ(read_file(mount_registry_path()), "{\n  \"mounts\": []\n}");
}

TEST_F(RegistryTest, FileLayoutAndRegistration) {
    const fs::path a = folder("3", "host_pc_2024-01-02T03:04:05Z", "home");
    const fs::path b = folder("3", "host_pc_2024-01-02T03:04:05Z", "etc");
    register_mount(record("3|host/pc/2024-01-02T03:04:05Z|home.pxar", a));
    auto second = record("second", b);
    // Letters outside ASCII are written as they are, while the quotes are escaped.
    second.profile_name = "Büro \"A\"";
    register_mount(second);
    // Compared byte for byte, so a change in key order, indentation or the missing final newline
    // shows here. Records stand in the order of registration.
    EXPECT_EQ(read_file(mount_registry_path()),
              "{\n"
              "  \"mounts\": [\n"
              "    {\n"
              "      \"id\": \"3|host/pc/2024-01-02T03:04:05Z|home.pxar\",\n"
              "      \"profile_id\": 3,\n"
              "      \"profile_name\": \"Laptop\",\n"
              "      \"snapshot\": \"host/pc/2024-01-02T03:04:05Z\",\n"
              "      \"archive_name\": \"home.pxar\",\n"
              "      \"source_label\": \"home.pxar\",\n"
              "      \"mount_point\": \"" + a.string() + "\",\n"
              "      \"started_at\": \"2024-01-02T03:04:05Z\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"second\",\n"
              "      \"profile_id\": 3,\n"
              "      \"profile_name\": \"Büro \\\"A\\\"\",\n"
              "      \"snapshot\": \"host/pc/2024-01-02T03:04:05Z\",\n"
              "      \"archive_name\": \"home.pxar\",\n"
              "      \"source_label\": \"home.pxar\",\n"
              "      \"mount_point\": \"" + b.string() + "\",\n"
              "      \"started_at\": \"2024-01-02T03:04:05Z\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(load_mount_registry_raw(), (std::vector<ActiveMount>{record("3|host/pc/2024-01-02T03:04:05Z|home.pxar", a), second}));

    // The same mount point under another id replaces the record, which then stands last.
    register_mount(record("third", a));
    EXPECT_EQ(ids(load_mount_registry_raw()), (std::vector<std::string>{"second", "third"}));
    // The same id with another mount point as well.
    register_mount(record("second", a));
    // Two records went at once: the old "second" because of its id, and "third" because of its
    // mount point a. No two records share an id or a mount point after a registration.
    EXPECT_EQ(ids(load_mount_registry_raw()), (std::vector<std::string>{"second"}));

    register_mount(record("x", b));
    // Removing an id that is not recorded changes nothing and is no error.
    unregister_mount("nothing");
    EXPECT_EQ(ids(load_mount_registry_raw()), (std::vector<std::string>{"second", "x"}));
    unregister_mount("second");
    EXPECT_EQ(ids(load_mount_registry_raw()), (std::vector<std::string>{"x"}));
    // Removes record "x" by where it is mounted, without knowing its id.
    unregister_mount_point(b.string());
    EXPECT_TRUE(load_mount_registry_raw().empty());
    // Removing the last record leaves a file with an empty list and does not delete the file.
    EXPECT_EQ(read_file(mount_registry_path()), "{\n  \"mounts\": []\n}");
}

TEST_F(RegistryTest, UnreadableFilesCountAsEmpty) {
    struct Case {
        const char* text;
        // Whether the load logs that it could not parse the file; the result is empty either way.
        bool warned;
    };
    // One bad member spoils the whole file: a record with only an id, a fractional profile id or a
    // start time that is not a timestamp makes the load return nothing. A list given twice is
    // refused even though both are empty.
    const std::vector<Case> cases = {
        {"{}", true},
        {R"({"mounts":[],"mounts":[]})", true},
        {R"({"mounts":[{"id":"x"}]})", true},
        {R"({"mounts":[{"id":"x","profile_id":1.5,"profile_name":"","snapshot":"","archive_name":"",)"
         R"("source_label":"","mount_point":"","started_at":"2024-01-02T03:04:05Z"}]})", true},
        {R"({"mounts":[{"id":"x","profile_id":1,"profile_name":"","snapshot":"","archive_name":"",)"
         R"("source_label":"","mount_point":"","started_at":"yesterday"}]})", true},
        {R"({"mounts":[]} x)", true},
        {"", true},
        {"\xff", false},  // not text at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Sandbox::write_file(mount_registry_path(), c.text);
        // A new sink in each round, made after the write, so that it holds only the lines logged
        // from this load on.
        log::CaptureSink sink;
        EXPECT_TRUE(load_mount_registry_raw().empty());
        std::size_t warnings = 0;
        for (const auto& line : sink.lines()) {
            if (line.find("could not parse mount registry") != std::string::npos) ++warnings;
        }
        // An exact count: one load warns once, or not at all when the bytes are not text.
        EXPECT_EQ(warnings, c.warned ? 1u : 0u);
    }
    // Unknown members are passed over; any offset is read as UTC.
    Sandbox::write_file(mount_registry_path(),
                        R"({"v":1,"mounts":[{"id":"x","profile_id":-4,"profile_name":"p","snapshot":"s","more":[1],)"
                        R"("archive_name":"a.pxar","source_label":"l","mount_point":"/m","started_at":"2024-01-02T05:04:05+02:00"}]})");
    // 05:04:05 at +02:00 is 03:04:05 UTC, which is 1704164645 again. A negative profile id is
    // accepted as well.
    const auto loaded = load_mount_registry_raw();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].profile_id, -4);
    EXPECT_EQ(loaded[0].started_at, (time::Timestamp{1704164645, 0}));

    // The next change replaces an unparseable file.
    Sandbox::write_file(mount_registry_path(), "{}");
    const fs::path a = folder("3", "s", "home");
    register_mount(record("new", a));
    // The unparseable file counted as empty, so the new record is the only one.
    EXPECT_EQ(ids(load_mount_registry_raw()), std::vector<std::string>{"new"});
}

TEST_F(RegistryTest, ResolvingIds) {
    // No folder or mark exists for these two records; resolving goes by the registry and the id
    // alone and does not ask whether something is mounted.
    register_mount(record("path:/x/y", "/z"));
    register_mount(record("known", "/k/l"));
    struct Case {
        std::string id;
        std::optional<fs::path> path;
    };
    // "path:" has the complete prefix and gives an empty path, which is still a value. "pat" is
    // shorter than the prefix and is not recorded, so it gives none.
    const std::vector<Case> cases = {
        {"path:/x/y", fs::path("/z")},        // the record wins over the id's own form
        {"path:/a/b", fs::path("/a/b")},
        {"path:", fs::path("")},
        {"pat", std::nullopt},
        {"known", fs::path("/k/l")},
        {"unknown", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_mount_path(c.id), c.path) << c.id;
}

TEST_F(RegistryTest, ListingFindsUnrecordedMountsOnDisk) {
    const fs::path home = folder("7", "host_pc_2024-01-02T03:04:05Z", "home");
    const fs::path etc = folder("7", "host_pc_2024-01-02T03:04:05Z", "etc.pxar");
    // The first level must be a whole number to be taken as a profile id. "abc" and a lone "+" are
    // passed over although their folders are marked, while "+5" and "-3" below read as 5 and -3.
    folder("abc", "s", "a");
    folder("+", "s", "b");
    const fs::path plus = folder("+5", "s", "c");
    const fs::path minus = folder("-3", "s", "d");
    // The right depth and a valid profile number, but no mark, so it is not listed.
    folder("8", "s", "unmounted", false);
    Sandbox::write_file(pbs_mount::mounts_dir() / "9" / "s" / "file", "not a folder");
    // The search expects profile, snapshot and archive levels. A mark on the snapshot level must
    // not make that folder a mount.
    Sandbox::write_file(mount_mark(pbs_mount::mounts_dir() / "9" / "s"), "0");  // two levels only

    // Taken before the listing, so a start time given to a found mount cannot be earlier.
    const auto before = time::now();
    const auto listed = list_known_active_mounts();
    std::vector<std::string> points;
    for (const auto& m : listed) points.push_back(m.mount_point);
    // The order matches the byte order of the paths: "+" (0x2B) before "-" (0x2D) before "7"
    // (0x37), and etc.pxar before home.
    EXPECT_EQ(points, (std::vector<std::string>{plus.string(), minus.string(), etc.string(), home.string()}));

    // A found mount has no record to copy from, so its fields are derived from its path. The
    // folder host_pc_2024-01-02T03:04:05Z becomes the snapshot host/pc/2024-01-02T03:04:05Z, and
    // home gives the archive home.pxar and the label /home.
    const ActiveMount& h = listed[3];
    EXPECT_EQ(h.id, "path:" + home.string());
    EXPECT_EQ(h.profile_id, 7);
    EXPECT_EQ(h.profile_name, "Profil 7");
    EXPECT_EQ(h.snapshot, "host/pc/2024-01-02T03:04:05Z");
    EXPECT_EQ(h.archive_name, "home.pxar");
    EXPECT_EQ(h.source_label, "/home");
    EXPECT_GE(h.started_at, before);
    // A folder name that already ends in .pxar does not get the suffix a second time, and the
    // label keeps it.
    EXPECT_EQ(listed[2].archive_name, "etc.pxar");
    EXPECT_EQ(listed[2].source_label, "/etc.pxar");
    EXPECT_EQ(listed[0].profile_id, 5);
    EXPECT_EQ(listed[1].profile_id, -3);

    // Recorded from now on, with the time it was first found.
    EXPECT_EQ(load_mount_registry_raw(), listed);
    // The second listing equals the first including the start times, so the time of discovery is
    // kept and not renewed.
    EXPECT_EQ(list_known_active_mounts(), listed);
}

TEST_F(RegistryTest, ListingDropsWhatIsNoLongerMounted) {
    const fs::path a = folder("3", "s", "a");
    const fs::path b = folder("3", "s", "b");
    // Four records for three reasons to drop one: "first" and "later" share a mount point, "gone"
    // loses its mark below, and "outside" is marked as mounted but lies outside the mounts folder.
    auto first = record("first", a);
    auto later = record("later", a);
    later.profile_name = "Later";
    auto gone = record("gone", b);
    auto outside = record("outside", sandbox().home());
    Sandbox::write_file(mount_mark(sandbox().home()), "0");
    // Written directly because register_mount would already have replaced "first" by "later".
    ASSERT_TRUE(save_mount_registry_raw({first, gone, later, outside}).has_value());
    fs::remove(mount_mark(b));

    log::CaptureSink sink;
    const auto listed = list_known_active_mounts();
    // Of two records for one mount point the later one stays.
    EXPECT_EQ(listed, std::vector<ActiveMount>{later});
    EXPECT_EQ(load_mount_registry_raw(), std::vector<ActiveMount>{later});
    EXPECT_TRUE(sink.contains("dropping mount record outside the mounts folder"));

    fs::remove(mount_mark(a));
    // Pruning cleans the file the same way as a listing, but the test reads the file to see the
    // result.
    prune_mount_registry();
    EXPECT_EQ(read_file(mount_registry_path()), "{\n  \"mounts\": []\n}");
}

// A listing that finds what the file already says leaves the file alone (the service lists at
// every start); a change, a missing file or a file in another layout is written.
TEST_F(RegistryTest, AnUnchangedListingLeavesTheFileAlone) {
    const fs::path a = folder("3", "s", "a");
    // Has no mark, so a record for it would be dropped by the next listing.
    const fs::path b = folder("3", "s", "b", false);
    ASSERT_TRUE(save_mount_registry_raw({record("first", a)}).has_value());
    // A write replaces the file by a new one; a second name of the old one tells whether it did.
    const fs::path kept = sandbox().home() / "registry-link";
    fs::create_hard_link(mount_registry_path(), kept);
    // True while both names lead to the same file on disk; equal content in a new file does not
    // count.
    const auto untouched = [&] { return fs::equivalent(kept, mount_registry_path()); };
    prune_mount_registry();
    EXPECT_EQ(list_known_active_mounts(), std::vector<ActiveMount>{record("first", a)});
    EXPECT_TRUE(untouched());

    register_mount(record("second", b));
    // Registering wrote a new file. It also kept "second", whose folder has no mark: registration
    // does not check that something is mounted.
    EXPECT_FALSE(untouched());
    EXPECT_EQ(ids(load_mount_registry_raw()), (std::vector<std::string>{"first", "second"}));

    fs::remove(mount_mark(a));
    // The content already means "no mounts", but in a compact layout, so the prune rewrites it in
    // the usual one.
    Sandbox::write_file(mount_registry_path(), "{\"mounts\":[]}");
    prune_mount_registry();
    EXPECT_EQ(read_file(mount_registry_path()), "{\n  \"mounts\": []\n}");

    // A missing file is created again, even though there is nothing to record.
    fs::remove(mount_registry_path());
    prune_mount_registry();
    EXPECT_EQ(read_file(mount_registry_path()), "{\n  \"mounts\": []\n}");
}

}  // namespace
}  // namespace corvanta::mount_registry
