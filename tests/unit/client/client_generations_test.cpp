// The same client operations against the generations of the backup client that users run: 4.x
// (Debian 13), 3.x (Debian 12: 3.2.12 and later) and the early 3.2 releases (3.2.0 to 3.2.7), as
// the fake plays them. Where the generations differ in what
// they accept or print, the outcome for the user must not.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "core/client/restore/restore.hpp"
#include "tests/support/client_fixture.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using restore::PbsRestore;
using testing::FakePbs;
using testing::Sandbox;

// The snapshot time in text form; kMay1 is the same instant in Unix seconds. They have to change
// together, since the fixture adds the snapshot by number and the requests name it by text.
const std::string kSnap = "host/pc1/2024-05-01T10:00:00Z";
constexpr std::int64_t kMay1 = 1714557600;

// Each test body runs once per generation string. The fixture tells the fake which generation to
// play and offers one snapshot that all tests can browse and restore.
class ClientGenerationTest : public testing::ClientTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        // The base setup has to run first, because the lines after it already use the fake and the
        // sandbox.
        ClientTest::SetUp();
        fake().set_generation(generation());
        // Only the path is chosen here. Tests that need existing content in the target put it
        // there themselves.
        target_ = sandbox().tmp() / "target";
        // Every kind of entry the client lists: folders, files, a symbolic link, a hard link, block
        // and character devices, a FIFO and a socket.
        add_snapshot(kMay1, R"(["root.pxar"])", R"({"entries":{"root.pxar":[
            {"path":"etc","type":"d"},{"path":"etc/hosts","type":"f"},{"path":"etc/hosts.link","type":"h"},
            {"path":"etc/localtime","type":"l"},{"path":"dev","type":"d"},{"path":"dev/sda","type":"b"},
            {"path":"dev/null","type":"c"},{"path":"run","type":"d"},{"path":"run/fifo","type":"p"},
            {"path":"run/socket","type":"s"}]}})");
    }

    [[nodiscard]] static std::string generation() { return GetParam(); }
    // True for 3.2.7 as well as 3.x, so code that separates all three generations must ask
    // early_3_2() first.
    [[nodiscard]] bool older() const { return generation() != "4.x"; }
    // 3.2.0 to 3.2.7: no "--pattern", a "--rate" of whole bytes from 100000 on.
    [[nodiscard]] bool early_3_2() const { return generation() == "3.2.7"; }

    // The braces fill the request by position. Snapshot, archive and target are all strings, so
    // swapping two of them would compile and fail only at run time.
    restore::RestoreArchiveRequest request(bool overwrite, std::vector<std::string> patterns = {}) const {
        return {9, kSnap, "root.pxar", target_.string(), overwrite, std::move(patterns), std::nullopt, false};
    }

    std::vector<restore::CatalogEntry> children(const std::string& parent) {
        auto r = PbsRestore::list_catalog(make_profile(), {9, kSnap, "root.pxar", parent, std::nullopt, false});
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return a list. After a failure the caller gets an empty list and its own comparison
        // fails as well.
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? r->entries : std::vector<restore::CatalogEntry>{};
    }

    fs::path target_;
};

// GoogleTest accepts only letters, digits and underscores in these suffixes, so "3.2.7" becomes
// "v3_2_7". Any string other than the first two falls through to that last name; a further
// generation needs its own branch, or two tests would share a name and the suite would be refused.
INSTANTIATE_TEST_SUITE_P(Generations, ClientGenerationTest, ::testing::Values("4.x", "3.x", "3.2.7"),
                         [](const auto& info) {
                             const std::string g = info.param;
                             return g == "4.x"   ? std::string("v4")
                                    : g == "3.x" ? std::string("v3")
                                                 : std::string("v3_2_7");
                         });

// An entry holds its name, its path in the archive, whether it can be opened as a folder, and its
// archive. Links, devices, the FIFO and the socket are listed as plain non-folders and not
// dropped. Results are sorted: the snapshot lists etc before dev and sda before null, the expected
// lists do not.
TEST_P(ClientGenerationTest, BrowsingShowsEveryKindOfEntry) {
    using E = restore::CatalogEntry;
    EXPECT_EQ(children(""), (std::vector<E>{{"dev", "dev", true, "root.pxar"},
                                            {"etc", "etc", true, "root.pxar"},
                                            {"run", "run", true, "root.pxar"}}));
    EXPECT_EQ(children("etc"), (std::vector<E>{{"hosts", "etc/hosts", false, "root.pxar"},
                                               {"hosts.link", "etc/hosts.link", false, "root.pxar"},
                                               {"localtime", "etc/localtime", false, "root.pxar"}}));
    EXPECT_EQ(children("dev"), (std::vector<E>{{"null", "dev/null", false, "root.pxar"},
                                               {"sda", "dev/sda", false, "root.pxar"}}));
    EXPECT_EQ(children("run"), (std::vector<E>{{"fifo", "run/fifo", false, "root.pxar"},
                                               {"socket", "run/socket", false, "root.pxar"}}));
    // The dump came from the client's log, which is never silenced.
    const auto dumps = fake().calls_of("catalog dump");
    // Four listings but a single dump: the first call's catalog is reused for the other three
    // folders. The later checks index dumps[0], so the count is asserted first.
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(dumps[0].env.count("PBS_LOG"), 0u);
}

TEST_P(ClientGenerationTest, ANoOverwriteRestoreIntoFoldersThatAlreadyExist) {
    // The archive's folders are there already, its files are not: no conflict, and the client
    // must be allowed to write into the existing folders.
    fs::create_directories(target_ / "etc");
    fs::create_directories(target_ / "run");
    auto r = PbsRestore::restore_archive(make_profile(), request(false));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Success carries neither a message nor conflicts; the whole result is compared so that a
    // stray warning would also fail.
    EXPECT_EQ(*r, (restore::RestoreArchiveResult{true, std::nullopt, {}})) << r->message.value_or("");
    EXPECT_TRUE(fs::exists(target_ / "etc" / "hosts"));
    EXPECT_TRUE(fs::exists(target_ / "etc" / "hosts.link"));
    const auto restores = fake().calls_of("restore");
    ASSERT_EQ(restores.size(), 1u);
    // Permission to enter existing folders is a separate flag from permission to replace files.
    // The first is needed here, and the second must stay absent because the caller asked for no
    // overwrite.
    EXPECT_TRUE(restores[0].has_arg("--allow-existing-dirs=true"));
    EXPECT_FALSE(restores[0].has_arg("--overwrite=true"));
}

// A conflict is decided by the path being taken, not by the kind of entry: the archive has a hard
// link and a FIFO there, while the target holds two regular files.
TEST_P(ClientGenerationTest, AHardLinkInTheWayBlocksANoOverwriteRestore) {
    const fs::path existing = Sandbox::write_file(target_ / "etc" / "hosts.link", "mine");
    const fs::path fifo = Sandbox::write_file(target_ / "run" / "fifo", "");
    auto r = PbsRestore::restore_archive(make_profile(), request(false));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // A conflict is an ordinary result with ok set to false and the paths listed, not an error, so
    // has_value() is true above.
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->conflicts, (std::vector<std::string>{existing.string(), fifo.string()}));
    // The check happens before the client starts. Once a restore had begun, part of the archive
    // could already be in the target.
    EXPECT_TRUE(fake().calls_of("restore").empty());
    EXPECT_EQ(testing::read_file(existing), "mine");

    // Selecting its folder finds it too.
    auto selected = PbsRestore::find_restore_conflicts(make_profile(), request(false, {"etc/"}));
    ASSERT_TRUE(selected.has_value()) << selected.error().display();
    EXPECT_EQ(*selected, std::vector<std::string>{existing.string()});
}

TEST_P(ClientGenerationTest, RestoringASelection) {
    auto r = PbsRestore::restore_archive(make_profile(), request(false, {"etc/hosts"}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto restores = fake().calls_of("restore");
    ASSERT_EQ(restores.size(), 1u);
    // The selected path is anchored with a leading slash. This holds for all generations: the
    // early client is also called with the pattern, and its refusal is then turned into the
    // message expected below.
    EXPECT_TRUE(restores[0].has_arg("--pattern=/etc/hosts"));
    if (early_3_2()) {
        // No "--pattern" in this client: a clear answer instead of its schema text.
        EXPECT_FALSE(r->ok);
        EXPECT_EQ(r->message, std::string(restore::kSelectionUnsupported));
        EXPECT_FALSE(fs::exists(target_ / "etc" / "hosts"));
    } else {
        EXPECT_TRUE(r->ok) << r->message.value_or("");
        EXPECT_TRUE(fs::exists(target_ / "etc" / "hosts"));
        // The unselected folder must not appear, not even empty.
        EXPECT_FALSE(fs::exists(target_ / "run"));
    }
    // The whole archive restores on both.
    auto whole = PbsRestore::restore_archive(make_profile(), request(true));
    ASSERT_TRUE(whole.has_value()) << whole.error().display();
    EXPECT_TRUE(whole->ok) << whole->message.value_or("");
}

TEST_P(ClientGenerationTest, SelectionsRestoreExactlyWhatWasSelected) {
    if (early_3_2()) GTEST_SKIP() << "this client restores no selection (RestoringASelection)";
    // Names the client would read as more than themselves: a bare name matches every path ending
    // in it, "a" alone fails the client's pattern check, and "[1]" and "*" are glob characters.
    add_snapshot(kMay1 + 60, R"(["root.pxar","docs.pxar"])", R"({"entries":{
        "root.pxar":[{"path":"notes.txt","type":"f"},{"path":"sub","type":"d"},{"path":"sub/notes.txt","type":"f"},
                     {"path":"a","type":"f"},{"path":"sub/a","type":"f"},{"path":"r[1]*","type":"f"},
                     {"path":"r1x","type":"f"}],
        "docs.pxar":[{"path":"docs","type":"d"},{"path":"docs/inner.txt","type":"f"},{"path":"inner.txt","type":"f"}]}})");
    const std::string snap = "host/pc1/2024-05-01T10:01:00Z";
    struct Case {
        const char* archive;
        std::vector<std::string> selection;
        std::vector<std::string> restored;
    };
    // Each selection has a tempting wrong match: notes.txt and a also exist below sub, and
    // docs/inner.txt has a namesake at the top level. Read as a glob, r[1]* would match r1x and
    // miss the file that really has that name.
    const std::vector<Case> cases = {
        {"root.pxar", {"notes.txt"}, {"notes.txt"}},
        {"root.pxar", {"a"}, {"a"}},
        {"root.pxar", {"r[1]*"}, {"r[1]*"}},
        {"root.pxar", {"sub/"}, {"sub/a", "sub/notes.txt"}},
        {"docs.pxar", {"docs/inner.txt"}, {"docs/inner.txt"}},
    };
    // The files of both archives together, so that one list serves all cases and also exposes
    // files coming from the wrong archive.
    const std::vector<std::string> every = {"a",   "docs/inner.txt", "inner.txt", "notes.txt",
                                            "r1x", "r[1]*",          "sub/a",     "sub/notes.txt"};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection[0]);
        // A fresh target per case; files left by the previous case would blur what this one
        // restored.
        const fs::path target = sandbox().tmp() / ("sel" + std::to_string(n++));
        // What is there already and was not selected stays as it is, overwrite or not.
        for (const auto& f : every) Sandbox::write_file(target / f, "mine");
        // Removing the selected files means they can exist afterwards only if the restore created
        // them. The others keep "mine", and since the request allows overwriting, only exact
        // patterns protect them.
        for (const auto& f : c.restored) fs::remove(target / f);
        restore::RestoreArchiveRequest req{9, snap, c.archive, target.string(), true, c.selection, std::nullopt, false};
        auto r = PbsRestore::restore_archive(make_profile(), req);
        ASSERT_TRUE(r.has_value()) << r.error().display();
        EXPECT_TRUE(r->ok) << r->message.value_or("");
        for (const auto& f : every) {
            const bool selected = std::find(c.restored.begin(), c.restored.end(), f) != c.restored.end();
            ASSERT_TRUE(fs::exists(target / f)) << f;
            // The fake restores files with empty content, so "" marks a restored file and "mine"
            // an untouched one.
            EXPECT_EQ(testing::read_file(target / f), selected ? "" : "mine") << f;
        }
        // Without overwrite the conflict check follows the same rule: the unselected files in
        // the way are no conflict, the selected ones are.
        req.overwrite = false;
        auto conflicts = PbsRestore::find_restore_conflicts(make_profile(), req);
        ASSERT_TRUE(conflicts.has_value()) << conflicts.error().display();
        std::vector<std::string> want;
        for (const auto& f : c.restored) want.push_back((target / f).string());
        // Order matters here: for "sub/" the conflicts come back as sub/a, sub/notes.txt, although
        // the snapshot lists them the other way round.
        EXPECT_EQ(*conflicts, want);
    }
}

TEST_P(ClientGenerationTest, ABackupWithABandwidthLimitReportsItsBytes) {
    // Sizes that both generations print exactly: 1.5 KiB and 2 KiB in two archives.
    const fs::path docs = sandbox().home() / "Documents";
    const fs::path music = sandbox().home() / "Music";
    Sandbox::write_file(docs / "a.txt", std::string(1024, 'a'));
    Sandbox::write_file(docs / "sub" / "b.txt", std::string(512, 'b'));
    Sandbox::write_file(music / "c.ogg", std::string(2048, 'c'));
    auto p = make_profile();
    p.paths = {docs.string(), music.string()};
    // The limit is set in KiB/s but passed on in whole bytes: 5000 * 1024 = 5120000. The plain
    // number without a unit is the form that all three generations take.
    p.conditions.bandwidth_limit_kib_s = 5000;
    std::vector<std::string> progress;
    auto r = pbs::run_backup_inner(p, [&](const std::string& t) { progress.push_back(t); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
    // The total is added up over both archives: 1024 + 512 bytes of Documents and 2048 of Music
    // make 3584. Reading only the last summary would give 2048.
    EXPECT_EQ(r->bytes_uploaded, 1536u + 2048u) << r->stderr_text;
    const auto backups = fake().calls_of("backup");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].has_arg("--rate=5120000"));
    // Progress comes from whatever the generation prints per archive.
    std::vector<std::string> summaries;
    for (const auto& t : progress) {
        // Cuts the duration and whatever follows it, which differ from run to run, and keeps the
        // sizes. Without " in " the whole line would be kept.
        if (t.starts_with("had to backup")) summaries.push_back(t.substr(0, t.find(" in ")));
    }
    EXPECT_EQ(summaries, (std::vector<std::string>{"had to backup 1.500 KiB of 1.500 KiB (compressed 1.500 KiB)",
                                                   "had to backup 2.000 KiB of 2.000 KiB (compressed 2.000 KiB)"}));
    const bool running_figures =
        std::any_of(progress.begin(), progress.end(), [](const std::string& t) { return t.starts_with("processed "); });
    // Running "processed" lines are expected from 4.x only. The older generations have to manage
    // with the summaries checked above.
    EXPECT_EQ(running_figures, !older()) << ::testing::PrintToString(progress);
}

// A refused limit must not cost the user the backup. Where the client rejects the rate, the backup
// is run once more without it, and the result says that the limit was not applied.
TEST_P(ClientGenerationTest, ASmallBandwidthLimitNeverFailsABackup) {
    // 50 KiB/s is 51200 bytes per second: less than early 3.2 clients take (and they apply none).
    const fs::path docs = sandbox().home() / "Documents";
    Sandbox::write_file(docs / "a.txt", std::string(1024, 'a'));
    auto p = make_profile();
    p.paths = {docs.string()};
    p.conditions.bandwidth_limit_kib_s = 50;
    auto r = pbs::run_backup_inner(p, [](const std::string&) {});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
    EXPECT_EQ(r->bytes_uploaded, 1024u) << r->stderr_text;
    // The text of the refused first attempt must not remain in the result, or a successful backup
    // would seem to carry an error.
    EXPECT_EQ(r->stderr_text.find("'rate'"), std::string::npos) << r->stderr_text;
    const auto backups = fake().calls_of("backup");
    // Asserted because front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(backups.empty());
    EXPECT_TRUE(backups.front().has_arg("--rate=51200"));
    // The refused attempt must leave no snapshot behind, so two calls of the early client still
    // add just one.
    EXPECT_EQ(fake().snapshots("store1").size(), 2u);  // the one of SetUp and this backup
    if (!early_3_2()) {
        EXPECT_EQ(backups.size(), 1u);
        EXPECT_EQ(r->rate_not_applied, std::nullopt);
        return;
    }
    ASSERT_EQ(backups.size(), 2u);
    // Compares the beginning only, so it catches "--rate=" with any value and a bare "--rate"
    // alike.
    for (const auto& a : backups[1].args) EXPECT_FALSE(a.starts_with("--rate")) << a;
    // The user reads the limit in the unit they entered, 50 KiB/s, followed by the client's own
    // reason, which speaks of 51200 bytes.
    EXPECT_EQ(r->rate_not_applied,
              std::string("bandwidth limit of 50 KiB/s not applied: the installed backup client refused it (Error: "
                          "parameter verification failed - 'rate': value must have a minimum value of 100000 (got "
                          "51200))"));
}

// Checks the fake itself, because the bandwidth tests above prove something only if it refuses
// what its generation refuses.
TEST_P(ClientGenerationTest, TheFakeTakesTheRateFormsOfItsGeneration) {
    const fs::path src = Sandbox::write_file(sandbox().home() / "d" / "x", "x").parent_path();
    struct Case {
        const char* rate;
        bool v4;
        bool v3;
        bool v3_2_7;
    };
    // Newer clients take a number with a unit directly behind it, but neither a blank between them
    // nor "/s". The early client takes bare byte counts from 100000, so 100000 itself passes and
    // 51200 does not.
    const std::vector<Case> cases = {
        {"5120000", true, true, true},  {"5000KiB", true, true, false}, {"5000KiB/s", false, false, false},
        {"5 MiB", false, false, false}, {"51200", true, true, false},   {"100000", true, true, true},
    };
    for (const auto& c : cases) {
        // Calls the fake directly, without the application's retry, so a refused rate shows up as
        // a failed run.
        process::Command cmd(FakePbs::client_path().string(),
                             {"backup", "d.pxar:" + src.string(), kRepositoryArg, "--backup-id=pc1",
                              std::string("--rate=") + c.rate});
        cmd.set_env("PBS_PASSWORD", kSecret);
        auto out = process::run(cmd);
        // A client that exits with a failure still gives a value here; only success() below tells
        // whether the rate was accepted.
        ASSERT_TRUE(out.has_value());
        // early_3_2() has to be asked first: older() is true for 3.2.7 too and would pick the 3.x
        // column.
        const bool want = early_3_2() ? c.v3_2_7 : older() ? c.v3 : c.v4;
        EXPECT_EQ(out->success(), want) << c.rate << ": " << out->stderr_text;
    }
}

}  // namespace
}  // namespace corvanta
