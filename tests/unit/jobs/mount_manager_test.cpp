// Mounting archives with the fake client, reusing, listing and unmounting them, the paths that
// fail, and mounts left behind by an earlier manager. Every tool of the unmount chain is a
// stand-in (tests/fakes/shims); the fake client marks its mount point while it serves it.
#include "core/jobs/mount_manager.hpp"

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/store/mount_registry.hpp"
#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "tests/support/client_fixture.hpp"
#include "tests/support/processes.hpp"

namespace corvanta::mount_manager {
namespace {

namespace fs = std::filesystem;
namespace pr = pbs_repository;
using namespace std::chrono_literals;
using corvanta::testing::mount_mark;
using corvanta::testing::read_file;
using corvanta::testing::Sandbox;
using pbs_mount::ActiveMount;
using pbs_mount::MountSnapshotRequest;

// Each case drives a MountManager in a sandbox and compares its answer with what it left outside:
// the fake client's call log, the tool shims' log, the registry's JSON and the mark files. A mark
// is the shims' notion of "mounted", so a test writes one to fake a foreign mount and deletes one
// to fake a detachment. Registry and mounts folder belong to the sandbox and not to a manager,
// which lets a second manager find the first one's mounts. Child processes must be gone when a
// case ends, so a test has to unmount whatever it mounted.
const std::string kSnap = "host/pc1/2024-01-02T03:04:05Z";

using corvanta::testing::eventually;

class MountManagerTest : public corvanta::testing::ClientTest {
protected:
    // The base set-up comes first because everything after it needs sandbox(). The device is an
    // ordinary empty file, so a test can take FUSE away by deleting it and bring it back by
    // writing it.
    void SetUp() override {
        ClientTest::SetUp();
        // 1704164645 is 2024-01-02T03:04:05Z in Unix seconds, the time in kSnap; the two have to
        // change together. The archives listed are the ones the tests mount.
        add_snapshot(1704164645, R"(["home.pxar","etc.pxar","root.pxar"])");
        tools_.install(sandbox());
        device_ = Sandbox::write_file(sandbox().root() / "fuse-device", "");
        pbs_mount::detail::set_fuse_device_for_tests(device_);
    }
    void TearDown() override {
        // Polled and not checked once, because a client whose mount was detached ends in its own
        // time.
        EXPECT_TRUE(eventually([] { return corvanta::testing::child_processes().empty(); }))
            << "a mount client was left behind";
        // Both hooks outlast the fixture object. Left set, they would hand the next test a device
        // path from this sandbox, or a stat function bound to a probe that no longer exists.
        pbs_mount::detail::set_fuse_device_for_tests(std::nullopt);
        pbs_mount::detail::set_stat_for_tests(nullptr);
        ClientTest::TearDown();
    }

    // At the pace NeverReady states (15 probes in 3 s, so 200 ms each) the default of 50 allows
    // about 10 s. A mount that becomes ready ends the wait early, so the generous limit costs a
    // passing test nothing.
    static MountManager::Options options(std::uint32_t attempts = 50) {
        MountManager::Options o;
        o.ready_attempts = attempts;
        return o;
    }
    // The default id 3 matches the defaults of request() and point(). A test for another profile
    // passes the same id to all three, since the request and the profile each carry one.
    static profile::BackupProfile make_profile(std::int64_t id = 3) {
        profile::BackupProfile p = ClientTest::make_profile();
        p.id = id;
        p.name = "Laptop";
        return p;
    }
    static MountSnapshotRequest request(const std::string& archive, std::int64_t profile_id = 3,
                                        const std::string& snapshot = kSnap, const std::string& label = "") {
        return MountSnapshotRequest{profile_id, snapshot, archive, label, std::nullopt};
    }
    // Spells out the expected folder independently of the code under test: the snapshot's slashes
    // become underscores, and the archive loses its ".pxar", so "home.pxar" is looked for under
    // "home".
    static fs::path point(const std::string& folder, std::int64_t profile_id = 3) {
        return pbs_mount::mounts_dir() / std::to_string(profile_id) / "host_pc1_2024-01-02T03:04:05Z" / folder;
    }
    // Pids come in the order the clients were started, so index 1 belongs to the second mount of a
    // test.
    std::vector<pid_t> client_pids() const {
        std::vector<pid_t> out;
        for (const auto& c : fake().calls_of("mount")) out.push_back(c.pid);
        return out;
    }
    // Looks only at children of the test process. A pid that never was a child would count as gone
    // too, which is why callers take theirs from the fake client's log.
    bool gone(pid_t pid) const {
        const auto children = corvanta::testing::child_processes();
        return std::find(children.begin(), children.end(), pid) == children.end();
    }

    corvanta::testing::MountToolShims tools_;
    // Kept as a member so that a test can delete and rewrite the file behind the FUSE check.
    fs::path device_;
};

TEST_F(MountManagerTest, MountReuseListAndUnmount) {
    MountManager manager(options());
    auto r = manager.mount(request("home.pxar"), make_profile());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(r->ok) << r->message.value_or("");
    ASSERT_TRUE(r->mount.has_value());
    EXPECT_FALSE(r->message.has_value());
    const ActiveMount m = *r->mount;
    const fs::path mp = point("home");
    // The id is profile id, snapshot and archive joined by "|". It can be turned back into a mount
    // point later, which is what makes unmounting possible without a session.
    EXPECT_EQ(m.id, "3|host/pc1/2024-01-02T03:04:05Z|home.pxar");
    EXPECT_EQ(m.profile_id, 3);
    EXPECT_EQ(m.profile_name, "Laptop");
    EXPECT_EQ(m.snapshot, kSnap);
    EXPECT_EQ(m.archive_name, "home.pxar");
    EXPECT_EQ(m.source_label, "home.pxar");
    EXPECT_EQ(m.mount_point, mp.string());
    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    // Compares the whole argument list, so an added, missing or moved option fails here. The
    // snapshot and archive stand as bare positional words, the reason a name beginning with "-" is
    // refused in FailuresBeforeTheClientStarts.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"mount", kSnap, "home.pxar", mp.string(), kRepositoryArg, "--verbose=true"}));
    EXPECT_FALSE(calls[0].stdin_tty);
    // A comparison of the full text fixes the key order, the two-space indent and the missing
    // final newline. The start time is taken from the answer because it differs on each run.
    EXPECT_EQ(read_file(mount_registry::mount_registry_path()),
              "{\n"
              "  \"mounts\": [\n"
              "    {\n"
              "      \"id\": \"3|host/pc1/2024-01-02T03:04:05Z|home.pxar\",\n"
              "      \"profile_id\": 3,\n"
              "      \"profile_name\": \"Laptop\",\n"
              "      \"snapshot\": \"host/pc1/2024-01-02T03:04:05Z\",\n"
              "      \"archive_name\": \"home.pxar\",\n"
              "      \"source_label\": \"home.pxar\",\n"
              "      \"mount_point\": \"" + mp.string() + "\",\n"
              "      \"started_at\": \"" + time::format_rfc3339_z(m.started_at) + "\"\n"
              "    }\n"
              "  ]\n"
              "}");

    // A second request for the same archive answers with the running session.
    auto again = manager.mount(request("home.pxar", 3, kSnap, "/home"), make_profile());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->ok);
    // Equality covers the label as well: the second request asks for "/home", yet the session
    // keeps "home.pxar" from the first. A repeated request does not relabel a running mount.
    EXPECT_EQ(again->mount, m);
    EXPECT_EQ(fake().calls().size(), 1u);

    EXPECT_EQ(manager.list_active(), std::vector<ActiveMount>{m});

    // Drops the probes made while mounting, so that the log's first entry is the first step of the
    // unmount.
    tools_.clear_calls();
    const auto u = manager.unmount(m.id);
    EXPECT_TRUE(u.ok);
    EXPECT_FALSE(u.message.has_value());
    // Detached first; the client then ends by itself and is reaped.
    const auto tools = tools_.calls();
    // A lower bound only, as further probes may follow the detachment; the order of the first two
    // calls is what counts.
    ASSERT_GE(tools.size(), 2u);
    EXPECT_EQ(tools[0], "mountpoint -q " + mp.string());
    EXPECT_EQ(tools[1], "fusermount -uz " + mp.string());
    // Checked once, without polling: unmount() has to have reaped the client by the time it
    // returns.
    EXPECT_TRUE(gone(calls[0].pid));
    EXPECT_EQ(read_file(mount_registry::mount_registry_path()), "{\n  \"mounts\": []\n}");
    EXPECT_TRUE(manager.list_active().empty());
}

TEST_F(MountManagerTest, ALabelIsKeptAndProfilesAreSeparate) {
    MountManager manager(options());
    auto a = manager.mount(request("home.pxar", 3, kSnap, "/home/me"), make_profile());
    auto b = manager.mount(request("home.pxar", 4), make_profile(4));
    // The same snapshot and archive can be mounted twice because the profile id is part of both
    // the session id and the folder.
    ASSERT_TRUE(a && a->ok && b && b->ok);
    EXPECT_EQ(a->mount->source_label, "/home/me");
    EXPECT_EQ(b->mount->mount_point, point("home", 4).string());
    EXPECT_EQ(manager.list_active().size(), 2u);

    manager.unmount_profile(3);
    const auto left = manager.list_active();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].profile_id, 4);
    // The missing mark shows that the mount itself was detached and not merely dropped from the
    // list.
    EXPECT_FALSE(fs::exists(mount_mark(point("home", 3))));
    ASSERT_TRUE(manager.unmount_all().has_value());
    EXPECT_TRUE(manager.list_active().empty());
}

TEST_F(MountManagerTest, NeverReady) {
    fake().add_rule(R"({"command":"mount","never_ready":true})");
    // 15 probes, 3 s: long enough for the client to have started (and logged its call) on a
    // loaded machine before it is given up on.
    MountManager manager(options(15));
    // Starts the log at the mount call, since the exact count below leaves no room for a probe
    // made earlier.
    tools_.clear_calls();
    auto r = manager.mount(request("home.pxar"), make_profile());
    // Running out of time is an answer with ok false and a message, not an error; callers have to
    // check both levels.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, "Mount did not become ready in time. Check PBS reachability and encryption key.");
    EXPECT_FALSE(r->mount.has_value());
    const auto pids = client_pids();
    // One pid means the client was started once and not retried. It also makes pids[0] valid for
    // the next check.
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(gone(pids[0])) << "the client is killed and reaped";
    const std::string probe = "mountpoint -q " + point("home").string();
    // The in-use check, the readiness probes, and the clean-up finding nothing mounted.
    EXPECT_EQ(tools_.calls(), (std::vector<std::string>(17, probe)));
    EXPECT_TRUE(manager.list_active().empty());
    EXPECT_EQ(read_file(mount_registry::mount_registry_path()), "{\n  \"mounts\": []\n}");
}

// The cases share one manager and run in the order of the checks inside mount(), each getting one
// step further than the last. None may start a client, which the empty call log at the end
// confirms for all of them.
TEST_F(MountManagerTest, FailuresBeforeTheClientStarts) {
    MountManager manager(options());
    // No FUSE device: an answer, not an error, and nothing is created.
    fs::remove(device_);
    auto r = manager.mount(request("home.pxar"), make_profile());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->message, "FUSE is not available (install fuse3, user must be allowed to use FUSE).");
    EXPECT_FALSE(fs::exists(point("home")));
    // Puts the device back; otherwise the cases below would stop at the FUSE check and never reach
    // their own.
    Sandbox::write_file(device_, "");

    // Mounted by an earlier run of the service.
    fs::create_directories(point("etc"));
    Sandbox::write_file(mount_mark(point("etc")), "0");
    r = manager.mount(request("etc.pxar"), make_profile());
    // Unlike the missing device, a mount point in use comes back as an error. The mark has no
    // client behind it, so the refusal can't come from a known session.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: mount point " + point("etc").string() + " is already in use");

    // No API token: the folder is made first.
    auto no_token = make_profile();
    // The fixture's repository is replaced by one for which no API token secret is stored. The
    // request itself is valid, so it passes the name and in-use checks first.
    no_token.repository = pr::encode_repository({"alice", "backup-nas", "", "store1"});
    r = manager.mount(request("root.pxar"), no_token);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "No API token secret is stored for this profile: open the profile, enter the secret of its API token "
              "and save it.");
    EXPECT_TRUE(fs::is_directory(point("root")));

    // A key without a stored password.
    auto with_key = request("root.pxar");
    // No password was stored for key 12 in this sandbox. The folder "root" remains from the case
    // before and does not get in the way.
    with_key.encryption_key_id = 12;
    r = manager.mount(with_key, make_profile());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption password not stored for this key");

    // Names that would not give a folder of their own below the mounts folder, or an option.
    for (const auto& [snapshot, archive] : std::vector<std::pair<std::string, std::string>>{
             {"..", "home.pxar"}, {"", "home.pxar"}, {kSnap, ".pxar"}, {kSnap, ".."}, {"-x", "home.pxar"},
             {kSnap, "--keyfile=/etc/passwd"}}) {
        // The check applies to the folder name that results, not just to the raw text: ".pxar"
        // loses its suffix and becomes empty, and ".." stays "..". "-x" and
        // "--keyfile=/etc/passwd" would make harmless folders but be read as options on the
        // client's command line.
        r = manager.mount(request(archive, 3, snapshot), make_profile());
        ASSERT_FALSE(r.has_value()) << snapshot << " " << archive;
        EXPECT_EQ(r.error().display(),
                  "pbs command failed: invalid snapshot or archive name for a mount: it must not be empty, \".\" or "
                  "\"..\" as a folder name, nor begin with \"-\"");
    }
    // This path resolves to "home" directly in the mounts folder, one level up from the profile's
    // own folder, where a snapshot named ".." would have led.
    EXPECT_FALSE(fs::exists(pbs_mount::mounts_dir() / "3" / ".."  / "home"));
    EXPECT_TRUE(fake().calls().empty());
    fs::remove(mount_mark(point("etc")));
}

TEST_F(MountManagerTest, UnknownAndRefusedIds) {
    MountManager manager(options());
    // Removed first, so that its existence afterwards can only come from the unmount call.
    fs::remove(mount_registry::mount_registry_path());
    // "x" has neither the "path:" prefix nor the two bars of a session id, so there is no folder
    // to detach. With nothing to do, the answer is ok.
    auto u = manager.unmount("x");
    EXPECT_TRUE(u.ok);
    EXPECT_FALSE(u.message.has_value());
    EXPECT_TRUE(fs::exists(mount_registry::mount_registry_path())) << "the registry is rewritten all the same";

    // Nothing here may reach a tool: not "/", not the home folder, not a path two levels deep
    // or one that climbs out of the mounts folder.
    Sandbox::write_file(mount_mark(sandbox().home()), "0");
    const std::string mounts = pbs_mount::mounts_dir().string();
    struct Case {
        std::string id;
        std::string path;
    };
    // A "path:" id supplies its path literally; the others are rebuilt from their parts. In
    // "3|a|.pxar" the archive shrinks to nothing and leaves "3/a/", a snapshot folder and not a
    // mount. In "3|a/..|.." the slash turns into "_", giving the harmless "a_..", but the archive
    // ".." still climbs.
    const std::vector<Case> cases = {
        {"path:/", "/"},
        {"path:" + sandbox().home().string(), sandbox().home().string()},
        {"path:" + mounts + "/3/s", mounts + "/3/s"},
        {"path:" + mounts + "/3/s/../../../..", mounts + "/3/s/../../../.."},
        {"3|..|x", mounts + "/3/../x"},
        {"3|a|.pxar", mounts + "/3/a/"},
        {"3|a/..|..", mounts + "/3/a_../.."},
    };
    tools_.clear_calls();
    for (const auto& c : cases) {
        // The answer's message is the sentence alone, without "pbs command failed: ".
        u = manager.unmount(c.id);
        EXPECT_FALSE(u.ok) << c.id;
        EXPECT_EQ(u.message, "refusing to unmount " + c.path + ": not a mount point of this program");
        // Nor does the question whether the id names a mount reach a tool.
        EXPECT_FALSE(manager.knows(c.id)) << c.id;
    }
    // Checked after the loop, so one tool call for one id, from unmount() or from knows(), is
    // enough to fail. The home folder's mark matters here: to the shims it looks mounted, so only
    // the path check can spare it.
    EXPECT_TRUE(tools_.calls().empty());
    EXPECT_TRUE(fs::exists(mount_mark(sandbox().home())));
}

TEST(MountIds, MountPointFromSessionId) {
    Sandbox sandbox;
    struct Case {
        std::string id;
        std::optional<fs::path> point;
    };
    const fs::path m = pbs_mount::mounts_dir();
    // Only the first two bars split. "12|a/b|c|d.pxar" gives profile 12, snapshot "a/b" and
    // archive "c|d.pxar", hence 12/a_b/c|d. The profile part must parse as a whole number: "+4" is
    // read as 4 and "-4" is kept, while "x" and " 1" give no path. "12|a" lacks its archive part.
    const std::vector<Case> cases = {
        {"12|a/b|c|d.pxar", m / "12" / "a_b" / "c|d"},
        {"3|host/pc/2024-01-02T03:04:05Z|home.pxar", m / "3" / "host_pc_2024-01-02T03:04:05Z" / "home"},
        {"+4|s|a", m / "4" / "s" / "a"},
        {"-4|s|a", m / "-4" / "s" / "a"},
        {"x|a|b", std::nullopt},
        {"12|a", std::nullopt},
        {"", std::nullopt},
        {" 1|a|b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MountManager::guess_mount_point_from_id(c.id), c.point) << c.id;
}

TEST_F(MountManagerTest, ASessionDetachedFromOutsideDisappears) {
    MountManager manager(options());
    auto r = manager.mount(request("home.pxar"), make_profile());
    ASSERT_TRUE(r && r->ok);
    const pid_t pid = client_pids().at(0);
    fs::remove(mount_mark(point("home")));  // detached by someone else; the client ends by itself
    // Opened after the mount, so the count below covers only what the listing logs.
    log::CaptureSink sink;
    EXPECT_TRUE(manager.list_active().empty());
    std::size_t warnings = 0;
    for (const auto& line : sink.lines()) {
        if (line.find("removed stale mount session") != std::string::npos) ++warnings;
    }
    // Exactly one warning: the session is dropped when it is first found stale, not reported again
    // and again.
    EXPECT_EQ(warnings, 1u);
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
    EXPECT_TRUE(manager.list_active().empty());
}

// A stand-in for stat() whose first probe of one path hangs until released, as on a mount whose
// server stopped answering; every other probe is the real one.
class HangingProbe {
public:
    explicit HangingProbe(fs::path path) : path_(std::move(path)) {}
    // The returned function holds a pointer to this object, so the probe must outlive every call
    // made through the hook.
    pbs_mount::detail::StatFunction hook() {
        return [this](const fs::path& path, struct stat& st) {
            // Paths other than the chosen one never touch the lock, so a hanging probe cannot hold
            // them up here and pass for a fault of the manager.
            if (path == path_) {
                std::unique_lock lock(mu_);
                // Only the first caller hangs. A later probe of the same path goes straight
                // through, even while the first is still waiting.
                if (!entered_) {
                    entered_ = true;
                    cv_.notify_all();
                    // The wait gives up the mutex, without which release() and wait_entered()
                    // would block. The predicate also covers a release that arrived before the
                    // wait began.
                    cv_.wait(lock, [this] { return released_; });
                }
            }
            // The hook reports failure as the error number itself, not as -1 with errno set.
            return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
        };
    }
    // Limited to 30 s, so a probe that is never made turns into a failed assertion and not a test
    // that hangs.
    bool wait_entered() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 30s, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    fs::path path_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(MountManagerTest, AHangingProbeHoldsUpNoOtherCall) {
    MountManager manager(options());
    auto home = manager.mount(request("home.pxar"), make_profile());
    ASSERT_TRUE(home && home->ok);
    auto etc = manager.mount(request("etc.pxar"), make_profile());
    ASSERT_TRUE(etc && etc->ok);
    HangingProbe probe(point("home"));
    // Installed only once both mounts are ready. Set earlier, it would catch the readiness probe
    // of "home" and block mount() on this thread, which is the one that has to call release().
    pbs_mount::detail::set_stat_for_tests(probe.hook());

    auto listing = std::async(std::launch::async, [&] { return manager.list_active(); });
    // Without this wait the other calls might finish before the listing reaches its probe, and the
    // test would pass without having tested anything.
    ASSERT_TRUE(probe.wait_entered());
    // While the listing waits on the probe: forgetting a profile without mounts (as deleting it
    // does) and detaching another mount both answer.
    auto others = std::async(std::launch::async, [&] {
        manager.unmount_profile(99);
        return manager.unmount(etc->mount->id);
    });
    // The result is kept and the probe released before anything is asserted. If the calls really
    // were blocked, get() or the futures' destructors would otherwise wait forever.
    const bool answered = others.wait_for(30s) == std::future_status::ready;
    probe.release();
    EXPECT_TRUE(answered) << "a call waited for another mount's probe";
    EXPECT_TRUE(others.get().ok);
    // Once released, the probe does a real stat of a mount still being served, so a slow answer
    // must not make the listing drop it. Whether "etc" appears is left open, as it is unmounted at
    // the same time.
    bool listed_home = false;
    for (const auto& m : listing.get()) listed_home = listed_home || m.id == home->mount->id;
    EXPECT_TRUE(listed_home);
    EXPECT_FALSE(manager.knows(etc->mount->id));
    EXPECT_TRUE(manager.unmount(home->mount->id).ok);
}

// The answer's message names the mount point once and carries no "pbs command failed: ".
TEST_F(MountManagerTest, UnmountAnswersNameTheMountPoint) {
    const fs::path p = point("home");
    const std::string at = p.string();
    struct Case {
        const char* name;
        bool mounted;
        Result<void> outcome;
        bool ok;
        std::optional<std::string> message;
    };
    // The state of the mount decides first: with the mark gone the answer is ok. A mark despite a
    // successful outcome gives the advice to use fusermount. For a failed outcome, a text that
    // already holds the path is passed on as it is, and one without it gets the path in front:
    // "busy" becomes "Could not disconnect the mount at …: busy". Only the client-command prefix
    // is dropped; "io error: " stays.
    const Case cases[] = {
        {"detached", false, {}, true, std::nullopt},
        {"still mounted",
         true,
         {},
         false,
         "The mount at " + at + " is still active (disconnect it by hand with `fusermount -uz " + at + "`)."},
        {"a client-command text naming the point", true,
         fail(CoreError::pbs_command("The mount at " + at + " could not be disconnected")), false,
         "The mount at " + at + " could not be disconnected"},
        {"a text without the point", true, fail(CoreError::pbs_command("busy")), false,
         "Could not disconnect the mount at " + at + ": busy"},
        {"an io error", true, fail(CoreError::io_other("no tool")), false,
         "Could not disconnect the mount at " + at + ": io error: no tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Folder and mark are set afresh on each round, so no case depends on what
        // finish_unmount() left behind.
        fs::create_directories(p);
        if (c.mounted) {
            Sandbox::write_file(mount_mark(p), "1");
        } else {
            fs::remove(mount_mark(p));
        }
        // No session has this id and no client runs; finish_unmount() is tested alone, with the
        // outcome of the detachment passed in.
        const auto r = finish_unmount("3|x|home.pxar", p, c.outcome);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.message, c.message);
    }
    fs::remove(mount_mark(p));
}

TEST_F(MountManagerTest, UnmountAllReportsTheMountsThatStay) {
    MountManager manager(options());
    auto home = manager.mount(request("home.pxar"), make_profile());
    auto etc = manager.mount(request("etc.pxar"), make_profile());
    ASSERT_TRUE(home && home->ok && etc && etc->ok);
    // This file makes the shims treat "etc" as busy, so it can't be detached while "home" still
    // can.
    Sandbox::write_file(point("etc") / ".fake-fuse-stuck", "");
    auto r = manager.unmount_all();
    ASSERT_FALSE(r.has_value());
    const std::string etc_point = point("etc").string();
    // "pbs command failed: " once: each mount's part is the unmount answer's message.
    EXPECT_EQ(r.error().display(), "pbs command failed: Not all mounts could be disconnected: The mount at " +
                                       etc_point +
                                       " could not be disconnected (is a program still using it?). umount: failed to "
                                       "unmount " +
                                       etc_point + ": Device or resource busy");
    // The stuck mount's holder was looked for, and only its own client was named.
    std::vector<std::string> kills;
    // Picks out the kill calls alone, since the number of probes around them is not what this test
    // is about.
    for (const auto& line : tools_.calls()) {
        if (line.rfind("kill ", 0) == 0) kills.push_back(line);
    }
    const auto pids = client_pids();
    ASSERT_EQ(pids.size(), 2u);
    // "etc" was mounted second, so pids[1] is its client. The client of "home" must not show up
    // here, nor any other process.
    EXPECT_EQ(kills, std::vector<std::string>{"kill " + std::to_string(pids[1])});
    // Both clients were ended; the stuck one unmounted on its way out.
    EXPECT_TRUE(gone(pids[0]));
    EXPECT_TRUE(gone(pids[1]));
    // The list is empty although unmount_all() returned an error: the error tells of the failed
    // detachment, while the list reflects the state after the clients had ended.
    EXPECT_TRUE(manager.list_active().empty());
}

TEST_F(MountManagerTest, MountsOutliveTheirManager) {
    std::string id;
    {
        // The inner scope destroys the first manager while its mount is being served. The id is
        // copied out because the answer goes with it.
        MountManager first(options());
        auto r = first.mount(request("root.pxar"), make_profile());
        ASSERT_TRUE(r && r->ok);
        id = r->mount->id;
    }
    const pid_t pid = client_pids().at(0);
    EXPECT_FALSE(gone(pid)) << "the client keeps serving the mount";

    MountManager second(options());
    const auto listed = second.list_active();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id);
    // Not a session of this manager: found through the registry, detached, and its client ends.
    const auto u = second.unmount(id);
    EXPECT_TRUE(u.ok) << u.message.value_or("");
    // Polled, because the client belongs to no session of the second manager. It is still a child
    // of this process, so gone() can see it.
    EXPECT_TRUE(eventually([&] { return gone(pid); }));
    EXPECT_TRUE(second.list_active().empty());

    // A mount known only from the disk is listed and unmounted by its "path:" id.
    fs::create_directories(point("etc"));
    // A mark with no client and no registry entry leaves the folder on disk as the only trace of
    // this mount.
    Sandbox::write_file(mount_mark(point("etc")), "0");
    const auto found = second.list_active();
    ASSERT_EQ(found.size(), 1u);
    // The id holds the path itself and not the three parts, because a folder name can't be turned
    // back reliably: "_" may have been a "/" in the snapshot.
    EXPECT_EQ(found[0].id, "path:" + point("etc").string());
    EXPECT_TRUE(second.unmount(found[0].id).ok);
    EXPECT_FALSE(fs::exists(mount_mark(point("etc"))));
}

}  // namespace
}  // namespace corvanta::mount_manager
