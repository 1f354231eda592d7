// The profile file export and import without the toolkit: the suggested file name, the match of
// an imported name against the stored ones, and the toast of every outcome.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/profiles/profile_io_model.hpp"
#include "gui/widgets/message_model.hpp"

namespace corvanta::profiles::profile_io {
namespace {

TEST(ProfileIoModel, SuggestedFileName) {
    const struct {
        std::string name, file;
    } rows[] = {
        {"Laptop home/docs", "Laptop_home_docs.yaml"},
        {"Büro-Ä 2", "Büro-Ä_2.yaml"},
        {"..", "__.yaml"},
        {"a_b.c", "a_b_c.yaml"},
        {"日本 ٣", "日本_٣.yaml"},
        {"R&D: \"x\"", "R_D___x_.yaml"},
        {"", ".yaml"},
    };
    for (const auto& row : rows) EXPECT_EQ(suggested_file_name(row.name), row.file) << row.name;
}

TEST(ProfileIoModel, SameNameFoldsOnlyAsciiCase) {
    std::vector<profile::BackupProfile> stored(5);
    const char* names[] = {"LAPTOP", "laptop", "STRASSE", "É", "desk"};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        stored[i].id = static_cast<std::int64_t>(i + 1);
        stored[i].name = names[i];
    }
    const struct {
        std::string name;
        std::optional<std::int64_t> id;
    } rows[] = {{"Laptop", 1},           {"laptop", 1}, {"Straße", std::nullopt}, {"é", std::nullopt},
                {" desk", std::nullopt}, {"DESK", 5},   {"", std::nullopt}};
    for (const auto& row : rows) EXPECT_EQ(find_same_name(stored, row.name), row.id) << row.name;
}

TEST(ProfileIoModel, AReasonAsASentence) {
    const struct {
        std::string reason, sentence;
    } rows[] = {
        {"repository lacks the secret: add it", "Repository lacks the secret: add it."},
        {"The port 8008 is not the port 8007.", "The port 8008 is not the port 8007."},
        {"  no route to host \n", "No route to host."},
        {"élan perdu", "Élan perdu."},
        {"Done!", "Done!"},
        {"Why?", "Why?"},
        {"Waiting…", "Waiting…"},
        {"42 files", "42 files."},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(as_sentence(row.reason), row.sentence) << row.reason;
}

TEST(ProfileIoModel, ToastOfEveryOutcome) {
    using Kind = ImportReport::Kind;
    const auto failed = tl::unexpected(dbus_client::DbusClientError::failure("pbs command failed: x"));
    EXPECT_EQ(export_toast(true), "Profile exported.");
    // The reason is given, without the service's internal prefix.
    EXPECT_EQ(export_toast(failed), "Export failed: x");
    const struct {
        dbus_client::Result<ImportReport> outcome;
        std::string toast;
    } rows[] = {
        {ImportReport{Kind::Unreadable, {}, {}, false, {}}, "Could not read file."},
        {ImportReport{Kind::Invalid, "yaml error: missing field `name`", {}, false, {}},
         "Invalid profile file: yaml error: missing field `name`"},
        {ImportReport{Kind::Done, {}, "R&D", false, {}}, "Imported profile R&D."},
        {ImportReport{Kind::Done, {}, "LAPTOP", true, {}}, "Updated profile LAPTOP."},
        {failed, "Import failed: x"},
        // A file of several profiles: one line each, a refusal with its reason.
        {ImportReport{
             Kind::Several,
             {},
             {},
             false,
             {{"Laptop", false, "pbs command failed: The port 8008 is not the port 8007."}, {"Home", true, {}}}},
         "Profile Laptop not imported: The port 8008 is not the port 8007.\nUpdated profile Home."},
    };
    for (const auto& row : rows) EXPECT_EQ(import_toast(row.outcome), row.toast);
    // Every profile refused: one line each, all in the same form, also where the message is too
    // long for a toast and becomes a dialog (no heading cut from the first line).
    const dbus_client::Result<ImportReport> all_refused =
        ImportReport{Kind::Several,
                     {},
                     {},
                     false,
                     {{"Home", false, "pbs command failed: The port 8008 is not the port 8007."},
                      {"Work", false, "pbs command failed: The user bob@pbs is not the user alice@pbs."}}};
    const std::string both =
        "Profile Home not imported: The port 8008 is not the port 8007.\n"
        "Profile Work not imported: The user bob@pbs is not the user alice@pbs.";
    EXPECT_EQ(import_toast(all_refused), both);
    EXPECT_EQ(message::message_parts(message::readable_message(import_toast(all_refused))),
              (message::MessageParts{"", both}));
    // Every refusal in the same form, a sentence, whatever form its reason came in.
    const dbus_client::Result<ImportReport> mixed_forms = ImportReport{
        Kind::Several,
        {},
        {},
        false,
        {{"Laptop", false,
          "pbs command failed: repository lacks the API token's secret: add it after the token name, as in "
          "user@realm!token=SECRET@host:port:datastore"},
         {"Home", false, "The server otherhost is not the server nas the stored API token secret was saved for."}}};
    EXPECT_EQ(import_toast(mixed_forms),
              "Profile Laptop not imported: Repository lacks the API token's secret: add it after the token name, as "
              "in user@realm!token=SECRET@host:port:datastore.\n"
              "Profile Home not imported: The server otherhost is not the server nas the stored API token secret was "
              "saved for.");
    // One heading for the dialog of a file of several profiles, none for the toasts.
    EXPECT_EQ(import_heading(mixed_forms), "No profile was imported");
    EXPECT_EQ(import_heading(rows[5].outcome), "Some profiles were not imported");
    EXPECT_EQ(import_heading(ImportReport{Kind::Several, {}, {}, false, {{"A", false, {}}, {"B", true, {}}}}),
              "Profiles imported");
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(import_heading(rows[i].outcome), std::nullopt) << rows[i].toast;
    // The list is read again when any profile was created or updated.
    EXPECT_TRUE(import_changed_profiles(rows[3].outcome));
    EXPECT_TRUE(import_changed_profiles(rows[5].outcome));
    EXPECT_FALSE(import_changed_profiles(rows[0].outcome));
    EXPECT_FALSE(import_changed_profiles(rows[4].outcome));
    EXPECT_FALSE(import_changed_profiles(
        ImportReport{Kind::Several, {}, {}, false, {{"Laptop", false, "pbs command failed: no"}}}));
}

}  // namespace
}  // namespace corvanta::profiles::profile_io
