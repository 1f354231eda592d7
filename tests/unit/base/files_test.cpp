// The shared file writers: new files and their modes, temporary files beside a target, atomic
// replacement, and the descriptor owner.
#include "core/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::mode_of;
using corvanta::testing::Sandbox;
using corvanta::testing::SandboxTest;
using corvanta::testing::UmaskGuard;

std::string read(const fs::path& path) { return read_text(path).value_or("<unreadable>"); }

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
    const Case cases[] = {
        {"private under a narrow umask", kPrivateFile, 0277, 0600},
        {"private under an open umask", kPrivateFile, 0, 0600},
        {"0600 less the umask", NewFile{.mode = 0600, .sync = false}, 0277, 0400},
        {"default less the umask", NewFile{}, 022, 0644},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = sandbox().tmp() / ("file-" + std::to_string(n++));
        {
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
    ASSERT_NE(again.error().get<CoreError::Io>(), nullptr);
    EXPECT_EQ(again.error().get<CoreError::Io>()->failure.os_error, EEXIST);
    EXPECT_EQ(read(taken), "old");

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
    EXPECT_TRUE(tmp->filename().string().starts_with(".settings.json.tmp-"));
    EXPECT_EQ(read(*tmp), "draft");
    EXPECT_EQ(mode_of(*tmp), 0600u);
    fs::remove(*tmp);

    Sandbox::write_file(target, "old");
    ASSERT_TRUE(write_atomic(target, "new", 0600).has_value());
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries_in(dir), 1u);  // no temporary file left behind
}

TEST_F(FilesTest, UniqueFdClosesWhatItOwns) {
    const fs::path path = Sandbox::write_file(sandbox().tmp() / "f", "x");
    UniqueFd first(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd second(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first.valid());
    const int replaced = first.get();
    first = std::move(second);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(::fcntl(replaced, F_GETFD), -1);  // closed by the assignment
    EXPECT_TRUE(first.valid());
    EXPECT_EQ(first.close(), 0);
    EXPECT_FALSE(first.valid());
    first.reset();  // closing twice does nothing
}

}  // namespace
}  // namespace corvanta::files
