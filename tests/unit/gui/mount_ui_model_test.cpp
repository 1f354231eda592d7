/*
 * Checks the decisions around mounting an archive from a snapshot: what state a row is in, how its
 * button looks, what a click does, which request goes out, and what is shown after the answer. A
 * session id made of profile id, snapshot and archive name, joined by "|", ties these together: it
 * identifies a live mount, marks a pending one and is handed back by a click that starts a mount.
 * Confirmation texts and the check on paths for the file manager are covered too.
 */
#include "gui/state/mount_ui_model.hpp"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/link/desktop_json.hpp"

namespace corvanta::mount_ui {
namespace {

using dbus_client::DbusClientError;
using pbs_mount::ActiveMount;
using pbs_mount::MountSnapshotResult;
using pbs_mount::UnmountSnapshotResult;

const std::string kSnap = "host/pc1/2024-05-01T10:00:00Z";

// Profile, snapshot and archive are fixed, so only the id, label and mount point vary. The id is
// not derived from the other members, and a test that relies on it has to pass one that matches
// them.
ActiveMount mount(std::string id, std::string label, std::string point) {
    ActiveMount m;
    m.id = std::move(id);
    m.profile_id = 4;
    m.profile_name = "Laptop";
    m.snapshot = kSnap;
    m.archive_name = "home.pxar";
    m.source_label = std::move(label);
    m.mount_point = std::move(point);
    return m;
}

// Has to stay below kSnap: constants in one file are initialised from top to bottom, and this one
// is built from that string.
const std::vector<ActiveMount> kMounts{mount("4|" + kSnap + "|home.pxar", "/home/u", "/data/mounts/4/x/home")};

TEST(MountState, PendingFirstThenTheLiveMountsByTheirSessionId) {
    struct Case {
        const char* what;
        std::int64_t profile_id;
        std::string snapshot;
        std::string archive;
        // Holds session ids of mounts still in progress, in the same form as ActiveMount::id.
        std::set<std::string> pending;
        MountState state;
    };
    const std::string home = "4|" + kSnap + "|home.pxar";
    const std::string etc = "4|" + kSnap + "|etc.pxar";
    // The live mount is home.pxar of profile 4. Changing just the profile, the snapshot or the
    // archive gives NotMounted, so all three parts of the id count. When an id is both pending and
    // live, Mounting is expected.
    const Case cases[] = {
        {"mounted", 4, kSnap, "home.pxar", {}, MountState::Mounted},
        {"not mounted", 4, kSnap, "etc.pxar", {}, MountState::NotMounted},
        {"mounting", 4, kSnap, "etc.pxar", {etc}, MountState::Mounting},
        {"pending wins over mounted", 4, kSnap, "home.pxar", {home}, MountState::Mounting},
        {"another archive pending", 4, kSnap, "etc.pxar", {home}, MountState::NotMounted},
        {"another profile", 5, kSnap, "home.pxar", {}, MountState::NotMounted},
        {"another snapshot", 4, "host/pc1/2024-05-02T10:00:00Z", "home.pxar", {}, MountState::NotMounted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mount_state_for_archive(kMounts, c.profile_id, c.snapshot, c.archive, c.pending), c.state);
    }
    // With neither live nor pending mounts the answer is NotMounted.
    EXPECT_EQ(mount_state_for_archive({}, 4, kSnap, "home.pxar", {}), MountState::NotMounted);
}

TEST(MountState, TheButtonOfEachState) {
    EXPECT_EQ(mount_button_look(MountState::NotMounted),
              (MountButtonLook{icons::Icon::MountArchive, "Mount read-only in file manager…", true}));
    // Mounting is the one state whose last member is false; the other two leave the button usable,
    // to mount or to open.
    EXPECT_EQ(mount_button_look(MountState::Mounting), (MountButtonLook{icons::Icon::Mounting, "Mounting…", false}));
    EXPECT_EQ(mount_button_look(MountState::Mounted),
              (MountButtonLook{icons::Icon::Success, "Mounted — click to open in file manager", true}));
    // The names are plain strings looked up in the icon theme, so a typing error would still
    // compile. EXPECT_STREQ compares the characters, not the pointers.
    EXPECT_STREQ(icons::name(icons::Icon::MountArchive), "folder-visiting-symbolic");
    EXPECT_STREQ(icons::name(icons::Icon::Mounting), "content-loading-symbolic");
    EXPECT_STREQ(icons::name(icons::Icon::Success), "emblem-ok-symbolic");
}

TEST(MountClickTest, NothingWithoutASelectionOpensAMountedArchiveElseMounts) {
    using K = MountClick::Kind;
    // A missing profile or snapshot gives the default click, even though home.pxar is mounted.
    EXPECT_EQ(mount_click(kMounts, std::nullopt, kSnap, "home.pxar"), MountClick{});
    EXPECT_EQ(mount_click(kMounts, 4, std::nullopt, "home.pxar"), MountClick{});
    // An open click carries the mount point and no id. A mount click, as in the next check,
    // carries the session id and no path.
    EXPECT_EQ(mount_click(kMounts, 4, kSnap, "home.pxar"), (MountClick{K::Open, "/data/mounts/4/x/home", ""}));
    EXPECT_EQ(mount_click(kMounts, 4, kSnap, "etc.pxar"), (MountClick{K::Mount, "", "4|" + kSnap + "|etc.pxar"}));
    // A negative profile id is a real value, not a missing one, and goes into the session id with
    // its sign.
    EXPECT_EQ(mount_click({}, -2, "s", "a.pxar"), (MountClick{K::Mount, "", "-2|s|a.pxar"}));
}

// The request is compared as JSON text, so the order of the keys matters as well as their values.
TEST(MountRequestTest, KeysInOrderTheLabelAsSourceAndTheKeyOnlyWhenThere) {
    struct Case {
        browser::ArchiveBrowseItem item;
        MountKey key;
        const char* json;
    };
    // The key id and the fingerprint are each written only when present, and present is not the
    // same as positive or non-empty: -1 is still written, and so is an empty source label. In the
    // third case quotes and backslashes are escaped, while umlauts, "&" and angle brackets stay as
    // they are.
    const Case cases[] = {
        {{"home.pxar", "/home/u"},
         {},
         R"({"profile_id":4,"snapshot":"host/pc1/2024-05-01T10:00:00Z","archive_name":"home.pxar","source_label":"/home/u"})"},
        {{"home.pxar", "/home/u"},
         {7, std::nullopt},
         R"({"profile_id":4,"snapshot":"host/pc1/2024-05-01T10:00:00Z","archive_name":"home.pxar","source_label":"/home/u","encryption_key_id":7})"},
        {{"path1.pxar", "/srv/\"Büro\" & <b>\\x</b>"},
         {},
         R"({"profile_id":4,"snapshot":"host/pc1/2024-05-01T10:00:00Z","archive_name":"path1.pxar","source_label":"/srv/\"Büro\" & <b>\\x</b>"})"},
        {{"staging.pxar", ""},
         {-1, std::nullopt},
         R"({"profile_id":4,"snapshot":"host/pc1/2024-05-01T10:00:00Z","archive_name":"staging.pxar","source_label":"","encryption_key_id":-1})"},
        {{"home.pxar", "/home/u"},
         {std::nullopt, "AA:bb:01"},
         R"({"profile_id":4,"snapshot":"host/pc1/2024-05-01T10:00:00Z","archive_name":"home.pxar","source_label":"/home/u","snapshot_fingerprint":"AA:bb:01"})"},
        {{"home.pxar", "/home/u"},
         {7, "aa:bb"},
         R"({"profile_id":4,"snapshot":"host/pc1/2024-05-01T10:00:00Z","archive_name":"home.pxar","source_label":"/home/u","encryption_key_id":7,"snapshot_fingerprint":"aa:bb"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(desktop_json::write_request(mount_request(4, kSnap, c.item, c.key)), c.json);
    }
}

TEST(MountTexts, ConfirmationsAndBannerTitleShowOutsideTextsAsWritten) {
    // Keeps what follows the last slash. A name without a slash comes back whole, and one that
    // ends in a slash gives an empty text.
    EXPECT_EQ(snapshot_short_name(kSnap), "2024-05-01T10:00:00Z");
    EXPECT_EQ(snapshot_short_name("plain"), "plain");
    EXPECT_EQ(snapshot_short_name("a/"), "");
    EXPECT_EQ(mount_confirmation_body("/home/u", kSnap),
              "Mount «/home/u» from snapshot 2024-05-01T10:00:00Z as a read-only folder?\n\n"
              "• Requires network access to the backup server while browsing\n"
              "• May use noticeable CPU and bandwidth when opening many files\n"
              "• Only mount backups you trust\n"
              "• Disconnect the mount from the overview when you are done");
    // A value holding another placeholder is not filled in again.
    EXPECT_TRUE(mount_confirmation_body("/srv/{snapshot}", "snap{path}")
                    .starts_with("Mount «/srv/{snapshot}» from snapshot snap{path} as a read-only folder?\n\n"));
    // Label and path contain placeholder-like and markup text. The results must show them
    // literally, so they are neither substituted a second time nor escaped here.
    const ActiveMount tricky = mount("id", "/srv/{mount} & <i>", "/m/{path}");
    EXPECT_EQ(unmount_confirmation_body(tricky),
              "Stop exposing “/srv/{mount} & <i>” at /m/{path}?\n\nFiles in the file manager will no longer be "
              "available until you mount again.");
    EXPECT_EQ(banner_row_title(tricky), "“/srv/{mount} & <i>” mounted read-only");
}

// One answer and what it shows.
template <class Answer>
struct ReactionCase {
    const char* what;
    dbus_client::Result<Answer> answer;
    // The text to show, which may be absent, and a flag that the cases below expect to be true
    // only when a mount was really made or removed.
    Reaction reaction;
};

// Answer type and array length are deduced from the table, so adding a case needs no other change.
// The function under test comes in as a lambda that is called once for each case.
template <class Answer, std::size_t N, class React>
void expect_reactions(const ReactionCase<Answer> (&cases)[N], React react) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(react(c.answer), c.reaction);
    }
}

TEST(MountReactions, EveryAnswerOfAMountAndADisconnect) {
    const ActiveMount made = mount("id", "/home/u", "/data/mounts/4/x/home");
    // An error from the call itself gets "Mount failed: " in front, while a refusal by the service
    // shows its own message alone. An empty message counts as missing and gives the fixed text.
    // Success without a mount shows nothing and leaves the flag false, as there is no path to
    // report.
    const ReactionCase<MountSnapshotResult> mounts[] = {
        {"error reply",
         tl::unexpected(DbusClientError::error_reply("org.freedesktop.DBus.Error.Failed", "profile not found: 9")),
         {"Mount failed: profile not found: 9", false}},
        {"no connection", tl::unexpected(DbusClientError::connection("bus gone")), {"Mount failed: bus gone", false}},
        {"mounted", MountSnapshotResult{true, std::nullopt, made}, {"Mounted at /data/mounts/4/x/home", true}},
        {"ok without a mount", MountSnapshotResult{true, std::nullopt, std::nullopt}, {std::nullopt, false}},
        {"refused with a message",
         MountSnapshotResult{false, "FUSE is not available (install fuse3).", std::nullopt},
         {"FUSE is not available (install fuse3).", false}},
        {"refused without one", MountSnapshotResult{false, std::nullopt, std::nullopt}, {"Mount failed.", false}},
        {"refused with an empty one", MountSnapshotResult{false, "", std::nullopt}, {"Mount failed.", false}},
    };
    expect_reactions(mounts, [](const auto& answer) { return after_mount(answer); });

    // An error reply without a text falls back to its error name and "no details". As with
    // mounting, the service's own refusal is shown without a prefix.
    const ReactionCase<UnmountSnapshotResult> unmounts[] = {
        {"error reply",
         tl::unexpected(DbusClientError::error_reply("org.x.Failed", std::nullopt)),
         {"Disconnect failed: org.x.Failed: no details", false}},
        {"disconnected", UnmountSnapshotResult{true, std::nullopt}, {"Mount disconnected.", true}},
        {"held",
         UnmountSnapshotResult{false, "The mount at /m is still active."},
         {"The mount at /m is still active.", false}},
        {"held without a reason", UnmountSnapshotResult{false, std::nullopt}, {"Could not disconnect mount.", false}},
    };
    expect_reactions(unmounts, [](const auto& answer) { return after_unmount(answer); });
}

TEST(MountOpen, OnlyAbsolutePathsGoToTheFileManager) {
    struct Case {
        std::string path;
        bool openable;
    };
    // Only a leading slash qualifies, so option-like words, URLs and "~" are refused, while spaces
    // and line breaks are allowed. The last case gives the length 4 explicitly: otherwise the
    // string would end at the zero byte and become "/a", which is openable.
    const Case cases[] = {
        {"/data/mounts/4/x/home", true},
        {"/with space/and\nbreak", true},
        {"", false},
        {"relative/folder", false},
        {"-x", false},
        {"--help", false},
        {"file:///etc", false},
        {"https://example.invalid/", false},
        {"~/mounts", false},
        {std::string("/a\0b", 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(openable_path(c.path), c.openable);
    }
}

}  // namespace
}  // namespace corvanta::mount_ui
