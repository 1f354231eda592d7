#include "core/base/hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/base/text.hpp"

namespace corvanta::hardening {
namespace {

// Run in a child of its own: the test process itself stays dumpable. The child's exit code says
// what it found (0: both off).
TEST(HardeningTest, CoreDumpsAreOffAfterwards) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!disable_core_dumps()) ::_exit(1);
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(2);
        rlimit limit{};
        if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) ::_exit(3);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HardeningTest, WipeOverwritesEveryByteAndKeepsTheLength) {
    for (std::string secret : {std::string(), std::string("short"), std::string(200, 'x')}) {
        const auto size = secret.size();
        text::wipe(secret);
        EXPECT_EQ(secret, std::string(size, '\0'));
    }
}

}  // namespace
}  // namespace corvanta::hardening
