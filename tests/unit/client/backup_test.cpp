// The pure parts of a backup run: archive names and the parsers of the client's progress output.
#include "core/client/pbs/backup.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::pbs {
namespace {

TEST(PbsBackupRate, TheClientsRefusalOfTheLimit) {
    struct Case {
        const char* stderr_text;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"Error: parameter verification failed - 'rate': value must have a minimum value of 100000 (got 51200)\n",
         "Error: parameter verification failed - 'rate': value must have a minimum value of 100000 (got 51200)"},
        {"Starting backup\r\n  Error: parameter verification failed - 'rate': invalid digit found in string  \n",
         "Error: parameter verification failed - 'rate': invalid digit found in string"},
        // A client without the option at all.
        {"Error: parameter verification failed - 'rate': schema does not allow additional properties.\n\nUsage: x\n",
         "Error: parameter verification failed - 'rate': schema does not allow additional properties."},
        {"Error: parameter verification failed - 'backup-id': missing backup id\n", std::nullopt},
        {"Error: upload failed at rate 5 MiB/s\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rate_refusal(c.stderr_text), c.refusal) << c.stderr_text;
}

TEST(PbsArchives, NamesAndSpecs) {
    struct Case {
        std::string path;
        std::string backupspec;
    };
    // The digests are fixed: a name that changed between versions would make the client upload
    // the folder in full again.
    const std::vector<Case> cases = {
        {"/home/alice/Documents", "Documents.pxar:/home/alice/Documents"},
        {"/srv/my data", "my_data_9f04c42a.pxar:/srv/my data"},
        {"/", "path_29622bb2.pxar:/"},
        {"/home/alice/work-2024_B", "work-2024_B.pxar:/home/alice/work-2024_B"},
        {"/home/alice/\xC3\x9C"
         "berweisungen",
         "Uberweisungen_92d9c9de.pxar:/home/alice/\xC3\x9C"
         "berweisungen"},
        {"/home/alice/T\xC3\xA9l\xC3\xA9"
         "chargements",
         "Telechargements_f9e247b1.pxar:/home/alice/T\xC3\xA9l\xC3\xA9"
         "chargements"},
        {"/home/alice/.config", "config_93270db7.pxar:/home/alice/.config"},
        {"/home/alice/notes.txt", "notes_txt_3b143270.pxar:/home/alice/notes.txt"},
        {"/home/alice/Music/", "Music.pxar:/home/alice/Music/"},
        {"/home/alice/..", "path_2e9f15ac.pxar:/home/alice/.."},
        {"", "path_4fd0bfc1.pxar:"},
        {"relative", "relative.pxar:relative"},
        // The client would read an archive argument that starts with "-" as an option.
        {"/home/alice/-notes", "notes_d63ba0e7.pxar:/home/alice/-notes"},
        {"/home/alice/a-", "a-.pxar:/home/alice/a-"},
        {"/home/alice/a b-c", "a_b-c_532f9622.pxar:/home/alice/a b-c"},
        // Another script: nothing readable is left.
        {"/home/alice/\xE7\x85\xA7\xE7\x89\x87", "path_62f0a09d.pxar:/home/alice/\xE7\x85\xA7\xE7\x89\x87"},
    };
    // The form of an archive name every client generation takes.
    const std::regex client_form("^[A-Za-z0-9_][A-Za-z0-9_-]*\\.pxar$");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_to_backupspec(c.path), c.backupspec);
        EXPECT_TRUE(std::regex_match(backup_archive_name(c.path), client_form)) << backup_archive_name(c.path);
        EXPECT_TRUE(std::regex_match(colliding_archive_name(c.path), client_form)) << colliding_archive_name(c.path);
    }
    EXPECT_EQ(backup_archive_name("/srv/docs"), backup_archive_name("/home/user/docs"));
    // A long name is cut, its digest kept.
    const std::string long_name = colliding_archive_name("/x/." + std::string(100, 'a'));
    EXPECT_EQ(long_name.size(), 32 + 1 + 8 + 5) << long_name;
    EXPECT_TRUE(std::regex_match(long_name, client_form)) << long_name;
}

// The server writes an archive's index as "{archive}.tmp_didx" first, a file name of at most 255
// bytes: a plain folder name keeps its name only while that fits, a longer one gets a derived
// name as any other folder the client cannot carry.
TEST(PbsArchives, APlainNameTooLongForTheServerIsDerived) {
    for (const std::size_t length : {std::size_t{230}, std::size_t{232}, std::size_t{233}, std::size_t{241},
                                     std::size_t{242}, std::size_t{250}, std::size_t{255}}) {
        SCOPED_TRACE(length);
        const std::string path = "/home/alice/" + std::string(length, 'd');
        const std::string name = backup_archive_name(path);
        EXPECT_LE(name.size() + std::string_view(".tmp_didx").size(), 255u) << name;
        EXPECT_EQ(has_plain_archive_name(path), length <= 241);
        if (length <= 241) {
            EXPECT_EQ(name, std::string(length, 'd') + ".pxar");
        } else {
            EXPECT_EQ(name, std::string(32, 'd') + "_" + archive_path_digest(path) + ".pxar");
        }
        // Two folders of that name: the other is named by its digest, and fits too.
        const auto names = backup_archive_names({path, "/mnt/nas/" + std::string(length, 'd')});
        EXPECT_NE(names[0], names[1]);
        for (const auto& n : names) EXPECT_LE(n.size() + std::string_view(".tmp_didx").size(), 255u) << n;
    }
}

// Each folder keeps the archive name it had, whatever is added to, removed from or moved in the
// list around it: the client finds the previous archive of that name and its chunks, and an
// older snapshot's archive of a folder never moves to another folder.
TEST(PbsArchives, ANameStaysWithItsFolder) {
    const std::string docs = "/home/alice/Documents";
    const std::string downloads =
        "/home/alice/T\xC3\xA9l\xC3\xA9"
        "chargements";
    const std::string videos = "/home/alice/Vid\xC3\xA9os";
    const std::string hidden = "/home/alice/.ssh";
    const std::string blank = "/home/alice/my data";
    const std::string notes = "/home/alice/my.notes", mail = "/home/alice/old.mail";
    const std::string twin = "/mnt/nas/Documents";
    const std::string cfg1 = "/x/c80004/.cfg", cfg2 = "/x/c82308/.cfg";  // one digest
    using Paths = std::vector<std::string>;
    struct Case {
        const char* what;
        Paths before;
        Paths after;
    };
    const Case cases[] = {
        {"one folder", {docs}, {docs}},
        {"one folder added", {docs}, {docs, downloads}},
        {"accented, hidden and blank-named folders",
         {docs, downloads, videos, hidden, blank},
         {docs, downloads, videos, hidden, blank}},
        {"one removed", {docs, downloads, videos}, {docs, videos}},
        {"the first removed", {downloads, hidden, blank}, {hidden, blank}},
        {"the list re-ordered", {notes, mail}, {mail, notes}},
        {"re-ordered with plain names", {docs, hidden, videos}, {videos, docs, hidden}},
        {"one added in front", {videos, blank}, {hidden, videos, blank}},
        {"twins: one added after", {docs, hidden}, {docs, hidden, twin}},
        {"twins: others moved around them", {docs, twin, videos, hidden}, {hidden, docs, twin}},
        {"one digest for two folders, re-ordered", {cfg1, docs, cfg2}, {cfg2, cfg1, docs}},
        {"one digest for two folders, one removed and added again", {cfg1, cfg2}, {cfg2, hidden, cfg1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = backup_archive_names(c.before);
        const auto after = backup_archive_names(c.after);
        for (std::size_t i = 0; i < c.after.size(); ++i) {
            const auto was = std::find(c.before.begin(), c.before.end(), c.after[i]);
            if (was == c.before.end()) continue;
            EXPECT_EQ(after[i], before[static_cast<std::size_t>(was - c.before.begin())]) << c.after[i];
        }
        // No folder of the list after takes the name another folder had before.
        for (std::size_t i = 0; i < c.after.size(); ++i) {
            for (std::size_t j = 0; j < c.before.size(); ++j) {
                if (c.before[j] != c.after[i]) {
                    EXPECT_NE(after[i], before[j]) << c.after[i] << " / " << c.before[j];
                }
            }
        }
    }
    // Folders without a plain name are no longer named by their place.
    EXPECT_EQ(position_archive_index("path1.pxar"), 1u);
    EXPECT_EQ(position_archive_index("path12.pxar"), 12u);
    for (const char* other : {"path.pxar", "path1_0badcafe.pxar", "path01.pxar", "Documents.pxar", "pathx.pxar"}) {
        EXPECT_FALSE(position_archive_index(other)) << other;
    }
    for (const auto& path : {docs, downloads, videos, hidden, blank, notes, mail}) {
        EXPECT_FALSE(position_archive_index(backup_archive_name(path))) << path;
    }
}

TEST(PbsBackupCommand, FoldersWithTheSameNameGetNamesOfTheirOwn) {
    const std::string a = "/home/alice/Documents", b = "/mnt/nas/Documents", c = "/srv/Music";
    const std::string a_own = colliding_archive_name(a), b_own = colliding_archive_name(b);
    // Two hidden folders whose digests agree.
    const std::string cfg1 = "/x/c80004/.cfg", cfg2 = "/x/c82308/.cfg";
    ASSERT_EQ(colliding_archive_name(cfg1), "cfg_d4f750da.pxar");
    ASSERT_EQ(colliding_archive_name(cfg2), "cfg_d4f750da.pxar");
    EXPECT_EQ(a_own.rfind("Documents_", 0), 0u) << a_own;
    EXPECT_EQ(a_own.size(), std::string("Documents_12345678.pxar").size());
    EXPECT_NE(a_own, b_own);
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::vector<std::string> names;
    };
    const std::string b_stem = b_own.substr(0, b_own.size() - 5);
    const std::vector<Case> cases = {
        // Names that do not collide stay as they were, so older snapshots keep their names.
        {"no collision", {a, c}, {"Documents.pxar", "Music.pxar"}},
        // A folder of the same name added later: the first keeps its archive, so the client finds
        // its previous one (and its chunks) under the same name.
        {"one alone", {a}, {"Documents.pxar"}},
        {"twin added", {a, b}, {"Documents.pxar", b_own}},
        {"two alike", {a, b, c}, {"Documents.pxar", b_own, "Music.pxar"}},
        {"three alike", {a, b, "/srv/Documents"}, {"Documents.pxar", b_own, colliding_archive_name("/srv/Documents")}},
        // The first listed keeps the plain name; another's name does not depend on its place.
        {"reordered", {c, b, a}, {"Music.pxar", "Documents.pxar", a_own}},
        {"trailing slash", {a + "/", b}, {"Documents.pxar", b_own}},
        {"the same path twice", {a, a}, {"Documents.pxar", a_own}},
        // A fallback name that a folder of that name also has.
        {"fallback name", {"/x/path1", "/x/\xC3\x9C"}, {"path1.pxar", colliding_archive_name("/x/\xC3\x9C")}},
        // A folder whose own name is another's digest name keeps it; the other moves aside.
        {"a digest name taken", {a, b, "/z/" + b_stem}, {"Documents.pxar", b_stem + "_1.pxar", b_own}},
        {"a digest name taken, the list re-ordered", {"/z/" + b_stem, b, a}, {b_own, "Documents.pxar", a_own}},
        // Two folders of one stem and one digest: the first by its path keeps the name, wherever
        // either stands in the list.
        {"one digest for two folders", {cfg1, cfg2}, {"cfg_d4f750da.pxar", "cfg_d4f750da_1.pxar"}},
        {"one digest for two folders, re-ordered", {cfg2, cfg1}, {"cfg_d4f750da_1.pxar", "cfg_d4f750da.pxar"}},
        {"one digest for two folders, others around",
         {c, cfg2, a, cfg1},
         {"Music.pxar", "cfg_d4f750da_1.pxar", "Documents.pxar", "cfg_d4f750da.pxar"}},
        {"one digest for two folders, one listed twice",
         {cfg2, cfg1, cfg2},
         {"cfg_d4f750da_1.pxar", "cfg_d4f750da.pxar", "cfg_d4f750da_2.pxar"}},
        {"one folder listed twice", {cfg2, cfg2}, {"cfg_d4f750da.pxar", "cfg_d4f750da_1.pxar"}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        const auto names = backup_archive_names(t.paths);
        EXPECT_EQ(names, t.names);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    }
}

TEST(PbsProgress, ProgressLines) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"ns/a: processed 1.2 GiB in 10s, uploaded 512 MiB", "processed 1.2 GiB in 10s, uploaded 512 MiB"},
        {"Starting backup: host/x/2024-05-01T10:00:00Z", std::nullopt},
        {"  Create new backup snapshot host/x/2024-05-01T10:00:00Z  ", "Create new backup snapshot host/x/2024-05-01T10:00:00Z"},
        {"Uploading backup catalog", "Uploading backup catalog"},
        {"a: b: creating backup", "creating backup"},
        // The per-archive summary of every client generation (the only figure older ones print).
        {"root.pxar: had to backup 10 MiB of 20 MiB (compressed 5 MiB) in 3.20s",
         "had to backup 10 MiB of 20 MiB (compressed 5 MiB) in 3.20s"},
        {"root: had to backup 1 TiB of 2 TiB (compressed 1 TiB) in 9.00 s (average 116.508 GiB/s)",
         "had to backup 1 TiB of 2 TiB (compressed 1 TiB) in 9.00 s (average 116.508 GiB/s)"},
        // Newer clients' running figure, without an archive prefix.
        {"processed 5.2 GiB in 1m 2s, uploaded 1.1 GiB", "processed 5.2 GiB in 1m 2s, uploaded 1.1 GiB"},
        {"root.pxar: average backup speed: 3.1 MiB/s", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(parse_pbs_progress_line(in), want) << in;
}

TEST(PbsProgress, BytesUploaded) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"Uploaded 1.5 GiB", 1610612736},
        {"uploaded 10 MB\nuploaded 2 KiB\n", 10485760},
        {"had uploaded 3 TB then uploaded 5 b", 5},
        {"uploaded x MB", 0},
        {"uploaded x MB then uploaded 5 b", 0},
        {"root.pxar: processed 6 B in 0s, uploaded 6 B", 6},
        {"uploaded 7 bytes\r\n", 7},
        {"uploaded -4 KiB", 0},
        {"uploaded +2 kb", 2048},
        {"uploaded 2", 0},
        {"nothing here 9 GiB", 0},
        {"", 0},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(parse_bytes_uploaded(in), want) << in;
}

// What the two client generations print for a backup of two archives, and the bytes they report.
TEST(PbsProgress, BytesUploadedOfEachClientGeneration) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    constexpr std::uint64_t kTiB = kMiB * 1024 * 1024;
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t want;
    };
    const std::vector<Case> cases = {
        {"3.x: one summary per archive, summed",
         "Starting backup: host/pc1/2024-05-01T10:00:00Z\n"
         "Upload directory '/home/a/Documents' to 'a@pbs!t@h:8007:s' as Documents.pxar.didx\n"
         "Documents.pxar: had to backup 1.5 MiB of 4 MiB (compressed 1 MiB) in 0.52s\n"
         "Documents.pxar: average backup speed: 2.885 MiB/s\n"
         "Documents.pxar: backup was done incrementally, reused 2.5 MiB (62.5%)\n"
         "Upload directory '/home/a/Music' to 'a@pbs!t@h:8007:s' as Music.pxar.didx\n"
         "Music.pxar: had to backup 512 KiB of 512 KiB (compressed 500 KiB) in 0.10s\n"
         "Music.pxar: average backup speed: 5 MiB/s\n"
         "Uploaded backup catalog (1.2 KiB)\n"
         "Duration: 0.71s\n",
         kMiB + kMiB / 2 + 512 * kKiB},
        {"4.x: running figures per archive, then the summaries, summed",
         "Upload directory '/home/a/Documents' to 'a@pbs!t@h:8007:s' as Documents.pxar.didx\n"
         "processed 1 GiB in 1m, uploaded 200 MiB\n"
         "processed 2 GiB in 2m, uploaded 400 MiB\n"
         "Documents: had to backup 450 MiB of 2.5 GiB (compressed 300 MiB) in 150.00 s (average 3 MiB/s)\n"
         "Upload directory '/home/a/Music' to 'a@pbs!t@h:8007:s' as Music.pxar.didx\n"
         "processed 100 MiB in 1m, uploaded 50 MiB\n"
         "Music: had to backup 60 MiB of 120 MiB (compressed 58 MiB) in 70.00 s (average 877.714 KiB/s)\n"
         "Uploaded backup catalog (1.2 KiB)\n",
         510 * kMiB},
        {"4.x cut short: the summaries so far and the running figure of the archive after them",
         "Documents: had to backup 450 MiB of 2.5 GiB (compressed 300 MiB) in 150.00 s (average 3 MiB/s)\n"
         "processed 100 MiB in 1m, uploaded 50 MiB\n"
         "processed 300 MiB in 2m, uploaded 70 MiB\n"
         "Error: connection reset\n",
         520 * kMiB},
        {"a TiB summary", "root: had to backup 1.5 TiB of 3 TiB (compressed 1 TiB) in 9000.00 s (average 174.763 MiB/s)\n",
         kTiB + kTiB / 2},
        {"a TiB running figure", "processed 3 TiB in 10h, uploaded 2 TiB\n", 2 * kTiB},
        {"a summary without a readable amount counts nothing", "root: had to backup x MiB of 2 MiB\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_bytes_uploaded(c.text), c.want) << c.name;
}

TEST(PbsProgress, SnapshotIdFromStderr) {
    struct Case {
        std::string text;
        std::string backup_id;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"Starting backup: host/myhost/2024-05-01T10:00:00Z\n", "myhost", "2024-05-01T10:00:00Z"},
        {"Starting backup: host/other/2024-05-01T10:00:00Z\n", "myhost", std::nullopt},
        {"myhost 2024-05-01T10:00:00Z\r\nmyhost [2024-05-02T11:00:00\n", "myhost", "2024-05-02T11:00:00Z"},
        {"host/myhost/2024-05-01T10:00:00ZZZ\n", " myhost ", "2024-05-01T10:00:00ZZZ"},
        {"myhost 20x4-05-01T10:00:00Z\n", "myhost", std::nullopt},
        {"myhost 2024-05-01T10:00:00Z\n", "  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_snapshot_id_from_stderr(c.text, c.backup_id), c.want) << c.text;
}

TEST(PbsProgress, CollectsLinesAndReportsProgress) {
    std::string collected;
    std::vector<std::string> seen;
    const ProgressCallback cb = [&](const std::string& p) { seen.push_back(p); };
    collect_backup_stderr_line(collected, "Client name: x", cb);
    collect_backup_stderr_line(collected, "a.pxar: processed 1 B in 0s, uploaded 1 B", cb);
    collect_backup_stderr_line(collected, "", nullptr);
    EXPECT_EQ(collected, "Client name: x\na.pxar: processed 1 B in 0s, uploaded 1 B\n\n");
    EXPECT_EQ(seen, std::vector<std::string>{"processed 1 B in 0s, uploaded 1 B"});
}

// The stored reason of a failed run is never empty, and never a line every run prints.
TEST(PbsFailureReason, AlwaysAReasonTheUserCanActOn) {
    struct Case {
        const char* name;
        BackupResult result;
        const char* reason;
    };
    const Case cases[] = {
        {"the last Error: line", {255, "Starting backup: host/a\nError: old\nError: disk full\n", 0}, "disk full"},
        {"the group lock",
         {255, "Starting backup: host/a\nError: unable to acquire backup group lock\n", 0},
         "Another backup is already running for this backup target."},
        {"a short text", {1, "disk full\n", 0}, "disk full"},
        {"the last line that is not routine",
         {101, "Client name: a\nthread 'main' panicked\nprocessed 1 MiB in 2s, uploaded 1 MiB\n", 0},
         "thread 'main' panicked"},
        {"a single progress line",
         {1, "processed 1 MiB in 2s, uploaded 1 MiB\n", 0},
         "The backup client ended with exit code 1"},
        {"routine lines only",
         {3,
          "Starting backup: host/a\nUpload directory '/x' to 'r' as x.pxar.didx\nroot.pxar: average backup speed: 1 MiB/s\n",
          0},
         "The backup client ended with exit code 3"},
        {"nothing", {2, "", 0}, "The backup client ended with exit code 2"},
        {"a signal",
         {-1, "Client name: a\n", 0, 9},
         "The backup client was ended by signal 9 (SIGKILL) before the backup was complete."},
        // Its last words only tell how far it came; the signal is why it ended.
        {"a signal after a line of its own",
         {-1, "Client name: a\nNo previous manifest available.\n", 0, 9},
         "The backup client was ended by signal 9 (SIGKILL) before the backup was complete."},
        {"a signal after an Error: line",
         {-1, "Error: disk full\n", 0, 15},
         "The backup client was ended by signal 15 (SIGTERM) before the backup was complete."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(backup_failure_reason(c.result), c.reason);
    }
}

}  // namespace
}  // namespace corvanta::pbs
