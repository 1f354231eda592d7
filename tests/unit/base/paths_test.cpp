/*
 * Checks how folders and helper programs are found from environment variables, the user database
 * and the disk. The tests build a throwaway tree through the sandbox, point variables into it and
 * compare the answers with paths they put together themselves. Table loops make a new environment
 * guard for each row, so a row sees the sandbox's settings plus its own changes. That guard does
 * not undo files, so loops that create or remove them put the disk right by hand. One looked-up
 * path is cached for the whole process, which is why the fixture drops that cache after each test.
 */
#include "core/base/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace corvanta::paths {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::EnvGuard;
using corvanta::testing::SandboxTest;

// Gives the home folder from the user database without looking at HOME, so the fallback cases have
// an expected value of their own. A failed lookup, including an entry too big for the buffer, and
// a user without an entry both give an empty path.
fs::path user_db_home() {
    std::string buf(16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    // A user that is not in the database is no error for getpwuid_r: it returns 0 and leaves found
    // null, so both have to be checked.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
    // pw_dir points into buf; building the returned path copies the text before buf goes away.
    return pw.pw_dir;
}

using corvanta::testing::mode_of;

using corvanta::testing::UmaskGuard;

// Runs the test body from another working folder.
class CwdGuard {
public:
    // The old folder is saved before the change. If dir cannot be entered the constructor throws,
    // the destructor does not run, and the process is still where it was.
    explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    // A copy would go back to the old folder a second time, possibly in the middle of another
    // guard's scope.
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    // Uses the error_code form because an exception leaving a destructor would end the whole test
    // program.
    ~CwdGuard() {
        std::error_code ec;
        fs::current_path(old_, ec);
    }

private:
    fs::path old_;
};

// Fixture that adds two things to the sandbox: a clean client path cache between tests and a short
// way to put a program file in place.
class PathsTest : public SandboxTest {
protected:
    // The cached client path may point into this test's sandbox, so it is dropped here before the
    // next test can receive it. The base version has to be called by hand, since an override
    // replaces it.
    void TearDown() override {
        detail::reset_pbs_client_path_for_tests();
        SandboxTest::TearDown();
    }

    // Returns the path that write_file gives back, which several tests keep as their expected
    // value. The tests using it compare paths and do not start the script.
    fs::path make_exe(const fs::path& dir, const std::string& name) {
        return sandbox().write_file(dir / name, "#!/bin/sh\nexit 0\n");
    }
};

// ------------------------------------------------------------------------------------------------
// Folders

TEST_F(PathsTest, ConfigAndDataFolders) {
    const fs::path home = sandbox().home();
    const fs::path cfg = sandbox().config_home();
    const fs::path data = sandbox().data_home();
    const fs::path db_home = user_db_home();
    // With an empty database home the expected values would shrink to relative paths such as
    // ".config/corvanta", and the HOME cases would compare against nonsense.
    ASSERT_FALSE(db_home.empty());

    // One row: setup changes the environment on top of the sandbox's, and the three paths are what
    // the three functions must then return.
    struct Case {
        const char* name;
        std::function<void(EnvGuard&)> setup;
        fs::path config;
        fs::path data;
        // Kept apart from config because xdg_config_home() follows looser rules: it hands back a
        // relative value as it stands and does not turn to the user database when HOME is missing.
        fs::path xdg_config;
    };
    // For example, with XDG_CONFIG_HOME set to "rel/config", config_dir() falls back to
    // .config/corvanta below HOME, while xdg_config_home() still answers "rel/config".
    const Case cases[] = {
        {"absolute XDG folders", [](EnvGuard&) {}, cfg / "corvanta", data / "corvanta", cfg},
        {"relative XDG folders are ignored but returned unchanged",
         [](EnvGuard& e) {
             e.set("XDG_CONFIG_HOME", "rel/config");
             e.set("XDG_DATA_HOME", "rel/data");
         },
         home / ".config/corvanta", home / ".local/share/corvanta", "rel/config"},
        {"empty XDG folders fall back",
         [](EnvGuard& e) {
             // An empty value counts as unset for all three functions, unlike the relative value
             // above, which xdg_config_home() keeps.
             e.set("XDG_CONFIG_HOME", "");
             e.set("XDG_DATA_HOME", "");
         },
         home / ".config/corvanta", home / ".local/share/corvanta", home / ".config"},
        {"unset XDG folders fall back",
         [](EnvGuard& e) {
             e.unset("XDG_CONFIG_HOME");
             e.unset("XDG_DATA_HOME");
         },
         home / ".config/corvanta", home / ".local/share/corvanta", home / ".config"},
        {"empty HOME uses the user database",
         [](EnvGuard& e) {
             // The XDG variables must go as well: while they hold absolute paths, HOME has no
             // influence on the result, as the last row shows.
             e.unset("XDG_CONFIG_HOME");
             e.unset("XDG_DATA_HOME");
             // An empty HOME sends config_dir() and data_dir() to the user database, but leaves
             // xdg_config_home() with the bare relative ".config".
             e.set("HOME", "");
         },
         db_home / ".config/corvanta", db_home / ".local/share/corvanta", ".config"},
        {"unset HOME uses the user database",
         [](EnvGuard& e) {
             e.unset("XDG_CONFIG_HOME");
             e.unset("XDG_DATA_HOME");
             e.unset("HOME");
         },
         db_home / ".config/corvanta", db_home / ".local/share/corvanta", ".config"},
        {"absolute XDG wins without HOME",
         [&](EnvGuard& e) { e.unset("HOME"); }, cfg / "corvanta", data / "corvanta", cfg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop so that its changes are undone before the next row. The last row
        // depends on this: it expects the sandbox's absolute XDG folders after earlier rows
        // removed them.
        EnvGuard env;
        c.setup(env);
        EXPECT_EQ(config_dir(), c.config);
        EXPECT_EQ(data_dir(), c.data);
        EXPECT_EQ(xdg_config_home(), c.xdg_config);
    }
}

// These functions only put paths together. The check at the end that the data folder does not
// exist proves that asking for a path has no effect on the disk.
TEST_F(PathsTest, ProfileAndLegacyPaths) {
    const fs::path data = sandbox().data_home() / "corvanta";
    const fs::path cfg = sandbox().config_home() / "corvanta";
    EXPECT_EQ(runtime_profile_config_dir(7), data / "profiles" / "7");
    EXPECT_EQ(profile_staging_dir(7), data / "profiles" / "7" / "staging");
    // The id becomes its plain decimal text, with no range check: -3 gives a folder named "-3".
    EXPECT_EQ(runtime_profile_config_dir(-3), data / "profiles" / "-3");
    // The largest signed 64-bit value shows that the id is not narrowed on the way; in 32 bits it
    // would become another number and so another folder.
    EXPECT_EQ(runtime_profile_config_dir(9223372036854775807LL), data / "profiles" / "9223372036854775807");
    // Both legacy files lie below the program's own config folder, not directly below
    // XDG_CONFIG_HOME.
    EXPECT_EQ(legacy_systemd_unit_path(), cfg / "systemd" / "user" / "corvanta-daemon.service");
    EXPECT_EQ(legacy_autostart_desktop_path(), cfg / "autostart" / "ch.quillfern.corvanta.desktop");
    EXPECT_FALSE(fs::exists(data));  // nothing is created
}

TEST_F(PathsTest, EnsureDataDirsCreatesBothPrivate) {
    // Fixes what default permissions mean here: 0777 without the bits of 022 is 0755, whatever
    // umask the test run was started with.
    UmaskGuard umask_guard(022);
    // Two missing levels, so that the call has to create parents as well as the last folder.
    const fs::path data = sandbox().data_home() / "deep" / "er";
    const fs::path cfg = sandbox().config_home() / "nested";
    sandbox().env().set("XDG_DATA_HOME", data.string());
    sandbox().env().set("XDG_CONFIG_HOME", cfg.string());

    ASSERT_TRUE(ensure_data_dirs());
    EXPECT_TRUE(fs::is_directory(data / "corvanta"));
    EXPECT_TRUE(fs::is_directory(cfg / "corvanta"));
    // The narrow mode belongs to the program's own folder alone; 0700 on the parents would change
    // folders that other programs share.
    EXPECT_EQ(mode_of(data / "corvanta"), 0700u);
    EXPECT_EQ(mode_of(data), 0755u);  // parents keep default permissions
    EXPECT_EQ(mode_of(cfg / "corvanta"), 0700u);
    EXPECT_EQ(mode_of(cfg), 0755u);  // parents keep default permissions

    // Running again is fine; a config folder someone widened is narrowed again.
    ASSERT_EQ(::chmod((cfg / "corvanta").c_str(), 0755), 0);
    ASSERT_TRUE(ensure_data_dirs());
    EXPECT_EQ(mode_of(cfg / "corvanta"), 0700u);

    // On a folder that already exists the call succeeds again and returns its path.
    auto again = ensure_config_dir();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, cfg / "corvanta");
}

TEST_F(PathsTest, EnsureConfigDirLeavesTheTargetOfALinkAlone) {
    // A config folder linked to a folder shared with others: narrowing it would change the
    // shared folder for everyone.
    const fs::path shared = sandbox().root() / "shared";
    fs::create_directories(shared);
    // Set with chmod because the mode given by create_directories depends on the umask, and the
    // test needs to know the exact starting value.
    ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
    // The link needs its parent folder to exist; this does nothing when it is already there.
    fs::create_directories(sandbox().config_home());
    fs::create_symlink(shared, sandbox().config_home() / "corvanta");

    auto dir = ensure_config_dir();
    ASSERT_TRUE(dir) << dir.error().display();
    // The answer is the path of the link itself, not the folder it leads to.
    EXPECT_EQ(*dir, sandbox().config_home() / "corvanta");
    EXPECT_EQ(mode_of(shared), 0775u);
    // The same rule must hold when the config folder is reached through the call that prepares
    // both folders.
    ASSERT_TRUE(ensure_data_dirs());
    EXPECT_EQ(mode_of(shared), 0775u);
    // The link must not have been replaced by a real folder, which would also have left the shared
    // mode unchanged.
    EXPECT_TRUE(fs::is_symlink(sandbox().config_home() / "corvanta"));
}

TEST_F(PathsTest, EnsureConfigDirIsPrivateEvenUnderANarrowUmask) {
    // Under this umask a folder created with 0700 comes out as 0500, without write permission for
    // its owner. The expected 0700 can therefore only come from setting the mode after creation.
    UmaskGuard umask_guard(0277);
    auto dir = ensure_config_dir();
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST_F(PathsTest, EnsureDataDirsStopsAtTheFirstFailure) {
    // A regular file standing where a parent folder is needed: creating anything below it fails
    // with ENOTDIR.
    const fs::path blocker = sandbox().write_file(sandbox().root() / "a-file", "x");

    struct Case {
        const char* name;
        fs::path data_home;
        fs::path config_home;
        int err;
        // The two flags tell which folders exist after the failure, and so how far the call got.
        bool data_created;
        bool config_created;
    };
    // The data folder comes first. When it fails, the config folder is not attempted (false,
    // false), even though it could have been created; when the config folder fails, the data
    // folder stays behind (true, false).
    const Case cases[] = {
        {"data home under a file", blocker / "data", sandbox().config_home(), ENOTDIR, false, false},
        {"config home under a file", sandbox().data_home(), blocker / "config", ENOTDIR, true, false},
        {"config folder is a file", sandbox().data_home(), sandbox().root() / "cfg", EEXIST, true, false},
    };
    // Puts a regular file at the exact place of the config folder for the last row, so creation
    // meets EEXIST and the call must not take that for an existing folder.
    sandbox().write_file(sandbox().root() / "cfg" / "corvanta", "not a folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env;
        env.set("XDG_DATA_HOME", c.data_home.string());
        env.set("XDG_CONFIG_HOME", c.config_home.string());
        auto r = ensure_data_dirs();
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<CoreError::Io>());
        EXPECT_EQ(r.error().get<CoreError::Io>()->failure.os_error, c.err);
        // For a path below a regular file is_directory answers false and does not throw, so the
        // blocked rows can be checked in the same way.
        EXPECT_EQ(fs::is_directory(c.data_home / "corvanta"), c.data_created);
        EXPECT_EQ(fs::is_directory(c.config_home / "corvanta"), c.config_created);
        // Rows two and three leave the data folder behind; without this a later row could find a
        // folder it did not create. Removing one that is not there is no error.
        fs::remove_all(sandbox().data_home() / "corvanta");
    }
}

// ------------------------------------------------------------------------------------------------
// Files and programs

TEST_F(PathsTest, IsFile) {
    const fs::path dir = sandbox().tmp();
    const fs::path file = sandbox().write_file(dir / "file", "x");
    // Links are followed, so the answer depends on what the link leads to: a file counts, a folder
    // or nothing does not.
    fs::create_symlink(file, dir / "link-to-file");
    fs::create_symlink(dir, dir / "link-to-dir");
    fs::create_symlink(dir / "missing", dir / "dangling");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);  // no exec bit needed

    EXPECT_TRUE(is_file(file));
    EXPECT_TRUE(is_file(dir / "link-to-file"));
    EXPECT_FALSE(is_file(dir));
    EXPECT_FALSE(is_file(dir / "link-to-dir"));
    EXPECT_FALSE(is_file(dir / "dangling"));
    EXPECT_FALSE(is_file(dir / "missing"));
    // Looking below a regular file fails with a system error rather than "not found"; that too
    // must come out as a plain false.
    EXPECT_FALSE(is_file(file / "below-a-file"));
    EXPECT_FALSE(is_file(""));
}

TEST_F(PathsTest, IsFlatpakRuntime) {
    EXPECT_FALSE(is_flatpak_runtime());
    // Only the presence of the variable matters, so an empty value already counts as running
    // inside Flatpak.
    sandbox().env().set("FLATPAK_ID", "");
    EXPECT_TRUE(is_flatpak_runtime());
    sandbox().env().set("FLATPAK_ID", "ch.quillfern.corvanta");
    EXPECT_TRUE(is_flatpak_runtime());
}

TEST_F(PathsTest, FindExecutableOrder) {
    const fs::path fixed1 = sandbox().root() / "fixed1";
    const fs::path fixed2 = sandbox().root() / "fixed2";
    const fs::path p1 = sandbox().root() / "p1";
    const fs::path p2 = sandbox().root() / "p2";
    const fs::path cwd = sandbox().root() / "cwd";
    for (const auto& d : {fixed1, fixed2, p1, p2, cwd}) fs::create_directories(d);
    make_exe(cwd, "tool");  // must never be found through an empty PATH entry
    const std::vector<fs::path> fixed = {fixed1, fixed2};
    // An empty PATH entry traditionally means the current folder. With a "tool" lying in that
    // folder, a lookup that followed the tradition would return it and fail the rows that expect
    // something else. The guard leaves the folder at the end of the test body, before the fixture
    // cleans up.
    CwdGuard in_cwd(cwd);

    struct Case {
        const char* name;
        std::vector<fs::path> files;          // where "tool" is a file
        // An optional, so that a variable that is not set can be told from one set to an empty
        // text.
        std::optional<std::string> path_var;  // nullopt: unset
        std::optional<fs::path> want;
        // Defaults to empty so that only the row about folders has to name it.
        std::vector<fs::path> folders = {};   // where "tool" is a folder
    };
    // The fixed folders are searched first, then PATH from left to right: with the tool in both, a
    // PATH of p2:p1 gives the one in p2. A PATH with one byte that is not UTF-8 is dropped as a
    // whole, so the good entry p1 after it is not searched either.
    const Case cases[] = {
        {"first fixed folder wins", {fixed1 / "tool", fixed2 / "tool", p1 / "tool"}, p1.string(), fixed1 / "tool"},
        {"second fixed folder before PATH", {fixed2 / "tool", p1 / "tool"}, p1.string(), fixed2 / "tool"},
        {"PATH in order", {p1 / "tool", p2 / "tool"}, p2.string() + ":" + p1.string(), p2 / "tool"},
        {"empty entries are skipped, not the current folder", {p1 / "tool"}, "::" + p1.string() + "::", p1 / "tool"},
        {"only empty entries find nothing", {}, ":::", std::nullopt},
        {"empty entries around a folder without the tool", {}, fmt::format(":{}:", p2.string()), std::nullopt},
        {"unset PATH contributes nothing", {p1 / "tool"}, std::nullopt, std::nullopt},
        {"PATH not valid UTF-8 contributes nothing", {p1 / "tool"}, "\xFF:" + p1.string(), std::nullopt},
        {"a folder of that name is no file",
         {p2 / "tool"},
         p1.string() + ":" + p2.string(),
         p2 / "tool",
         {fixed1 / "tool", p1 / "tool"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left. "tool" may be a folder by then, and remove_all takes
        // files, folders and missing paths alike.
        for (const auto& d : {fixed1, fixed2, p1, p2}) fs::remove_all(d / "tool");
        for (const auto& f : c.files) make_exe(f.parent_path(), f.filename().string());
        for (const auto& f : c.folders) fs::create_directories(f);
        EnvGuard env;
        if (c.path_var) {
            env.set("PATH", *c.path_var);
        } else {
            env.unset("PATH");
        }
        EXPECT_EQ(find_executable("tool", fixed), c.want);
    }
}

// The order under test is the bundled client when inside Flatpak, then the file named by the
// variable, then the fixed folders, and at the end the bare name. A place without a file passes
// the search on to the next one.
TEST_F(PathsTest, ResolvePbsClientRules) {
    const fs::path fixed = sandbox().root() / "usr-bin";
    const fs::path flatpak_client = sandbox().root() / "app" / "bin" / "corvanta-pbs-client";
    const fs::path env_client = sandbox().root() / "custom" / "pbs";
    // A legal file name on disk but not valid UTF-8. The file is really created, so only its
    // encoding can be the reason for ignoring it.
    const fs::path odd_name = sandbox().root() / "custom" / "\xFF";
    fs::create_directories(fixed);
    make_exe(flatpak_client.parent_path(), flatpak_client.filename().string());
    make_exe(env_client.parent_path(), env_client.filename().string());
    make_exe(odd_name.parent_path(), odd_name.filename().string());
    const fs::path fixed_client = make_exe(fixed, "proxmox-backup-client");
    // Keeps a client installed on the machine out of the search; otherwise the row that expects
    // the bare name could fail.
    sandbox().env().set("PATH", sandbox().bin().string());
    const fs::path missing_flatpak = sandbox().root() / "no-app" / "corvanta-pbs-client";

    struct Case {
        const char* name;
        std::optional<std::string> flatpak_id;
        std::optional<std::string> env_value;
        fs::path flatpak_file;
        bool fixed_present;
        fs::path want;
    };
    // With FLATPAK_ID set but empty, both the bundled client and the variable's file exist and the
    // bundled one wins. If the bundled file is missing, the same setup moves on to the variable.
    const Case cases[] = {
        {"outside Flatpak the bundled client is not used", std::nullopt, std::nullopt, flatpak_client, true,
         fixed_client},
        {"empty FLATPAK_ID counts as Flatpak", "", env_client.string(), flatpak_client, true, flatpak_client},
        {"Flatpak without the bundled file goes on", "id", env_client.string(), missing_flatpak, true, env_client},
        {"variable naming a file wins over the fixed folder", std::nullopt, env_client.string(), flatpak_client,
         true, env_client},
        {"variable naming a folder is ignored", std::nullopt, env_client.parent_path().string(), flatpak_client,
         true, fixed_client},
        {"variable naming a missing file is ignored", std::nullopt, (sandbox().root() / "nope").string(),
         flatpak_client, true, fixed_client},
        {"variable not valid UTF-8 is ignored", std::nullopt, odd_name.string(), flatpak_client, true, fixed_client},
        {"nothing found gives the bare name", std::nullopt, std::nullopt, flatpak_client, false,
         "proxmox-backup-client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env;
        if (c.flatpak_id) env.set("FLATPAK_ID", *c.flatpak_id);
        if (c.env_value) env.set("CORVANTA_PBS_CLIENT", *c.env_value);
        if (!c.fixed_present) fs::remove(fixed_client);
        // This form takes the bundled file and the fixed folders as arguments, so the rules can be
        // tried on sandbox paths instead of the system's.
        EXPECT_EQ(detail::resolve_pbs_client_binary_in(c.flatpak_file, {fixed}), c.want);
        // Puts back what this row removed, so that the row with no client at all can stand
        // anywhere in the table.
        if (!c.fixed_present) make_exe(fixed, "proxmox-backup-client");
    }

    // The real entry point with the variable set: rule 1 is skipped outside Flatpak, rule 2 applies.
    sandbox().env().set("CORVANTA_PBS_CLIENT", env_client.string());
    EXPECT_EQ(resolve_pbs_client_binary(), env_client);
}

// The service program beside the running program comes first (an installed tree whose folder is
// not on PATH), then the Flatpak one, the user's own, and PATH; each place only when it holds a file.
TEST_F(PathsTest, ResolveDaemonExecutableLooksBesideTheProgramFirst) {
    // The space in the folder name shows that the path is used whole and not split into words.
    const fs::path installed = sandbox().root() / "opt corvanta" / "bin";
    const fs::path own_program = make_exe(installed, "corvanta");
    const fs::path beside = installed / "corvanta-daemon";
    const fs::path flatpak = sandbox().root() / "app" / "bin" / "corvanta-daemon";
    const fs::path local = sandbox().home() / ".local" / "bin" / "corvanta-daemon";
    const fs::path on_path = sandbox().bin() / "corvanta-daemon";
    sandbox().env().set("PATH", sandbox().bin().string());

    struct Case {
        const char* name;
        std::vector<fs::path> present;
        bool flatpak_runtime;
        std::optional<fs::path> want;
    };
    // Each row takes away the place that won before. In the third row the Flatpak file still
    // exists but FLATPAK_ID is not set, which shows that the file alone does not qualify.
    const Case cases[] = {
        {"beside the program, before every other place", {beside, flatpak, local, on_path}, true, beside},
        {"inside Flatpak, the bundled one", {flatpak, local, on_path}, true, flatpak},
        {"the user's own", {flatpak, local, on_path}, false, local},
        {"on PATH", {on_path}, false, on_path},
        {"nowhere", {}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env;
        if (c.flatpak_runtime) env.set("FLATPAK_ID", "ch.quillfern.corvanta");
        // All four places are emptied first, so that exactly the files listed in the row exist.
        for (const auto& p : {beside, flatpak, local, on_path}) fs::remove(p);
        for (const auto& p : c.present) make_exe(p.parent_path(), p.filename().string());
        EXPECT_EQ(resolve_daemon_executable(flatpak, own_program), c.want);
    }
    // A folder named like the program is no program.
    for (const auto& p : {beside, flatpak, local, on_path}) fs::remove(p);
    // The other three places are empty now, so a lookup that accepted folders would return this
    // one instead of nothing.
    fs::create_directories(beside);
    EXPECT_EQ(resolve_daemon_executable(flatpak, own_program), std::nullopt);
    // The running program's own file is what the kernel names.
    EXPECT_EQ(running_program(), fs::read_symlink("/proc/self/exe"));
}

TEST_F(PathsTest, PbsClientPathIsResolvedOnce) {
    const fs::path a = make_exe(sandbox().root() / "a", "pbs");
    // Carries the name searched for on PATH, so both later settings, the variable and PATH, lead
    // to this same file.
    const fs::path b = make_exe(sandbox().root() / "b", "proxmox-backup-client");
    detail::reset_pbs_client_path_for_tests();
    sandbox().env().set("CORVANTA_PBS_CLIENT", a.string());
    EXPECT_EQ(pbs_client_path(), a);

    sandbox().env().set("CORVANTA_PBS_CLIENT", b.string());
    sandbox().env().set("PATH", b.parent_path().string());
    // Both settings have changed, yet the cached answer stays; the uncached resolver below reads
    // the environment again and sees the new file.
    EXPECT_EQ(pbs_client_path(), a);
    EXPECT_EQ(resolve_pbs_client_binary(), b);

    detail::reset_pbs_client_path_for_tests();
    EXPECT_EQ(pbs_client_path(), b);
}

TEST_F(PathsTest, ConcurrentFirstCallsShareOneValue) {
    const fs::path a = make_exe(sandbox().root() / "a", "pbs");
    // The environment is complete before the first thread starts, since changing it while other
    // threads read it is not allowed.
    sandbox().env().set("CORVANTA_PBS_CLIENT", a.string());
    detail::reset_pbs_client_path_for_tests();
    constexpr int kThreads = 8;
    // Sized in advance and written by index: each thread has an element of its own, so no lock is
    // needed, and the results are read after the joins.
    std::vector<fs::path> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&seen, i] { seen[static_cast<std::size_t>(i)] = pbs_client_path(); });
    for (auto& t : threads) t.join();
    for (const auto& p : seen) EXPECT_EQ(p, a);
}

// ------------------------------------------------------------------------------------------------
// The command-line companion

TEST_F(PathsTest, ResolveCliBinary) {
    const fs::path custom = make_exe(sandbox().root() / "custom", "my-cli");
    sandbox().env().set("PATH", sandbox().bin().string());
    // The machine may have the companion installed in a fixed folder. The bare name can be
    // expected only where the search finds nothing.
    if (!find_executable("corvanta-cli")) {
        EXPECT_EQ(resolve_cli_binary(), "corvanta-cli");
    }

    const fs::path on_path = make_exe(sandbox().bin(), "corvanta-cli");
    // A copy in these system folders would be found before PATH, so the sandbox's file is expected
    // only when neither exists.
    if (!is_file("/usr/bin/corvanta-cli") && !is_file("/usr/local/bin/corvanta-cli")) {
        EXPECT_EQ(resolve_cli_binary(), on_path);
    }

    sandbox().env().set("CORVANTA_CLI", custom.parent_path().string());  // a folder: ignored
    // What is chosen instead depends on the machine, so the test states only that the folder
    // itself is not the answer.
    EXPECT_NE(resolve_cli_binary(), custom.parent_path());
    sandbox().env().set("CORVANTA_CLI", custom.string());
    EXPECT_EQ(resolve_cli_binary(), custom);
}

TEST_F(PathsTest, CliAvailableSync) {
    const std::string tool = (corvanta::testing::helpers_dir() / "child_tool").string();
    const fs::path args_file = sandbox().tmp() / "cli-args";
    struct Case {
        const char* name;
        std::string body;  // empty: a file that cannot be started
        bool want;
    };
    // The first script records the count and first value of its arguments, and writes to both
    // outputs to show that output does not affect the answer. The third uses exec so that the
    // signal ends the very process being waited for, not a child of the shell.
    const Case cases[] = {
        {"exit 0", "echo \"$#:$1\" > '" + args_file.string() + "'\necho out\necho err >&2\nexit 0\n", true},
        {"exit 1", "exit 1\n", false},
        {"killed by a signal", "exec '" + tool + "' raise 9\n", false},
        {"not executable", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path cli;
        // The variable names an existing file, so it is chosen, but it cannot be started: a failed
        // start must give false just like a failed run.
        if (c.body.empty()) {
            cli = sandbox().write_file(sandbox().tmp() / "plain-cli", "exit 0\n");
            ::chmod(cli.c_str(), 0644);
        } else {
            cli = sandbox().add_script("fake-cli", "#!/bin/sh\n" + c.body);
        }
        EnvGuard env;
        env.set("CORVANTA_CLI", cli.string());
        EXPECT_EQ(cli_available_sync(), c.want);
    }
    // Only the first script writes this file, so it still holds that run: one argument,
    // "--version".
    EXPECT_EQ(corvanta::testing::read_file(args_file), "1:--version\n");

    EnvGuard env;
    // With the variable back to its old state and no companion on this PATH, the bare name is what
    // gets started, and that fails.
    env.set("PATH", sandbox().tmp().string());
    if (!find_executable("corvanta-cli")) {
        EXPECT_FALSE(cli_available_sync());
    }
}

TEST_F(PathsTest, CliAvailableFallsBackToTheHostInsideFlatpak) {
    const fs::path args_file = sandbox().tmp() / "spawn-args";
    const fs::path failing_cli = sandbox().add_script("failing-cli", "#!/bin/sh\nexit 1\n");
    const fs::path working_cli = sandbox().add_script("working-cli", "#!/bin/sh\nexit 0\n");
    auto fake_spawn = [&](int code) {
        sandbox().add_script("flatpak-spawn", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                                  args_file.string() + "'\nexit " + std::to_string(code) + "\n");
    };

    struct Case {
        const char* name;
        bool flatpak;
        fs::path cli;
        int spawn_exit;
        bool want;
        std::string spawn_args;  // empty: flatpak-spawn must not run
    };
    // The host is asked only inside Flatpak and only after the local companion failed. In the
    // second row it was asked and said no, so the recording is there although the answer is false.
    const Case cases[] = {
        {"host has the companion", true, failing_cli, 0, true, "--host\ncorvanta-cli\n--version\n"},
        {"host lacks it", true, failing_cli, 1, false, "--host\ncorvanta-cli\n--version\n"},
        {"outside Flatpak no host fallback", false, failing_cli, 0, false, ""},
        {"local companion is enough", true, working_cli, 0, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A recording left from the row before would look like a call in this one. The rows that
        // expect no call compare a missing file with an empty text.
        fs::remove(args_file);
        fake_spawn(c.spawn_exit);
        EnvGuard env;
        if (c.flatpak) env.set("FLATPAK_ID", "ch.quillfern.corvanta");
        env.set("CORVANTA_CLI", c.cli.string());
        EXPECT_EQ(cli_available(), c.want);
        EXPECT_EQ(corvanta::testing::read_file(args_file), c.spawn_args);
    }

    // No flatpak-spawn to start at all.
    fs::remove(sandbox().bin() / "flatpak-spawn");
    // Now the local companion fails and the fallback cannot even be started; this must end in
    // false and not in an error.
    EnvGuard env;
    env.set("FLATPAK_ID", "x");
    env.set("CORVANTA_CLI", failing_cli.string());
    env.set("PATH", sandbox().bin().string());
    EXPECT_FALSE(cli_available());
}

}  // namespace
}  // namespace corvanta::paths
