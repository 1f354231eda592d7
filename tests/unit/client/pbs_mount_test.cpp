// Mount records, mount points and session ids, the FUSE check, the mount-point probe and the
// chain of tools that forces a mount point free. Every tool is a stand-in (tests/fakes/shims).
#include "core/client/pbs_mount.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "tests/support/client_fixture.hpp"

namespace corvanta::pbs_mount {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvanta::testing::FakePbs;
using corvanta::testing::mount_mark;
using corvanta::testing::Sandbox;
using corvanta::testing::SandboxTest;

using corvanta::testing::eventually;

// A folder three levels below the mounts folder, optionally marked as mounted.
fs::path make_mount_point(const std::string& archive, bool mounted) {
    // The levels are profile, snapshot and archive, the layout that the confinement check accepts.
    // The caller gives the archive as a folder name, so "home" and not "home.pxar".
    const fs::path p = mounts_dir() / "1" / "host_pc1_2024-01-02T03:04:05Z" / archive;
    fs::create_directories(p);
    if (mounted) Sandbox::write_file(mount_mark(p), "0");
    return p;
}

class MountToolsTest : public SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        tools_.install(sandbox());
    }
    // Both hooks are set through free functions and outlive the fixture object. Left in place, a
    // stat hook of one test would go on answering for the next one.
    void TearDown() override {
        detail::set_stat_for_tests(nullptr);
        detail::set_fuse_device_for_tests(std::nullopt);
        SandboxTest::TearDown();
    }

    corvanta::testing::MountToolShims tools_;
};

// A mount point is built as profile, snapshot, archive below the mounts folder, while a session id
// joins the same three values unchanged.
TEST_F(MountToolsTest, MountPointsAndSessionIds) {
    const fs::path mounts = sandbox().data_home() / "corvanta" / "mounts";
    EXPECT_EQ(mounts_dir(), mounts);
    struct Case {
        std::int64_t profile;
        std::string snapshot, archive;
        fs::path expected;
    };
    // Slashes inside a name become underscores, so each name stays one path component: "x/y.pxar"
    // gives "x_y". Just the ending ".pxar" is dropped; "data.img" keeps its own, and "pxar"
    // without the dot is an ordinary name.
    const std::vector<Case> cases = {
        {3, "host/pc/2024-01-02T03:04:05Z", "home.pxar", mounts / "3" / "host_pc_2024-01-02T03:04:05Z" / "home"},
        {-2, "a/b", "x/y.pxar", mounts / "-2" / "a_b" / "x_y"},
        {1, "s", "data.img", mounts / "1" / "s" / "data.img"},
        {1, "s", "pxar", mounts / "1" / "s" / "pxar"},
        // The archive ".pxar" leaves an empty last component: the snapshot folder itself.
        {1, "s", ".pxar", mounts / "1" / "s" / ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mount_point_for(c.profile, c.snapshot, c.archive), c.expected) << c.archive;
    }
    // The id keeps slashes and the ".pxar" ending. A "|" within a name is not escaped, as "a|b"
    // shows, so an id is good for comparing as a whole but cannot be split back into its parts
    // reliably.
    EXPECT_EQ(mount_session_id(3, "host/pc/2024-01-02T03:04:05Z", "home.pxar"), "3|host/pc/2024-01-02T03:04:05Z|home.pxar");
    EXPECT_EQ(mount_session_id(-1, "", "a|b"), "-1||a|b");
}

// The unchecked builder above returns a path for whatever names it gets; the checked one returns
// no value when a name would not end up as a proper folder.
TEST_F(MountToolsTest, NamesThatWouldNotGiveAFolderOfTheirOwnAreRefused) {
    struct Case {
        std::string snapshot, archive;
        bool accepted;
    };
    // What counts is the component left after slashes are replaced and ".pxar" is removed:
    // "...pxar" leaves "..", which would climb out of the snapshot folder. A leading dash is
    // refused for either name, since command line tools read such a word as an option. The last
    // case passes its length explicitly, because a plain literal would end at the zero byte.
    const std::vector<Case> cases = {
        {"host/pc/2024-01-02T03:04:05Z", "home.pxar", true},
        {"a/../b", "x.pxar", true},  // one component "a_.._b"
        {"", "home.pxar", false},
        {".", "home.pxar", false},
        {"..", "home.pxar", false},
        {"s", ".pxar", false},
        {"s", "..pxar", false},  // "." after the ending is removed
        {"s", "...pxar", false},
        {"s", "..", false},
        {"s", "", false},
        {"-x", "home.pxar", false},
        {"s", "--keyfile=/tmp/k.pxar", false},
        {std::string("s\0t", 3), "home.pxar", false},
    };
    for (const auto& c : cases) {
        const auto p = checked_mount_point_for(1, c.snapshot, c.archive);
        EXPECT_EQ(p.has_value(), c.accepted) << c.snapshot << " " << c.archive;
        // The two checks must agree: a path handed out for mounting also has to pass the test that
        // guards unmounting. None of these folders exists yet, which must not matter.
        if (p) {
            EXPECT_TRUE(is_confined_mount_point(*p));
        }
    }
}

TEST_F(MountToolsTest, OnlyFoldersThreeLevelsBelowTheMountsFolderAreConfined) {
    const fs::path m = mounts_dir();
    fs::create_directories(m / "1" / "s" / "a");
    // The target has a real subfolder "a", so the path through the link below leads to an existing
    // folder and is refused for the link, not for being absent.
    fs::create_directories(sandbox().root() / "elsewhere" / "a");
    // One link takes the place of the snapshot folder, the other that of the archive folder, so
    // both a parent and the last component are covered.
    fs::create_symlink(sandbox().root() / "elsewhere", m / "1" / "linked");
    fs::create_symlink(sandbox().root() / "elsewhere" / "a", m / "1" / "s" / "link");
    struct Case {
        fs::path path;
        bool confined;
    };
    // Depth is counted in components below the mounts folder and must be exactly three, with no
    // "." or ".." among them. The case with "2" appended to the folder name begins with the same
    // characters as the mounts folder, so a plain string prefix test would let it through.
    const std::vector<Case> cases = {
        {m / "1" / "s" / "a", true},
        {m / "1" / "s" / "missing", true},        // nothing there, nothing to unmount
        {m / "9" / "nothing" / "here", true},     // no folders at all
        {m / "1" / "s", false},                   // two levels
        {m / "1" / "s" / "a" / "b", false},       // four levels
        {m / "1" / "s" / "", false},              // empty last component
        {m / "1" / ".." / "1" / "a", false},
        {m / "1" / "s" / "..", false},
        {m / "1" / "." / "a", false},
        {m / "1" / "linked" / "a", false},        // reached through a link
        {m / "1" / "s" / "link", false},          // itself a link
        {fs::path(m.string() + "2") / "1" / "s" / "a", false},
        {"/", false},
        {"", false},
        {"relative/1/s/a", false},
        {sandbox().root() / "elsewhere" / "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_confined_mount_point(c.path), c.confined) << c.path;
}

// This works on fixed process list text, so it needs neither the sandbox nor a running client.
TEST(MountHelpers, HolderLinesNameTheMountPointAsAWholeWord) {
    // The test's own process id goes into the list to show that the program never picks itself as
    // a holder.
    const std::string self = std::to_string(::getpid());
    const std::string out =
        "101 /usr/bin/proxmox-backup-client mount host/a/t root.pxar /m/1/s/root --repository=x\n"
        "102 /usr/bin/proxmox-backup-client mount host/a/t root2.pxar /m/1/s/root2 --repository=x\n"
        "103 /usr/bin/proxmox-backup-client mount host/a/t r.pxar /m/1/s/root/deeper\n"
        "104 /usr/bin/proxmox-backup-client restore host/a/t r.pxar /m/1/s/root\n"
        "  105 proxmox-backup-client mount s a /m/1/s/root\r\n" +
        self + " proxmox-backup-client mount s a /m/1/s/root\n"
        "1 proxmox-backup-client mount s a /m/1/s/root\n"
        "x7 proxmox-backup-client mount s a /m/1/s/root\n"
        "106 proxmox-backup-client mount s a --x=/m/1/s/root\n"
        "101 /usr/bin/proxmox-backup-client mount host/a/t root.pxar /m/1/s/root again\n";
    // Of the lines naming this path, 101 counts once although it appears twice, and 105 counts
    // despite leading blanks and a carriage return. The others drop out: 102 and 103 name longer
    // paths, 104 is a restore, 106 has the path only inside an option, "x7" is no number, and
    // process 1 and the test itself are excluded.
    EXPECT_EQ(detail::holder_candidates(out, "/m/1/s/root"), (std::vector<int>{101, 105}));
    EXPECT_EQ(detail::holder_candidates(out, "/m/1/s/root2"), (std::vector<int>{102}));
    // An empty mount point must match nothing; otherwise each client in the list could become a
    // candidate.
    EXPECT_TRUE(detail::holder_candidates(out, "").empty());
    EXPECT_TRUE(detail::contains_whole_word("a /x y", "/x"));
    EXPECT_TRUE(detail::contains_whole_word("/x", "/x"));
    EXPECT_FALSE(detail::contains_whole_word("a /x2 y", "/x"));
    // The character before the match has to be a boundary too, not just the one after it.
    EXPECT_FALSE(detail::contains_whole_word("a a/x y", "/x"));
    // A hit that fails the boundary test does not end the search: "/x2" is passed over and the
    // later "/x" is found.
    EXPECT_TRUE(detail::contains_whole_word("a /x2 /x", "/x"));
}

TEST_F(MountToolsTest, FuseNeedsTheDeviceAndATool) {
    const fs::path device = sandbox().root() / "fuse";
    detail::set_fuse_device_for_tests(device);
    EXPECT_FALSE(fuse_available());
    // The text for a missing device comes from the caller and is handed back unchanged.
    EXPECT_EQ(fuse_problem("no device"), "no device");
    // An empty ordinary file will do as the device for this check, so the test does not depend on
    // FUSE being set up on the machine.
    Sandbox::write_file(device, "");
    EXPECT_TRUE(fuse_available());
    EXPECT_TRUE(which_exists("fusermount"));
    EXPECT_FALSE(which_exists("no-such-tool-anywhere"));
}

// The client mounts through libfuse3, which runs fusermount3 only: FUSE 2's fusermount alone
// (the old "fuse" package) fails the check. Each case has PATH narrowed to "which" and its tools.
TEST_F(MountToolsTest, FuseNeedsFusermount3) {
    const fs::path device = sandbox().root() / "fuse";
    Sandbox::write_file(device, "");
    detail::set_fuse_device_for_tests(device);
    // This has to be looked up while PATH is still complete; the loop below replaces it.
    const auto which = paths::find_executable("which");
    ASSERT_TRUE(which);
    const std::string missing = "Mounting needs the program fusermount3: install the package fuse3.";
    const struct {
        const char* what;
        std::vector<std::string> tools;
        bool usable;
    } cases[] = {
        {"no tool", {}, false},
        {"only FUSE 2's fusermount", {"fusermount"}, false},
        {"only umount", {"umount"}, false},
        {"fusermount3", {"fusermount3"}, true},
        {"fuse3 with its fusermount link", {"fusermount3", "fusermount"}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a folder of its own, "path-0" to "path-4", so tools linked for one case
        // cannot be found by the next.
        const fs::path folder = sandbox().root() / ("path-" + std::to_string(n++));
        fs::create_directories(folder);
        // With "which" present in each folder, a negative result comes from the missing tool and
        // not from a lookup that could not run.
        fs::create_symlink(*which, folder / "which");
        for (const auto& tool : c.tools)
            fs::create_symlink(corvanta::testing::fakes_dir() / "shims" / "mount-tools", folder / tool);
        sandbox().env().set("PATH", folder.string());
        EXPECT_EQ(fuse_available(), c.usable);
        // The device exists in all cases, so the caller's "no device" must not appear: the answer
        // is either the message about fusermount3 or no problem at all.
        EXPECT_EQ(fuse_problem("no device"), c.usable ? std::nullopt : std::optional<std::string>(missing));
    }
}

TEST_F(MountToolsTest, ProbeAndReadinessWait) {
    const fs::path mounted = make_mount_point("home", true);
    const fs::path plain = make_mount_point("etc", false);
    const fs::path missing = mounts_dir() / "1" / "none" / "x";
    EXPECT_EQ(mount_state(mounted), MountState::Mounted);
    EXPECT_EQ(mount_state(plain), MountState::NotMounted);
    // The two probes above have left calls in the log; without clearing it the empty check below
    // would fail.
    tools_.clear_calls();
    EXPECT_EQ(mount_state(missing), MountState::NotMounted);
    EXPECT_TRUE(tools_.calls().empty()) << "a path that cannot be examined needs no tool";

    // The second argument limits the number of probes. With zero the answer is false even for a
    // folder that is mounted.
    EXPECT_FALSE(wait_mount_ready(mounted, 0));
    EXPECT_TRUE(wait_mount_ready(mounted, 1));
    tools_.clear_calls();
    EXPECT_FALSE(wait_mount_ready(plain, 2));
    // Two attempts on a folder that never becomes ready give exactly two probes. The round
    // brackets build a vector of two equal lines.
    EXPECT_EQ(tools_.calls(), (std::vector<std::string>(2, "mountpoint -q " + plain.string())));
}

TEST_F(MountToolsTest, ADeadFuseMountCountsAsMountedAndIsCleared) {
    const fs::path p = make_mount_point("home", true);
    // While the mark is there the client is gone: examining the folder fails as on a dead FUSE mount.
    detail::set_stat_for_tests([p](const fs::path& path, struct stat& st) {
        // The hook returns 0 or an error number. ENOTCONN is what Linux reports for a FUSE mount
        // whose serving process has gone.
        if (path == p && fs::exists(mount_mark(p))) return ENOTCONN;
        return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
    });
    EXPECT_EQ(mount_state(p), MountState::Stale);
    // A stale mount still occupies the folder, so it counts as active and has to be detached,
    // though it cannot be used.
    EXPECT_TRUE(is_mountpoint_active(p));
    EXPECT_FALSE(wait_mount_ready(p, 1)) << "a dead mount is not a ready one";
    tools_.clear_calls();
    ASSERT_TRUE(force_unmount(p).has_value());
    // The chain starts without a probe, because the failing stat already shows the mount as stale.
    // Once the detach has removed the mark, stat works again and mountpoint confirms that the
    // folder is free.
    EXPECT_EQ(tools_.calls(), (std::vector<std::string>{"fusermount -uz " + p.string(), "mountpoint -q " + p.string()}));
    EXPECT_FALSE(fs::exists(mount_mark(p)));
}

TEST_F(MountToolsTest, ForcedUnmountChain) {
    const std::string uz = "fusermount -uz ", u = "fusermount -u ", uz3 = "fusermount3 -uz ", u3 = "fusermount3 -u ";
    struct Case {
        const char* name;
        bool mounted;
        std::vector<std::pair<std::string, std::string>> env;  // step variable, mode
        bool ok;
        std::vector<std::string> calls;  // with "P" standing for the mount point
    };
    // The four fusermount steps run in a fixed order, each followed by a probe, and the first
    // probe that finds the folder free ends the chain. The two umount calls come last and share
    // one final probe. That probe decides the result, not the exit codes: with "detach-fail" the
    // tool reports failure yet the unmount succeeds.
    const std::vector<Case> cases = {
        {"not mounted", false, {}, true, {"mountpoint -q P"}},
        {"first detach", true, {}, true, {"mountpoint -q P", uz + "P", "mountpoint -q P"}},
        {"fusermount3 -u",
         true,
         {{"FUSERMOUNT_UZ", "fail"}, {"FUSERMOUNT_U", "fail"}, {"FUSERMOUNT3_UZ", "fail"}},
         true,
         {"mountpoint -q P", uz + "P", "mountpoint -q P", u + "P", "mountpoint -q P", uz3 + "P", "mountpoint -q P",
          u3 + "P", "mountpoint -q P"}},
        {"only the last umount, failing all the same",
         true,
         {{"FUSERMOUNT_UZ", "fail"}, {"FUSERMOUNT_U", "fail"}, {"FUSERMOUNT3_UZ", "fail"}, {"FUSERMOUNT3_U", "fail"},
          {"UMOUNT_L", "fail"}, {"UMOUNT", "detach-fail"}},
         true,
         {"mountpoint -q P", uz + "P", "mountpoint -q P", u + "P", "mountpoint -q P", uz3 + "P", "mountpoint -q P",
          u3 + "P", "mountpoint -q P", "mountpoint -q P", "mountpoint -q P", "umount -l P", "umount P",
          "mountpoint -q P"}},
        {"lazy umount detaching with a failure is not trusted",
         true,
         {{"FUSERMOUNT_UZ", "fail"}, {"FUSERMOUNT_U", "fail"}, {"FUSERMOUNT3_UZ", "fail"}, {"FUSERMOUNT3_U", "fail"},
          {"UMOUNT_L", "detach-fail"}, {"UMOUNT", "fail"}},
         true,
         {"mountpoint -q P", uz + "P", "mountpoint -q P", u + "P", "mountpoint -q P", uz3 + "P", "mountpoint -q P",
          u3 + "P", "mountpoint -q P", "mountpoint -q P", "mountpoint -q P", "umount -l P", "umount P",
          "mountpoint -q P"}},
        {"nothing works",
         true,
         {{"FUSERMOUNT_UZ", "fail"}, {"FUSERMOUNT_U", "fail"}, {"FUSERMOUNT3_UZ", "fail"}, {"FUSERMOUNT3_U", "fail"},
          {"UMOUNT_L", "fail"}, {"UMOUNT", "fail"}},
         false,
         {"mountpoint -q P", uz + "P", "mountpoint -q P", u + "P", "mountpoint -q P", uz3 + "P", "mountpoint -q P",
          u3 + "P", "mountpoint -q P", "mountpoint -q P", "mountpoint -q P", "umount -l P", "umount P",
          "mountpoint -q P"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The guard lives for one pass of the loop, so the failure modes of one case do not carry
        // over to the next.
        corvanta::testing::EnvGuard env;
        for (const auto& [step, mode] : c.env) env.set("CORVANTA_FAKE_" + step, mode);
        const fs::path p = make_mount_point("home", c.mounted);
        tools_.clear_calls();
        auto r = force_unmount(p);
        EXPECT_EQ(r.has_value(), c.ok);
        // Only the last case gets here. The message has to carry umount's own words, so the user
        // learns why the mount stayed.
        if (!r) {
            EXPECT_EQ(r.error().display(), "pbs command failed: The mount at " + p.string() +
                                               " could not be disconnected (is a program still using it?). umount: "
                                               "failed to unmount " +
                                               p.string() + ": Device or resource busy");
        }
        std::vector<std::string> expected;
        for (auto line : c.calls) {
            // The search for the placeholder starts after the tool name. The loop works on a copy
            // of the line, so the table itself stays unchanged.
            const auto at = line.find('P', line.find(' '));
            expected.push_back(line.replace(at, 1, p.string()));
        }
        // The fuser step never runs on an ordinary folder, whatever the probe says.
        EXPECT_EQ(tools_.calls(), expected);
        // All cases share the folder "home", and the failing one leaves its mark behind. Removing
        // a mark that is already gone is no error.
        fs::remove(mount_mark(p));
    }
}

// fuser with -k and -m kills the processes using the whole file system that holds the path. On an
// ordinary folder that would be the file system around it, so the step requires the path to be the
// root of a mount.
TEST_F(MountToolsTest, FuserRunsOnlyOnTheRootOfAMount) {
    const fs::path p = make_mount_point("home", true);
    corvanta::testing::EnvGuard env;
    for (const char* step : {"FUSERMOUNT_UZ", "FUSERMOUNT_U", "FUSERMOUNT3_UZ", "FUSERMOUNT3_U"}) {
        env.set(std::string("CORVANTA_FAKE_") + step, "fail");
    }
    // The mount point shows a device of its own, as the root of a real mount does.
    detail::set_stat_for_tests([p](const fs::path& path, struct stat& st) {
        if (::stat(path.c_str(), &st) != 0) return errno;
        // Only the mount point reports a changed device number; its parent keeps the real one.
        // That difference is what marks the root of a mount.
        if (path == p) st.st_dev += 1;
        return 0;
    });
    tools_.clear_calls();
    ASSERT_TRUE(force_unmount(p).has_value());
    const auto calls = tools_.calls();
    ASSERT_GE(calls.size(), 10u);
    // Index 0 is the first probe, the four fusermount steps with their probes fill 1 to 8, and one
    // more probe at 9 comes directly before fuser.
    EXPECT_EQ(calls[9], "mountpoint -q " + p.string());
    EXPECT_EQ(calls[10], "fuser -km " + p.string());
}

TEST_F(MountToolsTest, PathsOutsideTheMountsFolderRunNoTool) {
    // The home folder is marked as mounted, so its refusal must come from where it lies and not
    // from there being nothing to unmount.
    Sandbox::write_file(mount_mark(sandbox().home()), "0");
    // The last path has enough components, but its ".." parts lead out of the mounts folder; "1/s"
    // lies inside it but one level short.
    for (const fs::path& p : {fs::path("/"), sandbox().home(), mounts_dir() / "1" / "s",
                              mounts_dir() / "1" / ".." / ".." / "x" / "y"}) {
        auto r = force_unmount(p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error().display(),
                  "pbs command failed: refusing to unmount " + p.string() + ": not a mount point of this program");
    }
    // The refusal comes before any tool is started, even the harmless mountpoint probe.
    EXPECT_TRUE(tools_.calls().empty());
}

// These tests run real child processes, because the check for a holder looks at a live process and
// not just at text.
class HolderTest : public corvanta::testing::ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        tools_.install(sandbox());
        // Time 0 is 1970-01-01T00:00:00Z, the snapshot that start_client asks for, and the list
        // holds the two archives it mounts.
        add_snapshot(0, R"(["root.pxar","root2.pxar"])");
    }
    void TearDown() override {
        // Clients are ended and waited for before the base class cleans up. The results are
        // dropped, since a test may already have ended one of them.
        for (auto& c : clients_) {
            (void)c.signal(SIGTERM);
            (void)c.wait(std::chrono::steady_clock::now() + 10s);
        }
        clients_.clear();
        ClientTest::TearDown();
    }
    // A fake client serving `archive` at `mount_point`, started as this test's own child.
    pid_t start_client(const std::string& archive, const fs::path& mount_point) {
        process::Command cmd(FakePbs::client_path().string(),
                             {"mount", "host/pc1/1970-01-01T00:00:00Z", archive, mount_point.string(),
                              "--repository=alice@pbs!nightly@localhost:store1"});
        // The password travels in the environment, which keeps it out of the command line that
        // process lists show.
        cmd.set_env("PBS_PASSWORD", kSecret);
        cmd.stdout_mode = process::Stdio::Null;
        cmd.stderr_mode = process::Stdio::Null;
        auto child = process::Child::spawn(cmd);
        // An ASSERT macro cannot be used here, as it returns without a value; hence the check by
        // hand and the -1 that callers test for.
        EXPECT_TRUE(child.has_value());
        if (!child) return -1;
        // The id is read before the child is moved into the list, which then owns it until
        // TearDown.
        const pid_t pid = child->pid();
        clients_.push_back(std::move(*child));
        // The mark shows that the client has mounted. Without this wait a test could call
        // force_unmount too early and find nothing mounted.
        EXPECT_TRUE(eventually([&] { return fs::exists(mount_mark(mount_point)); }));
        return pid;
    }
    corvanta::testing::MountToolShims tools_;
    std::vector<process::Child> clients_;
};

// The names are chosen so that "root" is the beginning of "root2": a match by prefix would end the
// wrong client.
TEST_F(HolderTest, OnlyTheClientOfThatMountPointIsEnded) {
    const fs::path root = make_mount_point("root", false);
    const fs::path root2 = make_mount_point("root2", false);
    const pid_t root_pid = start_client("root.pxar", root);
    const pid_t root2_pid = start_client("root2.pxar", root2);
    ASSERT_GT(root_pid, 0);
    ASSERT_GT(root2_pid, 0);
    EXPECT_TRUE(detail::process_is_mount_client_for(root_pid, root));
    EXPECT_FALSE(detail::process_is_mount_client_for(root_pid, root2));
    EXPECT_FALSE(detail::process_is_mount_client_for(root2_pid, root));

    corvanta::testing::EnvGuard env;
    // With all four fusermount steps failing, the chain has to go on to the step that ends the
    // client holding the mount.
    for (const char* step : {"FUSERMOUNT_UZ", "FUSERMOUNT_U", "FUSERMOUNT3_UZ", "FUSERMOUNT3_U"}) {
        env.set(std::string("CORVANTA_FAKE_") + step, "fail");
    }
    tools_.clear_calls();
    ASSERT_TRUE(force_unmount(root).has_value());
    std::vector<std::string> kills;
    // Only the kill lines matter here; the probes and detach attempts around them are left out of
    // the comparison.
    for (const auto& line : tools_.calls()) {
        if (line.rfind("kill ", 0) == 0) kills.push_back(line);
    }
    EXPECT_EQ(kills, std::vector<std::string>{"kill " + std::to_string(root_pid)});
    // The neighbour's mark is still there, so its client went on serving.
    EXPECT_TRUE(fs::exists(mount_mark(root2)));
}

TEST(MountRecords, JsonForms) {
    // The start time is given as seconds and nanoseconds: 1704164645 and 500000000 become
    // 03:04:05.500 in UTC.
    ActiveMount m{"3|a/b|c.pxar", 3, "Laptop", "a/b", "c.pxar", "/home", "/m/3/a_b/c", {1704164645, 500000000}};
    EXPECT_EQ(json::to_json(m),
              R"({"id":"3|a/b|c.pxar","profile_id":3,"profile_name":"Laptop","snapshot":"a/b","archive_name":"c.pxar",)"
              R"("source_label":"/home","mount_point":"/m/3/a_b/c","started_at":"2024-01-02T03:04:05.500Z"})");
    // The same moment written with an offset, 05:04:05.5 at +02:00, must read back equal to the
    // record above. The unknown field "x" is ignored.
    auto back = json::from_json<ActiveMount>(
        R"({"id":"3|a/b|c.pxar","x":1,"profile_id":3,"profile_name":"Laptop","snapshot":"a/b","archive_name":"c.pxar",)"
        R"("source_label":"/home","mount_point":"/m/3/a_b/c","started_at":"2024-01-02T05:04:05.5+02:00"})");
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, m);
    EXPECT_FALSE(json::from_json<ActiveMount>(R"({"id":"x"})").has_value());

    auto req = json::from_json<MountSnapshotRequest>(
        R"({"profile_id":3,"snapshot":"s","archive_name":"a.pxar","encryption_key_id":null,"other":true})");
    ASSERT_TRUE(req.has_value());
    // A missing label becomes an empty string and a null key id becomes no key, whereas a missing
    // archive name is an error, as shown further down.
    EXPECT_EQ(req->source_label, "");
    EXPECT_FALSE(req->encryption_key_id.has_value());
    req = json::from_json<MountSnapshotRequest>(
        R"({"profile_id":3,"snapshot":"s","archive_name":"a.pxar","source_label":"/home","encryption_key_id":4})");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->encryption_key_id, 4);
    auto missing = json::from_json<MountSnapshotRequest>(R"({"profile_id":3,"snapshot":"s"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing field `archive_name`");

    // Optional fields without a value are left out of the output, not written as null.
    EXPECT_EQ(json::to_json(MountSnapshotResult{false, "no", std::nullopt}), R"({"ok":false,"message":"no"})");
    // Searching from position 0 and expecting 0 compares just the beginning; the full form of the
    // mount record is checked above.
    EXPECT_EQ(json::to_json(MountSnapshotResult{true, std::nullopt, m}).rfind(R"({"ok":true,"mount":{"id":)", 0), 0u);
    EXPECT_EQ(json::to_json(UnmountSnapshotResult{true, std::nullopt}), R"({"ok":true})");
    EXPECT_EQ(json::to_json(UnmountSnapshotResult{false, "x"}), R"({"ok":false,"message":"x"})");
}

}  // namespace
}  // namespace corvanta::pbs_mount
