// The Restore page's rules on plain data: snapshot row texts and names, size texts, the encryption
// mark and the key a snapshot's requests carry, the pane's first split and the one-line summary
// of a client error.
#include "gui/restore/page_model.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/pbs/backup.hpp"
#include "gui/state/activity_log_model.hpp"

namespace corvanta::restore {
namespace {

// Sets just the fields the key lookups here depend on. A key without a fingerprint is a valid
// case: it can't be matched to a snapshot.
encryption::EncryptionKey page_key(std::int64_t id, const std::string& name, std::optional<std::string> fingerprint) {
    encryption::EncryptionKey k;
    k.id = id;
    k.name = name;
    k.fingerprint = std::move(fingerprint);
    return k;
}

// The archive list stays empty; a test that depends on what the snapshot holds fills it in
// afterwards. The encrypted flag and the fingerprint are set separately, so a plain snapshot can
// carry a fingerprint and an encrypted one can lack it.
PbsSnapshotInfo page_snapshot(const std::string& path, bool encrypted, std::optional<std::string> fingerprint) {
    PbsSnapshotInfo s;
    s.path = path;
    s.encrypted = encrypted;
    s.fingerprint = std::move(fingerprint);
    return s;
}

// The title is what follows the last slash, or the whole path if there is none. Row names put
// "snap|" before the full path, and reading one back gives nullopt for another prefix such as
// "arc|", so an archive row can't be taken for a snapshot.
TEST(RestorePage, SnapshotRowTitleAndName) {
    EXPECT_EQ(snapshot_title("host/pc/2024-05-01T10:00:00Z"), "2024-05-01T10:00:00Z");
    EXPECT_EQ(snapshot_title("lonely"), "lonely");
    EXPECT_EQ(snapshot_row_name("host/pc/2024-05-01T10:00:00Z"), "snap|host/pc/2024-05-01T10:00:00Z");
    EXPECT_EQ(snapshot_path_from_name("snap|host/pc/x"), "host/pc/x");
    EXPECT_EQ(snapshot_path_from_name("arc|x.pxar"), std::nullopt);
    EXPECT_EQ(snapshot_path_from_name(""), std::nullopt);
}

TEST(RestorePage, SnapshotSizeTexts) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // The unit is chosen from the byte count before rounding: 1048575 is one byte short of a MiB,
    // so it stays in KiB and rounds up to "1024.0 KiB". KiB shows one decimal, MiB and GiB two,
    // and plain bytes none.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.00 MiB"},
        {1073741824, "1.00 GiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(activity_log::format_size(c.bytes), c.text);
    }
}

TEST(RestorePage, EncryptionMarkAndTooltip) {
    // "AB:CD:01" and "ab:cd:01" are one fingerprint once case and colons are ignored, and the key
    // without a fingerprint is left out. Four keys therefore give two map entries, one for
    // "abcd01" and one for "ff".
    const std::vector<encryption::EncryptionKey> keys = {page_key(1, "Laptop", "AB:CD:01"),
                                                         page_key(2, "None", std::nullopt),
                                                         page_key(3, "Later", "ab:cd:01"), page_key(4, "Other", "ff")};
    const auto names = encryption_fingerprint_name_map(keys);
    EXPECT_EQ(names.size(), 2u);
    struct Case {
        PbsSnapshotInfo snap;
        std::optional<std::string> name;
        const char* tooltip;
    };
    // Row "a" has a fingerprint that matches a stored key, yet gets no key name because the
    // snapshot isn't encrypted. Rows "c" and "d" keep two cases apart: no fingerprint to look up,
    // and a fingerprint that no stored key has.
    const Case cases[] = {
        {page_snapshot("a", false, "abcd01"), std::nullopt, "Not encrypted"},
        {page_snapshot("b", true, "abcd01"), "Later", "Encrypted with key «Later»"},  // the later key of a fingerprint
        {page_snapshot("c", true, std::nullopt), std::nullopt, "Encrypted backup"},
        {page_snapshot("d", true, "12:34"), std::nullopt, "Encrypted — key not stored in Corvanta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snap.path);
        const EncryptionMark mark = snapshot_encryption(c.snap, names);
        EXPECT_EQ(mark.encrypted, c.snap.encrypted);
        EXPECT_EQ(mark.key_name, c.name);
        EXPECT_EQ(encryption_tooltip(c.snap, mark), c.tooltip);
    }
}

// The key id comes from the key list; the fingerprint the requests carry comes from the snapshot
// alone, so it is there before the key list (and for a key it does not hold).
TEST(RestorePage, KeyForTheSelectedSnapshotIsTheFirstMatchingKey) {
    PageState s;
    // Both keys have the same fingerprint, and the first one, id 1, is expected. This is the
    // reverse of the name map in the tooltip test, where the later key wins, so the two lookups
    // can't be swapped for each other.
    s.encryption_keys = {page_key(1, "Laptop", "AB:CD:01"), page_key(3, "Later", "abcd01")};
    // The mixed case of "AB:cd:01" must survive into the request unchanged, although matching
    // ignores it. "ab cd 01" shows that the two results are independent: it still matches key 1
    // with its blanks ignored, but isn't sent as a fingerprint.
    s.snapshots = {page_snapshot("p/enc", true, "AB:cd:01"), page_snapshot("p/plain", false, "abcd01"),
                   page_snapshot("p/nofp", true, std::nullopt), page_snapshot("p/unknown", true, "99"),
                   page_snapshot("p/odd", true, "ab cd 01")};
    struct Case {
        std::optional<std::string> selected;
        std::optional<std::int64_t> id;
        std::optional<std::string> fingerprint;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"p/missing", std::nullopt, std::nullopt},
        {"p/enc", 1, "AB:cd:01"},
        {"p/plain", std::nullopt, std::nullopt},
        {"p/nofp", std::nullopt, std::nullopt},
        {"p/unknown", std::nullopt, "99"},
        // Not of the form the service takes: left out of the requests rather than refused there.
        {"p/odd", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected.value_or("none"));
        // One state serves all rows; the selection is the only thing that changes, so neither
        // function may depend on an earlier call.
        s.selected_snapshot = c.selected;
        EXPECT_EQ(encryption_key_id_for_snapshot(s), c.id);
        EXPECT_EQ(snapshot_fingerprint_for_request(s), c.fingerprint);
    }
    // Without the key list the id is gone, the fingerprint stays.
    s.encryption_keys.clear();
    // The loop leaves "p/odd" selected, which sends no fingerprint, so a snapshot with a sendable
    // one has to be chosen again.
    s.selected_snapshot = "p/enc";
    EXPECT_EQ(encryption_key_id_for_snapshot(s), std::nullopt);
    EXPECT_EQ(snapshot_fingerprint_for_request(s), "AB:cd:01");
}

TEST(RestorePage, PaneSplitWidths) {
    struct Case {
        int width;
        std::optional<int> position;
    };
    // Below 820 there is no position to set. From there on it is 38 percent of the width but at
    // least 320: 820 would give about 311 and is raised to 320, while 1000 gives 380 and 1600
    // gives 608.
    const Case cases[] = {{0, std::nullopt}, {800, std::nullopt}, {819, std::nullopt}, {820, 320},
                          {1000, 380},       {1200, 456},         {1600, 608}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(pane_split_position(c.width), c.position);
    }
}

TEST(RestorePage, ErrorSummary) {
    const std::string long_line(300, 'x');
    std::string umlauts;
    // The limit counts bytes, not characters: these 130 characters would fit into 240 if
    // characters were counted, but their 260 bytes don't.
    for (int i = 0; i < 130; ++i) umlauts += "ä";  // 260 bytes: the cut falls inside a character
    struct Case {
        std::string text;
        std::string summary;
    };
    // Usage, option, placeholder and blank lines are skipped, and the first line left is trimmed
    // and returned; "more" after it is dropped. If nothing is left, the whole text comes back
    // untouched, line breaks included, so an error is never reduced to nothing. A line over 240
    // bytes is cut there and gets an ellipsis, which comes on top of the 240.
    const Case cases[] = {
        {"Usage: client restore\r\n\n    --repository <string>\n  Error: access denied  \nmore",
         "Error: access denied"},
        {"Usage: x\n--flag\n<snapshot>\nOptional parameters: y\n",
         "Usage: x\n--flag\n<snapshot>\nOptional parameters: y\n"},
        {"", ""},
        {long_line, std::string(240, 'x') + "…"},
        {umlauts, umlauts.substr(0, 240) + "…"},
        {umlauts.substr(0, 242), umlauts.substr(0, 240) + "…"},
        {"dbus: no details", "dbus: no details"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(summarize_pbs_error(c.text), c.summary);
    }
}

TEST(RestorePage, ResetBrowseStateKeepsProfileAndSnapshots) {
    // Every browsing field gets a value that differs from its empty state, so a field the reset
    // forgets shows up in the checks below.
    PageState s;
    s.profile_id = 4;
    s.snapshots = {page_snapshot("p/a", false, std::nullopt)};
    s.selected_snapshot = "p/a";
    s.in_archive = true;
    s.current_archive = "a.pxar";
    s.current_path = "x";
    s.selected_entries["k"] = {};
    s.expanded_archives.insert("a.pxar");
    // Choosing another snapshot of the same profile must not need the list again, so the profile
    // and the snapshots stay. The ticks must go with the selected snapshot, because they name
    // entries of its archives.
    reset_browse_state(s);
    EXPECT_EQ(s.profile_id, 4);
    EXPECT_EQ(s.snapshots.size(), 1u);
    EXPECT_FALSE(s.selected_snapshot || s.current_archive || s.in_archive);
    EXPECT_TRUE(s.current_path.empty() && s.selected_entries.empty() && s.expanded_archives.empty());
}

// Takes the archive first, then splits the name off after the last slash; a path without a slash
// is its own name.
CatalogEntry catalog_entry(const std::string& archive, const std::string& path, bool is_dir) {
    const auto slash = path.rfind('/');
    return {slash == std::string::npos ? path : path.substr(slash + 1), path, is_dir, archive};
}

// A page state with a chosen profile backing up /home/u/work and /srv/data, and a chosen snapshot.
PageState restore_state() {
    // The lists of profile ids and names run in parallel: id 3 is at the first place, and so is
    // its name. A test that changes one of them has to keep the positions matching.
    PageState s;
    s.profile_id = 3;
    s.profile_ids = {3};
    s.profile_names = {"Laptop"};
    s.backup_paths = {"/home/u/work", "/srv/data"};
    s.snapshots = {page_snapshot("host/pc1/T", true, "ab")};
    s.selected_snapshot = "host/pc1/T";
    // "AB" matches the snapshot's "ab" because case is ignored; that match is where key id 9 in
    // the plans below comes from.
    s.encryption_keys = {page_key(9, "k", "AB")};
    // Each label equals one of the backup paths, so both archives have a known original place. An
    // archive outside this list, such as stray.pxar, has none.
    s.archive_items = {{"work.pxar", "/home/u/work"}, {"data.pxar", "/srv/data"}};
    return s;
}

TEST(RestorePage, RestoreRequests) {
    struct Case {
        const char* name;
        std::vector<CatalogEntry> selected;
        std::optional<std::string> current_archive;
        std::string current_path;
        std::string target_text;
        bool original;
        std::vector<std::string> patterns;
        std::string target;  // empty: refused with `refusal`
        std::string archive;
        StartRefusal refusal = StartRefusal::NoTarget;
    };
    const CatalogEntry a = catalog_entry("work.pxar", "docs/a.txt", false);
    const CatalogEntry odd = catalog_entry("work.pxar", "docs/a [1]*.txt", false);
    const CatalogEntry other = catalog_entry("data.pxar", "x", true);
    const CatalogEntry stray = catalog_entry("stray.pxar", "y", false);
    // The archive comes from the ticked entries, or from the open archive when nothing is ticked.
    // The patterns are passed in separately and don't decide it: the retry row has patterns but no
    // ticks and gets data.pxar. Refusals have an order too: the row with stray.pxar also mixes two
    // archives, but is refused for the missing original place, so the target is settled before the
    // archives are compared.
    const Case cases[] = {
        {"a folder typed in, trimmed",
         {a},
         "work.pxar",
         "docs",
         "  /tmp/out  ",
         false,
         {"docs/a.txt"},
         "/tmp/out",
         "work.pxar"},
        {"blank target", {a}, std::nullopt, "", "   ", false, {"docs/a.txt"}, "", "", StartRefusal::NoTarget},
        // The service restores docs/a.txt with its path: into the root it lands where it came from.
        {"original location of a file is the archive's root",
         {a},
         std::nullopt,
         "",
         "",
         true,
         {"docs/a.txt"},
         "/home/u/work",
         "work.pxar"},
        {"a name with wildcard characters travels as it is",
         {odd},
         std::nullopt,
         "",
         "/t",
         false,
         {"docs/a [1]*.txt"},
         "/t",
         "work.pxar"},
        {"the whole archive while inside a folder: still the root",
         {},
         "work.pxar",
         "a/b",
         "x",
         true,
         {},
         "/home/u/work",
         "work.pxar"},
        {"the whole archive, nothing browsed: the first offered archive's root, but no archive",
         {},
         std::nullopt,
         "",
         "x",
         true,
         {},
         "",
         "",
         StartRefusal::NoArchive},
        {"two archives",
         {a, other},
         std::nullopt,
         "",
         "/t",
         false,
         {"docs/a.txt", "x/**"},
         "",
         "",
         StartRefusal::MixedArchives},
        {"original location of an archive no path made: none, so a folder must be chosen",
         {stray, a},
         std::nullopt,
         "",
         "/typed/but/not/asked/for",
         true,
         {"y"},
         "",
         "",
         StartRefusal::NoOriginalPlace},
        {"a retry after the selection was cleared takes the browsed archive",
         {},
         "data.pxar",
         "",
         "/t",
         false,
         {"x/**"},
         "/t",
         "data.pxar"},
        {"nothing to restore from", {}, std::nullopt, "", "/t", false, {}, "", "", StartRefusal::NoArchive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageState s = restore_state();
        // The key joins archive and path, so equal paths in two archives remain two ticks.
        for (const auto& e : c.selected) s.selected_entries.insert_or_assign(browser::selection_key(e), e);
        s.current_archive = c.current_archive;
        // The flag and the archive name are set together, as a state with just one of them would
        // not describe a page that is open on an archive.
        s.in_archive = c.current_archive.has_value();
        s.current_path = c.current_path;
        auto plan = plan_restore(s, c.target_text, false, c.original, c.patterns);
        // An empty expected target marks a row that must be refused. The loop then moves on, since
        // a refused plan has an error and no request to look at.
        if (c.target.empty()) {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error(), c.refusal);
            continue;
        }
        // ASSERT ends the whole test here, because the checks below read through the plan and need
        // it to hold a value.
        ASSERT_TRUE(plan) << refusal_text(plan.error());
        EXPECT_EQ(plan->profile_id, 3);
        EXPECT_EQ(plan->snapshot, "host/pc1/T");
        EXPECT_EQ(plan->archive_name, c.archive);
        EXPECT_EQ(plan->target_dir, c.target);
        EXPECT_EQ(plan->patterns, c.patterns);
        EXPECT_EQ(plan->encryption_key_id, 9);
        // Metadata is restored when the files go back to their original place, and not when they
        // go into a folder the user typed.
        EXPECT_EQ(plan->preserve_metadata, c.original);
    }
    EXPECT_EQ(refusal_text(StartRefusal::MixedArchives), "Selected files must belong to the same backup archive.");
    EXPECT_EQ(refusal_text(StartRefusal::NoOriginalPlace),
              "This archive has no certain original place. Choose a folder to restore into.");
}

// What the page says of each restore button before it is pressed is the request the press sends:
// with data.pxar open and a file of work.pxar ticked, "Restore selected" goes to work's place
// (original location) or the folder typed, "Restore entire archive" to data's; a press that would
// be refused says why and is not possible.
TEST(RestorePage, EachButtonsWordIsWhereItsPressWrites) {
    const CatalogEntry a = catalog_entry("work.pxar", "docs/a.txt", false);
    const CatalogEntry b = catalog_entry("data.pxar", "x", true);
    struct Case {
        const char* name;
        std::vector<CatalogEntry> ticked;
        std::string target_text;
        bool original;
        RestoreWord selected;
        RestoreWord full;
    };
    // Shared by several rows because data.pxar is the open archive in all of them: with the
    // original location chosen, the ticks have no influence on this sentence.
    const std::string full_to_data = "“Restore entire archive” writes all of data.pxar into /srv/data.";
    // The typed "/srv/data" in the original-location rows must be ignored: the ticked file of
    // work.pxar still goes to /home/u/work. The archives in the mixed row are listed in sorted
    // order, data before work, although the tick from work is passed first.
    const Case cases[] = {
        {"original location: each its own archive's place",
         {a},
         "/srv/data",
         true,
         {true, "“Restore selected” writes 1 ticked item from work.pxar into /home/u/work."},
         {true, full_to_data}},
        {"a folder typed: both into it",
         {a},
         "/t",
         false,
         {true, "“Restore selected” writes 1 ticked item from work.pxar into /t."},
         {true, "“Restore entire archive” writes all of data.pxar into /t."}},
        {"no folder",
         {a},
         " ",
         false,
         {false, refusal_text(StartRefusal::NoTarget)},
         {false, refusal_text(StartRefusal::NoTarget)}},
        {"ticks in two archives",
         {a, b},
         "/srv/data",
         true,
         {false,
          "The ticked items come from 2 archives (data.pxar, work.pxar). “Restore selected” takes one archive at a "
          "time: untick the items of all but one."},
         {true, full_to_data}},
        {"nothing ticked: nothing to say", {}, "/srv/data", true, {}, {true, full_to_data}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageState s = restore_state();
        for (const auto& e : c.ticked) s.selected_entries.insert_or_assign(browser::selection_key(e), e);
        s.current_archive = "data.pxar";
        s.in_archive = true;
        // This sentence follows the ticks and the one below follows the open archive. In the mixed
        // row the first is refused while the second is still possible, so one can't stand in for
        // the other. The final check also asks for exactly one ticked archive, because with no
        // ticks a plan falls back to the open archive and would succeed.
        const RestoreWord selected = selected_restore_word(s, c.target_text, c.original);
        EXPECT_EQ(selected.possible, c.selected.possible);
        EXPECT_EQ(selected.text, c.selected.text);
        const RestoreWord full = full_restore_word(s, c.target_text, c.original);
        EXPECT_EQ(full.possible, c.full.possible);
        EXPECT_EQ(full.text, c.full.text);
        // Possible exactly when the press's own plan is sent.
        EXPECT_EQ(selected.possible && !c.ticked.empty(),
                  plan_restore(s, c.target_text, false, c.original, selection_patterns(s)).has_value() &&
                      ticked_archives(s).size() == 1);
    }
}

// The first of two folders of the same last name was removed from the profile: the snapshot's
// plain-named archive is that folder's, not the other's, so it has no original place; the other
// folder's digest-named archive still has its own.
TEST(RestorePage, OriginalLocationOnlyWhereTheFolderIsCertain) {
    const std::string a = "/home/u/a/docs";
    const std::string b = "/mnt/b/docs";
    const std::string digest_b = pbs::colliding_archive_name(b);
    PageState s = restore_state();
    s.backup_paths = {b};
    // The snapshot holds the remaining folder's data under its digest name, which is what shows
    // that docs.pxar came from some other folder.
    s.snapshots[0].archives = {"docs.pxar", digest_b};
    s.archive_items = {{"docs.pxar", "/docs"}, {digest_b, b}};
    s.current_archive = "docs.pxar";
    s.in_archive = true;
    // The label "/docs" in the archive list isn't accepted as a place; the answer has to come from
    // a backup path that certainly made the archive.
    EXPECT_EQ(original_location(s, false), std::nullopt);
    EXPECT_TRUE(original_location_unknown(s, false));
    // The typed folder is a real backup path, but with the original location asked for it must not
    // serve as a fallback. Otherwise the files of the removed folder would be written into the
    // other one.
    auto plan = plan_restore(s, b, true, true, {});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), StartRefusal::NoOriginalPlace);
    // Into a folder the user chooses, it goes.
    plan = plan_restore(s, "/tmp/chosen", true, false, {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->target_dir, "/tmp/chosen");

    s.current_archive = digest_b;
    EXPECT_EQ(original_location(s, false), b);
    EXPECT_FALSE(original_location_unknown(s, false));
    // Added again, the folder has its plain-named archive back.
    s.backup_paths = {b, a};
    // The archive list still carries the label "/docs", so the place found now comes from the
    // backup paths. The order in which the folders were added doesn't matter here: the plain name
    // goes to the folder whose digest name the snapshot lacks.
    s.current_archive = "docs.pxar";
    EXPECT_EQ(original_location(s, false), a);
}

TEST(RestorePage, ConflictDialogBody) {
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back("/t/f" + std::to_string(i));
    // Eight is the most the dialog lists, and this is exactly that many, so no ellipsis may
    // follow. With twelve the count still says 12, eight paths are shown and "…" stands on a line
    // of its own.
    const std::vector<std::string> eight(twelve.begin(), twelve.begin() + 8);
    const std::string listed = "\n\n/t/f1\n/t/f2\n/t/f3\n/t/f4\n/t/f5\n/t/f6\n/t/f7\n/t/f8";
    EXPECT_EQ(conflict_body(twelve), "12 file(s) already exist at the target. Overwrite them?" + listed + "\n…");
    EXPECT_EQ(conflict_body(eight), "8 file(s) already exist at the target. Overwrite them?" + listed);
    // With no paths the blank line before the list is left out as well.
    EXPECT_EQ(conflict_body({}), "0 file(s) already exist at the target. Overwrite them?");
}

TEST(RestorePage, TheRestoresEndFromTheActivityLog) {
    const auto event = [](const char* kind, std::int64_t at, profile::RunStatus status, const char* text) {
        profile::ActivityLogEntry e;
        e.is_system = true;
        e.system_kind = kind;
        e.run.started_at = {at, 0};
        e.run.status = status;
        // A string can't be built from a null pointer, so a null text leaves the message unset.
        if (text != nullptr) e.run.error_message = text;
        return e;
    };
    using profile::RunStatus;
    // The log runs from newest to oldest, so the first fitting entry is also the latest end.
    const std::vector<profile::ActivityLogEntry> log{
        event("restore_finished", 200, RunStatus::Failed, "No space left on device"),
        event("restore_started", 150, RunStatus::Success, nullptr),
        event("restore_finished", 100, RunStatus::Success, "Files restored to /old"),
    };
    struct Case {
        std::int64_t since;
        std::optional<std::int64_t> found;  // the end's time
    };
    // The start time is an inclusive lower bound. From 90 on, the ends at 100 and 200 both qualify
    // and the newer one is taken; 200 still finds the end at 200, and 201 finds nothing.
    for (const Case c : {Case{90, 200}, Case{200, 200}, Case{201, std::nullopt}}) {
        const auto end = restore_end(log, {c.since, 0});
        ASSERT_EQ(end.has_value(), c.found.has_value()) << c.since;
        if (end) {
            EXPECT_EQ(end->started_at.seconds, *c.found);
        }
    }
    profile::ActivityLogEntry backup = event("restore_finished", 300, RunStatus::Success, nullptr);
    // The kind and the time would fit, so it is the missing system mark alone that rules this
    // entry out.
    backup.is_system = false;
    EXPECT_EQ(restore_end({backup}, {0, 0}), std::nullopt);

    // The target comes from the caller, not from the log: the entry's own text names /old and is
    // ignored on success. On failure the entry's text is added as the reason.
    EXPECT_EQ(restore_end_text(log[2].run, "/home/a/out"), "Restore to /home/a/out finished.");
    EXPECT_EQ(restore_end_text(log[0].run, "/home/a/out"), "Restore to /home/a/out failed: No space left on device");
}

TEST(RestorePage, RunningRestoreText) {
    PageState s = restore_state();
    EXPECT_EQ(restore_status_text(s, "/t"), "Writing files from «Laptop» to /t. This may take a while.");
    // An empty name is treated like no chosen profile: the quotes are dropped rather than shown
    // empty, and the longer ending is used.
    s.profile_names = {""};
    EXPECT_EQ(restore_status_text(s, "/t"), "Writing files to /t. This may take a while for large restores.");
    s.profile_id.reset();
    EXPECT_EQ(restore_status_text(s, "/t"), "Writing files to /t. This may take a while for large restores.");
}

}  // namespace
}  // namespace corvanta::restore
