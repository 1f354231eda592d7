// The Encryption page under Xvfb against the real service and the fake backup client: the page
// replaces its placeholder, keys are created, imported, given a password, saved and deleted
// through the page's own buttons and dialogs with exactly the requests below, a refused delete
// marks its row in use, the rows stay when the page is shown again (only changed keys' rows
// replaced), two refreshes in flight leave one row per key, and no log line of the program carries
// a request or a password.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "gui/app/window.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/keys/encryption_keys.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/integration/bus_monitor.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "travel-secret-1";
constexpr const char* kImportPassword = "source-secret-1";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void set_text(GtkWidget* root, const char* name, const char* text) {
    GtkWidget* entry = find_widget(root, name);
    ASSERT_NE(entry, nullptr) << name;
    gtk_editable_set_text(GTK_EDITABLE(entry), text);
}

class EncryptionPageTest : public GuiTest {
protected:
    // The service logs everything too, so its log proves what it never writes.
    std::vector<process::EnvChange> extra_env() override { return {{"CORVANTA_LOG", "trace"}}; }
    void SetUp() override {
        GuiTest::SetUp();
        // Everything the program logs, at every level, while the test runs.
        log::init(log::Filter::parse("trace"), log::Output::CaptureOnly);
        // The file choosers answer with `chosen_` and remember what they were asked.
        compat::detail::set_chooser_stand_in([this](const compat::detail::ChooserRequest& request) {
            asked_.push_back(request);
            return chosen_;
        });
    }
    void TearDown() override {
        encryption_keys::detail::set_answer_observer({});
        compat::detail::set_chooser_stand_in({});
        log::init(log::Filter::parse("warn"), log::Output::CaptureOnly);
        GuiTest::TearDown();
    }

    // Shows the page and waits for its first list.
    void show_page() {
        present();
        gtk_stack_set_visible_child_name(stack(), "encryption");
        ASSERT_TRUE(iterate_until([&] { return list() != nullptr && rows() > 0; }));
    }
    GtkWidget* list() const { return find("encryption-keys-list"); }
    int rows() const {
        int n = 0;
        for (GtkWidget* r = gtk_widget_get_first_child(list()); r != nullptr; r = gtk_widget_get_next_sibling(r)) ++n;
        return n;
    }
    GtkWidget* key_row(std::int64_t id) const { return find("key|" + std::to_string(id)); }
    std::string subtitle(std::int64_t id) const {
        GtkWidget* row = find_widget_of_type(key_row(id), ADW_TYPE_ACTION_ROW);
        return row != nullptr ? adw_action_row_get_subtitle(ADW_ACTION_ROW(row)) : "";
    }
    // The one call of `member` the monitor saw, its arguments as text.
    static std::string only_call(const BusMonitor& monitor, const std::string& member) {
        auto calls = monitor.calls_of({member});
        EXPECT_EQ(calls.size(), 1u) << member;
        return calls.empty() ? "" : calls.front().body;
    }
    // The service's own log and every captured line of this process hold none of the texts.
    void expect_never_logged(const std::vector<std::string>& texts) {
        const std::string service_log = daemon_log();
        for (const auto& t : texts) {
            EXPECT_EQ(service_log.find(t), std::string::npos) << t;
            EXPECT_FALSE(capture_.contains(t)) << t;
        }
    }

    // Makes a key through the service; its id.
    std::int64_t create_key(const std::string& name) {
        const std::string made = client().call_string(
            "CreateEncryptionKey",
            g_variant_new("(s)", (R"({"name":")" + name + R"(","password":"long-enough-1"})").c_str()));
        const auto id_at = made.find("\"id\":");
        EXPECT_NE(id_at, std::string::npos) << made;
        return id_at == std::string::npos ? 0 : std::stoll(made.substr(id_at + 5));
    }
    std::vector<GtkWidget*> row_widgets() const {
        std::vector<GtkWidget*> out;
        for (GtkWidget* r = gtk_widget_get_first_child(list()); r != nullptr; r = gtk_widget_get_next_sibling(r))
            out.push_back(r);
        return out;
    }

    int dropped() const {
        int n = 0;
        for (const auto& line : capture_.lines()) n += line.find("outdated key list dropped") != std::string::npos;
        return n;
    }

    log::CaptureSink capture_;
    std::optional<fs::path> chosen_;
    std::vector<compat::detail::ChooserRequest> asked_;
};

TEST_F(EncryptionPageTest, CreateSaveACopyAndDeleteWithTheExactRequests) {
    show_page();
    EXPECT_EQ(find("encryption-placeholder"), nullptr);
    EXPECT_NE(find_label(list(), "No encryption keys yet. Create or import a key to use with profiles."), nullptr);
    BusMonitor monitor(bus());

    ASSERT_TRUE(click(find("encryption-create-key")));
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (dialog = toplevel_named("key-create-dialog")) != nullptr; }));
    set_text(dialog, "key-name", "  Travel  ");
    set_text(dialog, "key-password", kPassword);
    set_text(dialog, "key-confirm", "travel-secret-2");
    set_text(dialog, "key-hint", "  the usual ");
    // A failed check leaves the dialog open and sends nothing.
    ASSERT_TRUE(click(find_widget(dialog, "key-dialog-action")));
    drain_main_context();
    EXPECT_EQ(toplevel_named("key-create-dialog"), dialog);
    set_text(dialog, "key-confirm", kPassword);
    ASSERT_TRUE(click(find_widget(dialog, "key-dialog-action")));
    EXPECT_EQ(toplevel_named("key-create-dialog"), nullptr) << "closed before the request is sent";

    GtkWidget* prompt = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (prompt = toplevel_named("key-export-prompt")) != nullptr; }));
    EXPECT_EQ(only_call(monitor, "CreateEncryptionKey"),
              R"(('{"name":"Travel","password":"travel-secret-1","password_hint":"the usual"}',))");
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(prompt), "later");
    ASSERT_TRUE(iterate_until([&] { return find_widget(list(), "key-export") != nullptr; }));
    GtkWidget* row = gtk_widget_get_first_child(list());
    const std::string row_name = gtk_widget_get_name(row);
    ASSERT_EQ(row_name.rfind("key|", 0), 0u) << row_name;
    const std::int64_t id = std::stoll(row_name.substr(4));
    EXPECT_EQ(rows(), 1);
    EXPECT_NE(subtitle(id).find("Last saved: Never"), std::string::npos);
    EXPECT_EQ(find_widget(row, "key-store-password"), nullptr);
    for (const char* button : {"key-export", "key-delete"}) {
        EXPECT_TRUE(
            gtk_test_accessible_has_property(GTK_ACCESSIBLE(find_widget(row, button)), GTK_ACCESSIBLE_PROPERTY_LABEL))
            << button;
    }

    // Save a copy over a file that is already there.
    const fs::path target = sandbox().root() / "copies" / "Travel.json";
    fs::create_directories(target.parent_path());
    Sandbox::write_file(target, "old");
    chosen_ = target;
    ASSERT_TRUE(click(find_widget(row, "key-export")));
    ASSERT_TRUE(iterate_until([&] { return monitor.count("MarkEncryptionKeyExported") == 1; }));
    const fs::path key_file = paths::data_dir() / "encryption-keys" / (std::to_string(id) + ".json");
    EXPECT_EQ(read_file(target), read_file(key_file));
    EXPECT_EQ(fs::status(target).permissions(), fs::status(key_file).permissions());
    EXPECT_EQ(only_call(monitor, "MarkEncryptionKeyExported"), "(" + std::to_string(id) + ",)");
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].title, "Save encryption key backup");
    EXPECT_EQ(asked_[0].initial_name, "Travel.json");
    EXPECT_TRUE(asked_[0].save);
    ASSERT_TRUE(iterate_until([&] { return subtitle(id).find("Last saved: Today at") != std::string::npos; }));

    // Delete: "Cancel" sends nothing, "Delete" the key's id.
    ASSERT_TRUE(click(find_widget(key_row(id), "key-delete")));
    GtkWidget* confirm = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (confirm = toplevel_named("key-delete-dialog")) != nullptr; }));
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(confirm), "cancel");
    ASSERT_TRUE(click(find_widget(key_row(id), "key-delete")));
    ASSERT_TRUE(iterate_until([&] { return (confirm = toplevel_named("key-delete-dialog")) != nullptr; }));
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(confirm), "delete");
    ASSERT_TRUE(iterate_until([&] { return find("key-hint") != nullptr; }));
    EXPECT_EQ(only_call(monitor, "DeleteEncryptionKey"), "(" + std::to_string(id) + ",)");
    EXPECT_FALSE(fs::exists(key_file));
    EXPECT_TRUE(fs::exists(target)) << "the saved copy stays";
    expect_never_logged({kPassword, "password_hint", "travel-secret-2"});
}

TEST_F(EncryptionPageTest, ImportAKeyFileThenStoreItsPassword) {
    // A key file made by the service, then forgotten by it: the file to import.
    const std::string made = client().call_string(
        "CreateEncryptionKey",
        g_variant_new("(s)", (std::string(R"({"name":"Source","password":")") + kImportPassword + "\"}").c_str()));
    const auto id_at = made.find("\"id\":");
    ASSERT_NE(id_at, std::string::npos) << made;
    const std::int64_t source_id = std::stoll(made.substr(id_at + 5));
    const fs::path source = sandbox().root() / "From <USB> & co.json";
    fs::copy_file(paths::data_dir() / "encryption-keys" / (std::to_string(source_id) + ".json"), source);
    ASSERT_TRUE(client().call("DeleteEncryptionKey", g_variant_new("(x)", source_id)).ok());

    show_page();
    BusMonitor monitor(bus());
    ASSERT_TRUE(click(find("encryption-import-key")));
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (dialog = toplevel_named("key-import-dialog")) != nullptr; }));
    ASSERT_TRUE(click(find_widget(dialog, "key-dialog-action")));  // "Name is required."
    set_text(dialog, "key-name", " Büro & <b>Key</b> ");
    set_text(dialog, "key-password", kImportPassword);
    ASSERT_TRUE(click(find_widget(dialog, "key-dialog-action")));  // "Choose a key file first."
    drain_main_context();
    EXPECT_EQ(toplevel_named("key-import-dialog"), dialog);
    chosen_ = source;
    ASSERT_TRUE(click(find_widget(dialog, "key-choose-file")));
    GtkWidget* file_row = find_widget(dialog, "key-file");
    ASSERT_TRUE(iterate_until(
        [&] { return std::string(adw_action_row_get_subtitle(ADW_ACTION_ROW(file_row))) == source.string(); }));
    // A wrong password: the dialog stays open with the refusal and every field as typed.
    set_text(dialog, "key-password", "wrong-secret-9");
    ASSERT_TRUE(click(find_widget(dialog, "key-dialog-action")));
    GtkWidget* error = find_widget(dialog, "key-import-error");
    ASSERT_NE(error, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_visible(error) != FALSE; }));
    EXPECT_EQ(toplevel_named("key-import-dialog"), dialog);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(error)), "Import failed: encryption password is incorrect");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(find_widget(dialog, "key-name"))), " Büro & <b>Key</b> ");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(find_widget(dialog, "key-password"))), "wrong-secret-9");
    EXPECT_EQ(std::string(adw_action_row_get_subtitle(ADW_ACTION_ROW(file_row))), source.string());
    EXPECT_TRUE(gtk_widget_get_sensitive(find_widget(dialog, "key-dialog-action")));
    set_text(dialog, "key-password", kImportPassword);
    ASSERT_TRUE(click(find_widget(dialog, "key-dialog-action")));
    ASSERT_TRUE(iterate_until([&] { return monitor.count("ImportEncryptionKey") == 2; }));
    EXPECT_EQ(monitor.calls_of({"ImportEncryptionKey"}).back().body,
              R"(('{"name":"Büro & <b>Key</b>","source_path":")" + source.string() +
                  R"(","password":"source-secret-1","password_hint":null}',))");
    ASSERT_TRUE(iterate_until([&] { return toplevel_named("key-import-dialog") == nullptr; }));

    // The same file again: the dialog says which stored key it is and nothing is added.
    ASSERT_TRUE(click(find("encryption-import-key")));
    ASSERT_TRUE(iterate_until([&] { return (dialog = toplevel_named("key-import-dialog")) != nullptr; }));
    set_text(dialog, "key-name", "Copy");
    set_text(dialog, "key-password", kImportPassword);
    ASSERT_TRUE(click(find_widget(dialog, "key-choose-file")));
    file_row = find_widget(dialog, "key-file");
    ASSERT_TRUE(iterate_until(
        [&] { return std::string(adw_action_row_get_subtitle(ADW_ACTION_ROW(file_row))) == source.string(); }));
    ASSERT_TRUE(click(find_widget(dialog, "key-dialog-action")));
    error = find_widget(dialog, "key-import-error");
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_visible(error) != FALSE; }));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(error)),
                 "Import failed: This key is already stored as «Büro & <b>Key</b>».");
    gtk_window_destroy(GTK_WINDOW(dialog));

    // The row shows the name as written (no markup), then its password is forgotten.
    ASSERT_TRUE(iterate_until([&] { return find_widget(list(), "key-export") != nullptr; }));
    GtkWidget* row = gtk_widget_get_first_child(list());
    const std::int64_t id = std::stoll(std::string(gtk_widget_get_name(row)).substr(4));
    GtkWidget* action = find_widget_of_type(row, ADW_TYPE_ACTION_ROW);
    EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(action)), "Büro & <b>Key</b>");
    EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(action)));
    ASSERT_TRUE(vault::vault_delete(vault::SecretKind::EncryptionPassword, id));
    encryption_keys::refresh_list_internal();
    ASSERT_TRUE(iterate_until([&] { return find_widget(list(), "key-store-password") != nullptr; }));
    EXPECT_NE(subtitle(id).find("Password missing"), std::string::npos);

    ASSERT_TRUE(click(find_widget(list(), "key-store-password")));
    ASSERT_TRUE(iterate_until([&] { return (dialog = toplevel_named("key-store-password-dialog")) != nullptr; }));
    ASSERT_TRUE(click(find_widget(dialog, "key-dialog-action")));  // empty: stays open
    drain_main_context();
    EXPECT_EQ(toplevel_named("key-store-password-dialog"), dialog);
    set_text(dialog, "key-password", kImportPassword);
    ASSERT_TRUE(click(find_widget(dialog, "key-dialog-action")));
    ASSERT_TRUE(iterate_until([&] { return monitor.count("StoreEncryptionKeyPassword") == 1; }));
    EXPECT_EQ(only_call(monitor, "StoreEncryptionKeyPassword"), "(" + std::to_string(id) + ", 'source-secret-1')");
    ASSERT_TRUE(iterate_until([&] { return find_widget(list(), "key-store-password") == nullptr && rows() == 1; }));
    EXPECT_NE(subtitle(id).find("Password stored"), std::string::npos);
    expect_never_logged({kImportPassword, "source_path"});
}

TEST_F(EncryptionPageTest, ARefusedDeleteMarksTheRowInUse) {
    const std::string made = client().call_string(
        "CreateEncryptionKey", g_variant_new("(s)", R"({"name":"Travel","password":"long-enough-1"})"));
    const auto id_at = made.find("\"id\":");
    ASSERT_NE(id_at, std::string::npos) << made;
    const std::int64_t id = std::stoll(made.substr(id_at + 5));
    show_page();
    ASSERT_TRUE(iterate_until([&] { return key_row(id) != nullptr; }));
    GtkWidget* remove = find_widget(key_row(id), "key-delete");
    ASSERT_TRUE(gtk_widget_get_sensitive(remove));

    // A profile takes the key while the page still shows it free.
    auto db = db::Database::open();
    ASSERT_TRUE(db);
    profile::NewProfile n;
    n.name = "Laptop";
    n.enabled = true;
    n.repository = pbs_repository::encode_repository(
        parts("alice", "127.0.0.1:8007", "nightly=6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "store1"));
    n.backup_id = "laptop";
    n.paths = {sandbox().home().string()};
    n.encryption_key_id = id;
    ASSERT_TRUE(db->insert_profile(n));

    BusMonitor monitor(bus());
    ASSERT_TRUE(click(remove));
    GtkWidget* confirm = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (confirm = toplevel_named("key-delete-dialog")) != nullptr; }));
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(confirm), "delete");
    // The row reads the key as in use once the service has refused.
    ASSERT_TRUE(iterate_until([&] {
        GtkWidget* button = key_row(id) != nullptr ? find_widget(key_row(id), "key-delete") : nullptr;
        return button != nullptr && !gtk_widget_get_sensitive(button);
    }));
    EXPECT_STREQ(gtk_widget_get_tooltip_text(find_widget(key_row(id), "key-delete")),
                 "Cannot delete while key is in use");
    EXPECT_EQ(only_call(monitor, "DeleteEncryptionKey"), "(" + std::to_string(id) + ",)");
    EXPECT_TRUE(fs::exists(paths::data_dir() / "encryption-keys" / (std::to_string(id) + ".json")));
}

// Shown again, the page keeps its rows while the service is asked, and the same answer changes no
// widget (no layout); a changed key's row is replaced at its place, a deleted key's row goes (and
// is freed) and a new key's row comes in at its place, every other row staying the same widget.
TEST_F(EncryptionPageTest, ShownAgainThePageKeepsItsRowsAndChangesOnlyWhatChanged) {
    const std::int64_t alpha = create_key("Alpha");
    const std::int64_t bravo = create_key("Bravo");
    const std::int64_t charlie = create_key("Charlie");
    int answers = 0;
    encryption_keys::detail::set_answer_observer([&answers] { ++answers; });  // reset in TearDown
    show_page();
    ASSERT_TRUE(iterate_until([&] { return rows() == 3 && find("key-hint") == nullptr; }));
    const std::vector<GtkWidget*> first = row_widgets();
    const auto show_again = [&] {
        gtk_stack_set_visible_child_name(stack(), "about");
        drain_main_context();
        const int before = answers;
        gtk_stack_set_visible_child_name(stack(), "encryption");
        // The rows stay while the service is asked.
        EXPECT_EQ(rows(), static_cast<int>(first.size()));
        ASSERT_TRUE(iterate_until([&] { return answers > before; }));
        drain_main_context();
    };

    show_again();
    EXPECT_EQ(row_widgets(), first);
    // What each showing does, watched from a drawn window: no widget asks for a layout.
    ASSERT_TRUE(draw_until_quiet(window()));
    {
        const LayoutCount layouts(window());
        const int before = answers;
        encryption_keys::refresh_list_internal();
        ASSERT_TRUE(iterate_until([&] { return answers > before; }));
        drain_main_context();
        ASSERT_TRUE(draw_frame(window()));
        EXPECT_EQ(layouts.layouts(), 0);
    }
    EXPECT_EQ(row_widgets(), first);

    // Bravo saved, Charlie deleted, "Bravo 2" new.
    ASSERT_TRUE(client().call("MarkEncryptionKeyExported", g_variant_new("(x)", bravo)).ok());
    ASSERT_TRUE(client().call("DeleteEncryptionKey", g_variant_new("(x)", charlie)).ok());
    const std::int64_t bravo2 = create_key("Bravo 2");
    const FreedWatch replaced({first[1], first[2]});
    show_again();
    const std::vector<GtkWidget*> now = row_widgets();
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0], first[0]) << "Alpha is unchanged";
    EXPECT_EQ(now[0], key_row(alpha));
    EXPECT_EQ(now[1], key_row(bravo));
    EXPECT_NE(now[1], first[1]) << "Bravo was saved";
    EXPECT_EQ(now[2], key_row(bravo2));
    EXPECT_EQ(replaced.alive(), 0u) << "Bravo's old row and Charlie's row are freed";
    EXPECT_NE(subtitle(bravo).find("Last saved: Today at"), std::string::npos) << subtitle(bravo);
}

TEST_F(EncryptionPageTest, TwoRefreshesInFlightShowEachKeyOnce) {
    for (const char* name : {"Alpha", "Beta"}) {
        ASSERT_TRUE(
            client()
                .call("CreateEncryptionKey",
                      g_variant_new("(s)",
                                    (std::string(R"({"name":")") + name + R"(","password":"long-enough-1"})").c_str()))
                .ok());
    }
    show_page();
    ASSERT_TRUE(iterate_until([&] { return rows() == 2 && find("key-hint") == nullptr; }));
    BusMonitor monitor(bus());
    encryption_keys::refresh_list_internal();
    encryption_keys::refresh_list_internal();
    encryption_keys::refresh_list_internal();
    ASSERT_TRUE(iterate_until([&] { return monitor.count("ListEncryptionKeyRecords") >= 3 && rows() == 2; }));
    drain_main_context();
    // Every answer has come back by now: whatever order they arrived in, one row per key.
    ASSERT_TRUE(iterate_until([&] { return dropped() >= 2; }));
    drain_main_context();
    EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace corvanta::testing
