// The Restore page's rules on plain data: snapshot row texts and names, size texts, the encryption
// mark and the key a snapshot's requests carry, the pane's first split and the one-line summary
// of a client error.
#include "gui/restore/page_model.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/pages/activity_log_model.hpp"

namespace corvanta::restore {
namespace {

encryption::EncryptionKey key(std::int64_t id, const std::string& name, std::optional<std::string> fingerprint) {
    encryption::EncryptionKey k;
    k.id = id;
    k.name = name;
    k.fingerprint = std::move(fingerprint);
    return k;
}

PbsSnapshotInfo snapshot(const std::string& path, bool encrypted, std::optional<std::string> fingerprint) {
    PbsSnapshotInfo s;
    s.path = path;
    s.encrypted = encrypted;
    s.fingerprint = std::move(fingerprint);
    return s;
}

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
    const std::vector<encryption::EncryptionKey> keys = {key(1, "Laptop", "AB:CD:01"), key(2, "None", std::nullopt),
                                                         key(3, "Later", "ab:cd:01"), key(4, "Other", "ff")};
    const auto names = encryption_fingerprint_name_map(keys);
    EXPECT_EQ(names.size(), 2u);
    struct Case {
        PbsSnapshotInfo snap;
        std::optional<std::string> name;
        const char* tooltip;
    };
    const Case cases[] = {
        {snapshot("a", false, "abcd01"), std::nullopt, "Not encrypted"},
        {snapshot("b", true, "abcd01"), "Later", "Encrypted with key «Later»"},  // the later key of a fingerprint
        {snapshot("c", true, std::nullopt), std::nullopt, "Encrypted backup"},
        {snapshot("d", true, "12:34"), std::nullopt, "Encrypted , key not stored in Corvanta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snap.path);
        const EncryptionMark mark = snapshot_encryption(c.snap, names);
        EXPECT_EQ(mark.encrypted, c.snap.encrypted);
        EXPECT_EQ(mark.key_name, c.name);
        EXPECT_EQ(encryption_tooltip(c.snap, mark), c.tooltip);
    }
}

TEST(RestorePage, KeyForTheSelectedSnapshotIsTheFirstMatchingKey) {
    PageState s;
    s.encryption_keys = {key(1, "Laptop", "AB:CD:01"), key(3, "Later", "abcd01")};
    s.snapshots = {snapshot("p/enc", true, "abcd01"), snapshot("p/plain", false, "abcd01"),
                   snapshot("p/nofp", true, std::nullopt), snapshot("p/unknown", true, "99")};
    struct Case {
        std::optional<std::string> selected;
        std::optional<std::int64_t> id;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"p/missing", std::nullopt}, {"p/enc", 1},
        {"p/plain", std::nullopt},    {"p/nofp", std::nullopt},    {"p/unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected.value_or("none"));
        s.selected_snapshot = c.selected;
        EXPECT_EQ(encryption_key_id_for_snapshot(s), c.id);
    }
}

TEST(RestorePage, PaneSplitWidths) {
    struct Case {
        int width;
        std::optional<int> position;
    };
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
    for (int i = 0; i < 130; ++i) umlauts += "ä";  // 260 bytes: the cut falls inside a character
    struct Case {
        std::string text;
        std::string summary;
    };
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
    PageState s;
    s.profile_id = 4;
    s.snapshots = {snapshot("p/a", false, std::nullopt)};
    s.selected_snapshot = "p/a";
    s.in_archive = true;
    s.current_archive = "a.pxar";
    s.current_path = "x";
    s.selected_entries["k"] = {};
    s.expanded_archives.insert("a.pxar");
    reset_browse_state(s);
    EXPECT_EQ(s.profile_id, 4);
    EXPECT_EQ(s.snapshots.size(), 1u);
    EXPECT_FALSE(s.selected_snapshot || s.current_archive || s.in_archive);
    EXPECT_TRUE(s.current_path.empty() && s.selected_entries.empty() && s.expanded_archives.empty());
}

}  // namespace
}  // namespace corvanta::restore
