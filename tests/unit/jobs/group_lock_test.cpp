#include "core/jobs/group_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace corvanta::group_lock {
namespace {

using corvanta::testing::SandboxTest;

constexpr const char* kGroupLockKey = "pbs|127.0.0.1|store1|alice@pbs!nightly|host/pc1";

// A forked child that waits until its pipe closes and then ends; what it holds meanwhile is the
// test's to choose.
class WaitingChild {
public:
    // `take_lock`: the child locks the group's file through a descriptor of its own, as another
    // instance of the service would. Otherwise it only keeps the descriptors it inherited, as a
    // program being started does until it replaces itself.
    explicit WaitingChild(bool take_lock) {
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
        const std::filesystem::path file = lock_path(kGroupLockKey);
        std::filesystem::create_directories(file.parent_path());
        const std::string path = file.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            if (take_lock) {
                const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
                if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
            }
            const char c = 'r';
            if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            char ignored = 0;
            (void)::read(hold[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char c = 0;
        started_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;
    ~WaitingChild() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) {
            int status = 0;
            (void)::waitpid(pid_, &status, 0);
        }
    }
    [[nodiscard]] bool started() const { return started_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool started_ = false;
};

class GroupLockTest : public SandboxTest {};

TEST_F(GroupLockTest, AGroupHeldByAnotherProcessIsRefusedUntilItEnds) {
    {
        WaitingChild other(true);
        ASSERT_TRUE(other.started());
        EXPECT_TRUE(held_elsewhere(kGroupLockKey));
        EXPECT_FALSE(claim(kGroupLockKey));
    }
    EXPECT_FALSE(held_elsewhere(kGroupLockKey));
    EXPECT_TRUE(claim(kGroupLockKey));
    release(kGroupLockKey);
}

// A child started on another thread while a backup releases its group shares the lock's descriptor
// until its program replaces it. The group is free the moment it is released all the same: the
// next start of the group is never refused by the run before it.
TEST_F(GroupLockTest, AChildStartedAsTheGroupIsReleasedDoesNotKeepIt) {
    ASSERT_TRUE(claim(kGroupLockKey));
    WaitingChild starting(false);
    ASSERT_TRUE(starting.started());
    release(kGroupLockKey);
    EXPECT_FALSE(held_elsewhere(kGroupLockKey));
    EXPECT_TRUE(claim(kGroupLockKey));
    release(kGroupLockKey);
}

}  // namespace
}  // namespace corvanta::group_lock
