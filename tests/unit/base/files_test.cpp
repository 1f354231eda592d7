// The shared file writers and readers: new files and their modes, temporary files beside a target
// and their removal, atomic replacement, reading only regular files of a bounded size, and the
// descriptor owner.
#include "core/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::age_file;
using corvanta::testing::mode_of;
using corvanta::testing::Sandbox;
using corvanta::testing::SandboxTest;
using corvanta::testing::UmaskGuard;

// A failed read becomes a marker text, so the comparison fails with that marker shown.
std::string read(const fs::path& path) { return read_text(path).value_or("<unreadable>"); }

// Hidden names count too, as the iterator leaves out only the dot and dot-dot entries. A temporary
// file left beside the target would therefore raise the number.
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class FilesTest : public SandboxTest {};

TEST_F(FilesTest, NewFileModes) {
    struct Case {
        const char* name;
        NewFile how;
        mode_t umask;
        mode_t want;
    };
    // The private rows want 0600 under any umask tried. The third row loses the umask's bits: 0600
    // without 0277 leaves 0400, so the first row passes only if the owner's write bit survives the
    // same umask.
    const Case cases[] = {
        {"private under a narrow umask", kPrivateFile, 0277, 0600},
        {"private under an open umask", kPrivateFile, 0, 0600},
        {"0600 less the umask", NewFile{.mode = 0600, .sync = false}, 0277, 0400},
        {"default less the umask", NewFile{}, 022, 0644},
    };
    // Gives each row a fresh name, since writing a new file refuses one that exists.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = sandbox().tmp() / ("file-" + std::to_string(n++));
        {
            // The inner block limits the changed umask to this one write; the checks below run
            // after it ends.
            UmaskGuard mask(c.umask);
            ASSERT_TRUE(write_new_file(path, "secret", c.how).has_value());
        }
        EXPECT_EQ(mode_of(path), c.want);
        EXPECT_EQ(read(path), "secret");
    }
}

TEST_F(FilesTest, NewFileNeverReplacesOrFollows) {
    const fs::path taken = Sandbox::write_file(sandbox().tmp() / "taken", "old");
    auto again = write_new_file(taken, "new", kPrivateFile);
    ASSERT_FALSE(again.has_value());
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(again.error().get<CoreError::Io>(), nullptr);
    EXPECT_EQ(again.error().get<CoreError::Io>()->failure.os_error, EEXIST);
    EXPECT_EQ(read(taken), "old");

    // The link points at nothing. A create that followed it would make the file nowhere, so the
    // test checks both the refusal and that no such file appeared.
    const fs::path link = sandbox().tmp() / "link";
    fs::create_symlink(sandbox().tmp() / "nowhere", link);
    EXPECT_FALSE(write_new_file(link, "x", kPrivateFile).has_value());
    EXPECT_FALSE(fs::exists(sandbox().tmp() / "nowhere"));
}

TEST_F(FilesTest, TempBesideAndAtomicReplace) {
    const fs::path dir = sandbox().tmp() / "state";
    fs::create_directories(dir);
    const fs::path target = dir / "settings.json";

    auto tmp = write_temp_beside(target, "draft", kPrivateFile);
    ASSERT_TRUE(tmp.has_value());
    EXPECT_EQ(tmp->parent_path(), dir);
    // A leading dot, the target's name and the tmp marker: the shape is_temp_name() recognises and
    // the cleanup functions search for.
    EXPECT_TRUE(tmp->filename().string().starts_with(".settings.json.tmp-"));
    EXPECT_EQ(read(*tmp), "draft");
    EXPECT_EQ(mode_of(*tmp), 0600u);
    // Removed by hand, because the count at the end expects the target to be the only entry.
    fs::remove(*tmp);

    Sandbox::write_file(target, "old");
    ASSERT_TRUE(write_atomic(target, "new", 0600).has_value());
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries_in(dir), 1u);  // no temporary file left behind
}

// What read_regular_file() made of a name: the text, or a short name for its failure.
std::string outcome(const Result<std::string>& r) {
    // Success carries a prefix, so a file's content can't be mistaken for one of the failure
    // names. A failure without a short name shows its full text in the mismatch.
    if (r) return "text:" + *r;
    if (is_not_regular_file(r.error())) return "not regular";
    if (is_missing_file(r.error())) return "missing";
    const auto* io = r.error().get<CoreError::Io>();
    if (io != nullptr && io->failure.os_error == EFBIG) return "too large";
    return r.error().display();
}

TEST_F(FilesTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    const fs::path dir = sandbox().tmp() / "state";
    const fs::path plain = Sandbox::write_file(dir / "plain", "four");
    // This file and the next stand on either side of the limit of 16 bytes used below: 16 are
    // still read, 17 are too large.
    const fs::path exact = Sandbox::write_file(dir / "exact", std::string(16, 'x'));
    const fs::path longer = Sandbox::write_file(dir / "longer", std::string(17, 'x'));
    const fs::path fifo = dir / "fifo";
    corvanta::testing::make_fifo(fifo);
    fs::create_directories(dir / "folder");
    fs::create_symlink(plain, dir / "link");
    // This device never runs out of bytes and reports a size of 0, so a check of the reported size
    // alone would let it through. It has to be refused by its type.
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(fifo, dir / "fifo-link");

    struct Case {
        const char* name;
        FollowLinks follow;
        std::string want;
    };
    // The name link appears twice with the same target: followed, it gives the text; not followed,
    // the link itself is judged and is not a regular file.
    const Case cases[] = {
        {"plain", FollowLinks::No, "text:four"},
        {"exact", FollowLinks::No, "text:" + std::string(16, 'x')},
        {"longer", FollowLinks::No, "too large"},
        {"fifo", FollowLinks::Yes, "not regular"},
        {"fifo-link", FollowLinks::Yes, "not regular"},
        {"folder", FollowLinks::Yes, "not regular"},
        {"zero", FollowLinks::Yes, "not regular"},
        {"link", FollowLinks::Yes, "text:four"},
        {"link", FollowLinks::No, "not regular"},
        {"absent", FollowLinks::Yes, "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty in each row, so no row can pass on the result of the one before.
        std::string got;
        // A blocking open of a FIFO without a writer would never return.
        EXPECT_TRUE(corvanta::testing::finishes_within(
            std::chrono::seconds(20), [&] { got = outcome(read_regular_file(dir / c.name, 16, c.follow)); }, fifo));
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(FilesTest, TemporaryNames) {
    // An accepted name is a dot, a non-empty target name, the tmp marker and exactly 16 lowercase
    // hex digits with nothing after them. Each refused row breaks one of these rules.
    const std::pair<const char*, bool> cases[] = {
        {".a.json.tmp-0123456789abcdef", true},
        {".profile-1.enc.tmp-fedcba9876543210", true},
        {"a.json.tmp-0123456789abcdef", false},     // not hidden
        {".a.json.tmp-0123456789abcde", false},     // 15 digits
        {".a.json.tmp-0123456789ABCDEF", false},    // never written in capitals
        {".a.json.tmp-0123456789abcdeg", false},
        {"..tmp-0123456789abcdef", false},          // no target name
        {".a.json.tmp-0123456789abcdef.x", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(is_temp_name(name), want) << name;
    EXPECT_TRUE(is_temp_name(".a.json.tmp-0123456789abcdef", "a.json"));
    EXPECT_FALSE(is_temp_name(".a.json.tmp-0123456789abcdef", "b.json"));
    // The whole target name has to match; a.json being the end of aa.json is not enough. Otherwise
    // cleaning up for one file could delete another's temporary.
    EXPECT_FALSE(is_temp_name(".aa.json.tmp-0123456789abcdef", "a.json"));
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before comparing. The dot
    // sorts before letters, which puts a.json last in the expected lists.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(FilesTest, TemporariesOfInterruptedWritesAreRemoved) {
    const fs::path dir = sandbox().tmp() / "state";
    const fs::path target = Sandbox::write_file(dir / "a.json", "{}");
    // Temporaries 1 and 2 belong to a.json and must go, and 3 does too but is passed as the one to
    // keep. Number 4 belongs to b.json, and the name ending in zz has no hex digits, so it is no
    // temporary at all.
    Sandbox::write_file(dir / ".a.json.tmp-0000000000000001", "old");
    Sandbox::write_file(dir / ".a.json.tmp-0000000000000002", "newer");
    const fs::path kept = Sandbox::write_file(dir / ".a.json.tmp-0000000000000003", "in flight");
    Sandbox::write_file(dir / ".b.json.tmp-0000000000000004", "other");
    Sandbox::write_file(dir / ".b.json.tmp-zz", "not ours");

    remove_temps_of(target, kept);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".a.json.tmp-0000000000000003", ".b.json.tmp-0000000000000004",
                                                       ".b.json.tmp-zz", "a.json"}));

    // The sweep removes only temporaries old enough that no write can still be running.
    age_file(kept, std::chrono::seconds(120));
    // Made just as old as the kept file, so its survival shows that the name protects it and not
    // its age.
    age_file(dir / ".b.json.tmp-zz", std::chrono::seconds(120));
    // Only number 3 meets both conditions, a temporary's name and an age of 120 seconds against
    // the 60 asked for. Number 4 has the name but is fresh.
    EXPECT_EQ(remove_stale_temps(dir, std::chrono::seconds(60)), 1u);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".b.json.tmp-0000000000000004", ".b.json.tmp-zz", "a.json"}));
    // A folder that does not exist counts as nothing removed rather than as an error.
    EXPECT_EQ(remove_stale_temps(sandbox().tmp() / "absent", std::chrono::seconds(0)), 0u);
}

TEST_F(FilesTest, UniqueFdClosesWhatItOwns) {
    const fs::path path = Sandbox::write_file(sandbox().tmp() / "f", "x");
    UniqueFd first(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd second(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first.valid());
    // The number is saved because get() gives the second descriptor after the move.
    const int replaced = first.get();
    first = std::move(second);
    // The moved-from owner must have let go, or both would close the same descriptor.
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1);  // closed by the assignment
    EXPECT_TRUE(first.valid());
    EXPECT_EQ(first.close(), 0);
    EXPECT_FALSE(first.valid());
    first.reset();  // closing twice does nothing
}

}  // namespace
}  // namespace corvanta::files
