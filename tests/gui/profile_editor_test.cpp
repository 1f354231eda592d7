// The profile editor under Xvfb: against the real service and the fake backup client (a new
// profile saved once however often Save is clicked and read back, a stored profile's hook steps
// keeping their names and working folders, delete after confirmation), and against a stand-in
// service for what the real one never does (drop hook commands, refuse a delete, fail the key list).
#include <adwaita.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json/json.hpp"
#include "core/base/text.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/secrets.hpp"
#include "core/store/db/db.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/profiles/editor.hpp"
#include "gui/widgets/advanced_ui.hpp"
#include "gui/widgets/util.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/support/language.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
namespace editor = profiles::editor;

// The secret that ProfileEditorTest's SetUp registers with the fake client for the token
// alice@pbs!nightly, and that stored_profile() stores. A connection test with this value can pass;
// one with any other well-formed UUID reaches the fake and is turned down there. It has the UUID
// form with hyphens that the editor's own check asks for, so tests can tell "wrong form" from
// "wrong secret".
constexpr const char* kSecret = "7c4e1b2a-9d3f-4a6e-8b5c-0f1e2d3c4b5a";

// Copies of a dialog's texts, not pointers into the dialog, so that a list taken from messages()
// can still be compared after the dialogs it came from are closed.
struct Message {
    std::string heading;
    std::string body;
};

// The alert dialogs on screen, oldest first.
std::vector<Message> messages() {
    std::vector<Message> out;
    GListModel* toplevels = gtk_window_get_toplevels();
    // The list model belongs to GTK and is not released here, but g_list_model_get_item() hands
    // out a new reference for each item. Every pass therefore ends in an unref, whether the item
    // was a dialog or another window.
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        // A dialog that exists but is hidden does not count, so waiting for messages() to fill
        // means waiting until something is really shown. The body may be null and becomes "",
        // since a std::string must not be built from a null pointer.
        if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) {
            const char* body = adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(w));
            out.push_back({adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(w)), body != nullptr ? body : ""});
        }
        g_object_unref(w);
    }
    return out;
}

// Finds the first visible alert with exactly this heading, or null. The pointer is borrowed: the
// reference from the list is dropped before returning, and the window lives on through GTK's own
// list of toplevels. Look it up again after running the main loop rather than keeping it, as the
// tests do between waiting for a dialog and answering it.
GtkWidget* editor_message_dialog(const std::string& heading) {
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWidget* found = nullptr;
    // The search ends through the loop condition and not with a break, so the matching item passes
    // the unref below like the others.
    for (guint i = 0; i < g_list_model_get_n_items(toplevels) && found == nullptr; ++i) {
        auto* w = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) &&
            heading == adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(w))) {
            found = w;
        }
        g_object_unref(w);
    }
    return found;
}

void close_message_dialogs() {
    // One dialog is destroyed per round and the list is read again from its start, because
    // destroying a window changes the list being walked. With an editor and two dialogs open,
    // round one removes the first dialog, round two the second, and round three finds only the
    // editor and returns.
    while (true) {
        GListModel* toplevels = gtk_window_get_toplevels();
        GtkWidget* dialog = nullptr;
        for (guint i = 0; i < g_list_model_get_n_items(toplevels) && dialog == nullptr; ++i) {
            auto* w = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
            // Visibility is not asked here, unlike in messages(): hidden dialogs must go too, or
            // they would stay among the toplevels for the next step.
            if (ADW_IS_MESSAGE_DIALOG(w)) dialog = w;
            g_object_unref(w);
        }
        if (dialog == nullptr) return;
        gtk_window_destroy(GTK_WINDOW(dialog));
    }
}

class EditorTestBase : public GuiTest {
protected:
    // Dialogs go first, then the editor window, and the base fixture last, while GTK and the bus
    // it set up are still there. The editor is destroyed and not merely closed, because a closed
    // editor keeps its window for the next use. After an ordinary close the pointer is already
    // null and nothing is left to destroy.
    void TearDown() override {
        close_message_dialogs();
        if (GtkWindow* w = editor::EDITOR_WINDOW.get()) gtk_window_destroy(w);
        GuiTest::TearDown();
    }

    GtkWindow* editor_window() const { return editor::EDITOR_WINDOW.get(); }
    // Searches below the editor window, so a widget of the same name in another window is not
    // found. Null means the form has no such widget; the tests use that to show that a new profile
    // has no delete button.
    GtkWidget* in_editor(const char* name) const { return find_widget(GTK_WIDGET(editor_window()), name); }
    // Replaces the whole content of the row, so no text loaded from the profile remains in front
    // of what is typed. The ASSERT leaves this helper alone: the calling test records the failure
    // and goes on.
    void set_text(const char* name, const std::string& text) const {
        GtkWidget* row = in_editor(name);
        ASSERT_NE(row, nullptr) << name;
        gtk_editable_set_text(GTK_EDITABLE(row), text.c_str());
    }
    // Presents the editor and waits until its look-ups (keys, host tool) have answered.
    void open_editor(const std::optional<profile::BackupProfile>& profile, bool keys_load = true) {
        // The callback counts into the fixture, not into the window, because it can run after the
        // window was closed: a save that was under way still reports when it ends. The editor is
        // given no parent window.
        editor::present(nullptr, profile, [this] { ++saved; });
        ASSERT_NE(editor_window(), nullptr);
        auto form = editor::detail::last_form();
        ASSERT_TRUE(form);
        // The host tool's answer is awaited in every case. The key list is awaited only with
        // `keys_load` true; a service that fails that list passes false here, and the test then
        // watches the key row for the error itself.
        ASSERT_TRUE(iterate_until([&] { return form->host_cli_known && (form->keys_loaded || !keys_load); }));
    }
    void click_save() { ASSERT_TRUE(click(in_editor("profile-save"))); }
    // Returns false on a time-out instead of failing, so that the caller can add the text of the
    // dialog that kept the editor open. A refused save then shows its reason in the test output.
    bool wait_closed() {
        return iterate_until([this] { return editor_window() == nullptr; });
    }

    // How often the editor reported a change to its caller. A completed save and a completed
    // delete count one each; cancelling does not, nor does a connection test that stores the
    // credentials on its own.
    int saved = 0;
};

// The editor against the real service, with the fake backup client behind it and a local listener
// standing for the backup server's address. Profiles are put into the database directly and read
// back through the service, so a test sees what the service would tell any client.
class ProfileEditorTest : public EditorTestBase {
protected:
    // The base fixture comes first, as the sandbox and the fake client are used right after it.
    // The listener must exist before its port is read, because the port is known only from the
    // listener itself.
    void SetUp() override {
        EditorTestBase::SetUp();
        fake().add_datastore("store1");
        fake().add_credential("alice@pbs!nightly", kSecret);
        server_.emplace();
        // Server members are given as JSON text: the host needs its own quotation marks inside the
        // raw string, while the port goes in as a bare number.
        fake().set_server_member("host", R"("127.0.0.1")");
        fake().set_server_member("port", std::to_string(server_->port()));
        docs_ = sandbox().home() / "Documents";
        fs::create_directories(docs_);
    }
    // The reverse of SetUp: the listener is dropped last, so the address the profiles point to
    // stays open while windows and base fixture are taken down.
    void TearDown() override {
        EditorTestBase::TearDown();
        server_.reset();
    }
    // Address and port as typed in the host row. The port comes from the listener and may differ
    // from run to run, so tests compare with this value and not with a literal. Valid between
    // SetUp and TearDown, while the listener exists.
    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    // Inserts a profile past the editor and returns it as GetProfile reports it, not as it was
    // built here. That makes the result fit for comparing with a later get(). `also` may change
    // any field, since it runs after the defaults and before the insert.
    profile::BackupProfile stored_profile(std::vector<profile::HookStep> pre_steps,
                                          const std::function<void(profile::NewProfile&)>& also = {}) {
        auto db = db::Database::open();
        EXPECT_TRUE(db);
        profile::NewProfile n;
        n.name = "Docs";
        n.enabled = true;
        // User, token name and secret go in together, the last two as nightly=secret. Stored, they
        // come apart: the user row later shows alice@pbs!nightly, and db::load_stored_api_token()
        // returns the secret.
        n.repository =
            pbs_repository::encode_repository(parts("alice", host(), std::string("nightly=") + kSecret, "store1"));
        n.backup_id = "pc1";
        n.paths = {docs_.string()};
        n.pre_backup.steps = std::move(pre_steps);
        // Derived from the steps, so stored_profile({}) gives a profile whose pre-backup commands
        // are off. The vector was moved into the member on the line above; the member is what must
        // be asked, not the parameter.
        n.pre_backup.enabled = !n.pre_backup.steps.empty();
        n.retention.enabled = true;
        n.retention.keep_last = 3;
        // The default argument is an empty std::function, and calling an empty one throws; hence
        // the test before the call.
        if (also) also(n);
        auto stored = db->insert_profile(n);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
        // function that returns a profile. A failed insert is recorded with its reason, and id 0
        // is asked for instead.
        EXPECT_TRUE(stored) << stored.error().display();
        return get(stored ? stored->id : 0);
    }
    // Save shows `sentence` alone and keeps the editor open with `stored` unchanged; the editor is
    // then cancelled.
    void expect_save_refused(const std::string& sentence, const profile::BackupProfile& stored) {
        // No dialog may be open when this helper is called: it waits for any message at all, and
        // one left over would be taken for Save's answer. Callers close the connection test's
        // dialog first.
        click_save();
        ASSERT_TRUE(iterate_until([] { return !messages().empty(); }));
        EXPECT_EQ(messages().front().heading, "Could not save");
        EXPECT_EQ(messages().front().body, sentence);
        close_message_dialogs();
        EXPECT_NE(editor_window(), nullptr);
        // Comparing the JSON texts covers every field that is written out, including those the
        // case at hand did not touch, and prints both profiles when they differ.
        EXPECT_EQ(json::to_json(get(stored.id)), json::to_json(stored));
        // The editor is closed through Cancel, so the next case of a loop starts from a fresh form
        // and nothing typed here carries over.
        ASSERT_TRUE(click(in_editor("profile-cancel")));
        ASSERT_TRUE(wait_closed());
    }
    // Opens the editor of the stored profile `id` with `user` and `token` typed into the login
    // fields; returns the number of listings the client has run so far.
    std::size_t type_login(std::int64_t id, const std::string& user, const std::string& token) {
        // The count is taken after the form has opened and the login is typed, so it is the base
        // line for what the test does next. The same count later means the client was not run; a
        // higher one means the login was really tried.
        open_editor(get(id));
        set_text("profile-username", user);
        set_text("profile-api-token", token);
        return fake().calls_of("list").size();
    }
    // Asks the service over the bus. An answer that cannot be parsed is recorded as a failure and
    // an empty profile returned, so callers need no check of their own. The "(x)" format reads a
    // 64-bit integer from variable arguments, which is why the id must keep its exact width.
    profile::BackupProfile get(std::int64_t id) {
        BusClient client(bus());
        auto p = json::from_json<profile::BackupProfile>(client.call_string("GetProfile", g_variant_new("(x)", id)));
        EXPECT_TRUE(p);
        return p ? *p : profile::BackupProfile{};
    }
    // An empty result alone does not tell "no profiles" from an unreadable answer; the EXPECT
    // inside marks the second as a failure, so tests may rely on empty().
    std::vector<profile::BackupProfile> listed() {
        BusClient client(bus());
        auto all = json::from_json<std::vector<profile::BackupProfile>>(client.call_string("ListProfiles"));
        EXPECT_TRUE(all);
        return all ? *all : std::vector<profile::BackupProfile>{};
    }

    // Optional so that it can be created in SetUp, after the base fixture, and dropped in TearDown
    // at a chosen point, not whenever the fixture object dies.
    std::optional<Listener> server_;
    fs::path docs_;
};

TEST_F(ProfileEditorTest, ANewProfileIsSavedOnceHoweverOftenSaveIsClickedAndReadsBack) {
    open_editor(std::nullopt);
    EXPECT_EQ(in_editor("profile-delete"), nullptr);
    // A new profile starts with its name: typing goes there.
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(editor_window()));
    ASSERT_NE(focus, nullptr);
    // The keyboard focus may sit on the text widget inside the row and not on the row itself, so a
    // descendant of the row is accepted as well.
    EXPECT_TRUE(focus == in_editor("profile-name") || gtk_widget_is_ancestor(focus, in_editor("profile-name")));
    // Blanks around the name are cut by saving, while "&" and the tags are ordinary characters of
    // the name: the text comes back as "Docs & <b>more</b>", neither escaped nor read as markup.
    set_text("profile-name", "  Docs & <b>more</b> ");
    set_text("profile-host", host());
    set_text("profile-username", "alice");
    set_text("profile-api-token", std::string("nightly=") + kSecret);
    set_text("profile-datastore", "store1");
    // Emptied on purpose: the saved profile must still have a backup id, which is checked below.
    set_text("profile-backup-id", "");
    // The folder goes straight into the list the form shares with Save, so no folder chooser has
    // to be driven. The same way is used for hook commands further down.
    editor::detail::last_form()->paths->push_back(docs_.string());
    // Three clicks with no wait for an answer between them. One listed profile shows that the
    // service stored one, and `saved` being 1 shows that the caller heard of it once; either could
    // fail without the other.
    click_save();
    click_save();
    click_save();
    ASSERT_TRUE(wait_closed()) << (messages().empty() ? "" : messages().front().body);
    const auto all = listed();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(saved, 1);
    const auto p = get(all.front().id);
    EXPECT_EQ(p.name, "Docs & <b>more</b>");
    EXPECT_EQ(p.paths, std::vector<std::string>{docs_.string()});
    EXPECT_FALSE(p.backup_id.empty());
    EXPECT_EQ(p.schedule.type, profile::ScheduleType::Daily);
    EXPECT_EQ(p.schedule.time, "12:00");
    EXPECT_TRUE(p.api_token_configured);
    // The stored repository still names server, port and datastore, but parsing it gives no
    // secret. The secret's presence shows only in api_token_configured above.
    auto repo = pbs_repository::PbsRepositoryParts::parse(p.repository);
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->host, host());
    EXPECT_EQ(repo->datastore, "store1");
    EXPECT_EQ(repo->api_token_secret(), "");  // the secret went to the vault
}

TEST_F(ProfileEditorTest, ClosingTheEditorDuringASaveIsSafe) {
    open_editor(std::nullopt);
    set_text("profile-name", "Docs");
    set_text("profile-host", host());
    set_text("profile-username", "alice");
    set_text("profile-api-token", std::string("nightly=") + kSecret);
    set_text("profile-datastore", "store1");
    editor::detail::last_form()->paths->push_back(docs_.string());
    click_save();
    // Closed right after the click, before the save's answer is awaited. The window pointer must
    // be null at once, and the save must still run to its end, report to the caller and raise no
    // dialog.
    gtk_window_close(editor_window());
    EXPECT_EQ(editor_window(), nullptr);
    ASSERT_TRUE(iterate_until([this] { return saved == 1; }));
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(ProfileEditorTest, TheExecutionChoiceShowsWholeBesideItsSubtitle) {
    open_editor(std::nullopt);
    GtkWidget* label = find_label(in_editor("profile-execution"), "Desktop (background service)");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(label)), PANGO_ELLIPSIZE_NONE);
    int natural = 0;
    // Measured with -1, that is without a limit on the height, so `natural` is the width the whole
    // text would like. Ellipsizing being off is not enough by itself, as a label can also be given
    // less room than it wants.
    gtk_widget_measure(label, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr, nullptr);
    // A widget has width 0 until it is laid out. Without this wait the comparison below would fail
    // on a label that merely had not been placed yet.
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(label) > 0; }));
    EXPECT_GE(gtk_widget_get_width(label), natural);
}

// In the 600 px wide editor the longer verification depth shows whole beside the row's title.
TEST_F(ProfileEditorTest, TheVerificationDepthShowsWholeInTheNarrowEditor) {
    // The setting is stored before the editor opens, so the form is built with advanced mode
    // already on and the switch need not be clicked.
    advanced_ui::persist_advanced_mode(true);
    open_editor(stored_profile({}, [](profile::NewProfile& n) {
        n.verification.enabled = true;
        n.verification.depth = profile::VerificationDepth::Full;
    }));
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(GTK_WIDGET(editor_window())) > 0; }));
    // Keeps the test honest: in a window grown wider than 600 px the label would fit for another
    // reason, and the check further down would prove nothing about the narrow form.
    EXPECT_LE(gtk_widget_get_width(GTK_WIDGET(editor_window())), 600);
    const auto lifecycle = editor::detail::last_lifecycle();
    ASSERT_TRUE(lifecycle);
    GtkWidget* row = lifecycle->verify_depth;
    // The lower groups of the form are added after the window opens, so the row exists before it
    // is on screen. Its label is looked up and measured only once the row is mapped.
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(row); }));
    GtkWidget* label = find_label(row, "Full (catalog dump per archive)");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(label)), PANGO_ELLIPSIZE_NONE);
    int natural = 0;
    gtk_widget_measure(label, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr, nullptr);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(label) > 0; }));
    EXPECT_GE(gtk_widget_get_width(label), natural);
    // Inside the row, not past its end.
    graphene_rect_t bounds;
    // The bounds are in the row's own coordinates, so the label's right end is its x plus its
    // width. A label starting at 300 and 250 wide ends at 550: inside a row of 560, past the end
    // of one of 540.
    ASSERT_TRUE(gtk_widget_compute_bounds(label, row, &bounds));
    EXPECT_LE(bounds.origin.x + bounds.size.width, gtk_widget_get_width(row));
}

// The editor opens 600 px wide however wide its last opening ended, grown around a wider form:
// one whose content asks for 900 px, or the German one.
TEST_F(ProfileEditorTest, EachOpeningStartsAtTheDefaultWidth) {
    const auto p = stored_profile({});
    struct Case {
        const char* form;
        std::optional<i18n::UiLanguage> language;
        int content_width;  // -1: as wide as the form is
    };
    // Two ways to a form wider than 600 px. The first asks for 900 px in English; the second asks
    // for nothing (-1 leaves the size request unset) and relies on the longer German texts.
    for (const Case& c : {Case{"900 px wide", std::nullopt, 900}, Case{"German", i18n::UiLanguage::German, -1}}) {
        SCOPED_TRACE(c.form);
        {
            // The order of these two matters, as they are destroyed in reverse: the German scope
            // ends first and the return to the suite's English comes after it. Both end with the
            // block, so the second opening below is in English again.
            std::optional<BackToSuiteEnglish> english;
            std::optional<LanguageScope> scope;
            if (c.language) {
                english.emplace();
                scope.emplace(sandbox(), *c.language);
            }
            open_editor(get(p.id));
            GtkWidget* window = GTK_WIDGET(editor_window());
            gtk_widget_set_size_request(adw_window_get_content(ADW_WINDOW(window)), c.content_width, -1);
            // Proves that the window really grew before it is closed. If it stayed at 600 px, the
            // check after the second opening would pass without testing anything.
            ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(window) > 600; }));
            ASSERT_TRUE(click(in_editor("profile-cancel")));
            ASSERT_TRUE(wait_closed());
        }
        open_editor(get(p.id));
        // The width is read from the window's surface, and only after a frame has been drawn, so
        // that it is the size the window was shown with.
        ASSERT_TRUE(draw_frame(editor_window()));
        EXPECT_EQ(gdk_surface_get_width(gtk_native_get_surface(GTK_NATIVE(editor_window()))), 600);
        ASSERT_TRUE(click(in_editor("profile-cancel")));
        ASSERT_TRUE(wait_closed());
    }
}

TEST_F(ProfileEditorTest, SaveChecksShowTheFirstFailureAndSendNothing) {
    open_editor(std::nullopt);
    // Only the name is filled in. Of the many things still missing, the server's host is the one
    // reported, and a single sentence is shown, not a list. The empty listing afterwards shows
    // that nothing reached the service.
    set_text("profile-name", "Docs");
    click_save();
    ASSERT_TRUE(iterate_until([] { return !messages().empty(); }));
    EXPECT_EQ(messages().front().heading, "Could not save");
    EXPECT_EQ(messages().front().body, "PBS hostname is required.");
    EXPECT_NE(editor_window(), nullptr);
    EXPECT_TRUE(listed().empty());
}

TEST_F(ProfileEditorTest, AnUnchangedStepKeepsItsNameAndWorkingFolder) {
    // One step with a name and a working folder, one with neither. The form handles commands as
    // plain strings, so name and folder are not visible in it and must be brought back for a
    // command that did not change. The appended command has nothing to inherit and is stored with
    // an empty name and no folder.
    const std::vector<profile::HookStep> steps{{"dump", "pg_dump db > /tmp/db.sql && true", std::string("/srv")},
                                               {"", "echo done", std::nullopt}};
    const auto p = stored_profile(steps);
    open_editor(p);
    EXPECT_NE(in_editor("profile-delete"), nullptr);
    // The commands show unchanged, as plain text.
    EXPECT_EQ(*editor::detail::last_form()->pre_commands,
              (std::vector<std::string>{"pg_dump db > /tmp/db.sql && true", "echo done"}));
    editor::detail::last_form()->pre_commands->push_back("echo new");
    click_save();
    ASSERT_TRUE(wait_closed()) << (messages().empty() ? "" : messages().front().body);
    const auto after = get(p.id);
    const std::vector<profile::HookStep> expected{steps[0], steps[1], {"", "echo new", std::nullopt}};
    EXPECT_EQ(after.pre_backup.steps, expected);
    EXPECT_TRUE(after.retention.enabled);
    EXPECT_EQ(saved, 1);
}

TEST_F(ProfileEditorTest, SaveWithoutChangesSendsEveryStoredValueBack) {
    // Values the rows' offered ranges and presets lack: each row must show and send back its own.
    const auto p = stored_profile({{"", "echo before", std::nullopt}}, [](profile::NewProfile& n) {
        n.pre_backup.timeout_secs = 30;
        n.post_backup.enabled = true;
        n.post_backup.steps = {{"", "echo after", std::nullopt}};
        n.post_backup.timeout_secs = 100000;
        n.conditions.bandwidth_limit_kib_s = 700;
        n.conditions.require_network = {"Office", "Home"};
        // Given by position; the second value is the number of days after which the state becomes
        // critical, checked by name at the end of the test.
        n.health_check = {0, 400};
        n.retention.keep_last = 12000;
        n.schedule = {profile::ScheduleType::Weekly, std::string("03:30"), std::uint8_t{7}, std::nullopt};
    });
    open_editor(p);
    GtkWidget* bandwidth = in_editor("profile-bandwidth");
    ASSERT_NE(bandwidth, nullptr);
    // The selected item's text is compared and not its index. A value outside the presets needs an
    // entry of its own in the list, here "700 KiB/s"; falling back to a neighbouring preset would
    // change the profile on the next save.
    auto* chosen = GTK_STRING_OBJECT(adw_combo_row_get_selected_item(ADW_COMBO_ROW(bandwidth)));
    EXPECT_STREQ(gtk_string_object_get_string(chosen), "700 KiB/s");
    GtkWidget* network = in_editor("profile-network");
    ASSERT_NE(network, nullptr);
    chosen = GTK_STRING_OBJECT(adw_combo_row_get_selected_item(ADW_COMBO_ROW(network)));
    // Two required networks appear as one entry with the names joined by a comma, in stored order,
    // and are sent back as two.
    EXPECT_STREQ(gtk_string_object_get_string(chosen), "Office, Home");
    click_save();
    ASSERT_TRUE(wait_closed()) << (messages().empty() ? "" : messages().front().body);
    const auto after = get(p.id);
    struct Row {
        const char* what;
        std::string before;
        std::string now;
    };
    // Numbers, lists and whole structures all become JSON text, so that one table can hold them
    // and a difference is printed in readable form.
    const auto text = [](const auto& value) { return json::to_json(value); };
    const std::vector<Row> rows{
        {"pre-backup time-out", text(p.pre_backup.timeout_secs), text(after.pre_backup.timeout_secs)},
        {"post-backup time-out", text(p.post_backup.timeout_secs), text(after.post_backup.timeout_secs)},
        {"upload speed", text(p.conditions.bandwidth_limit_kib_s), text(after.conditions.bandwidth_limit_kib_s)},
        {"networks", text(p.conditions.require_network), text(after.conditions.require_network)},
        {"health thresholds", text(p.health_check), text(after.health_check)},
        {"retention", text(p.retention), text(after.retention)},
        {"verification", text(p.verification), text(after.verification)},
        {"schedule", text(p.schedule), text(after.schedule)},
        {"post-backup", text(p.post_backup), text(after.post_backup)},
    };
    // EXPECT in a loop and not ASSERT: one run then names every value that was lost instead of
    // stopping at the first.
    for (const auto& row : rows) EXPECT_EQ(row.now, row.before) << row.what;
    // The table compares before with after, which would also agree if a value had been altered on
    // its way into the database. These two lines check that the unusual values were stored in the
    // first place.
    EXPECT_EQ(p.conditions.bandwidth_limit_kib_s, 700u);
    EXPECT_EQ(p.health_check.critical_after_days, 400u);
}

TEST_F(ProfileEditorTest, DeleteAsksFirstAndCancelKeepsTheProfile) {
    const auto p = stored_profile({});
    open_editor(p);
    ASSERT_TRUE(click(in_editor("profile-delete")));
    ASSERT_TRUE(iterate_until([] { return editor_message_dialog("Delete profile?") != nullptr; }));
    // It names the profile it deletes.
    EXPECT_STREQ(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(editor_message_dialog("Delete profile?"))),
                 "The profile «Docs» is deleted. This cannot be undone.");
    // The response is given to the dialog directly, by its id and not by its label, so translated
    // button texts do not matter. Cancel must leave both the profile and the open editor in place.
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(editor_message_dialog("Delete profile?")), "cancel");
    EXPECT_EQ(listed().size(), 1u);
    EXPECT_NE(editor_window(), nullptr);
    // Asked again from the start: a cancelled question must not count as consent, nor block the
    // next one.
    ASSERT_TRUE(click(in_editor("profile-delete")));
    ASSERT_TRUE(iterate_until([] { return editor_message_dialog("Delete profile?") != nullptr; }));
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(editor_message_dialog("Delete profile?")), "delete");
    ASSERT_TRUE(wait_closed());
    EXPECT_TRUE(listed().empty());
    // Deleting reports to the caller just as saving does, so that lists outside the editor can
    // follow. The cancelled attempt has added nothing.
    EXPECT_EQ(saved, 1);
}

// The window stays between uses: the next profile's editor shows that profile alone, and what the
// last use still had running (a save, a connection test) neither closes it nor speaks over it.
TEST_F(ProfileEditorTest, TheNextProfileGetsTheWindowAloneAndTheLastOnesLateAnswersStayOut) {
    present();  // the main window, for the toasts
    std::vector<std::string> toasts;
    util::detail::set_toast_observer([&toasts](const std::string& text) { toasts.push_back(text); });
    const auto a = stored_profile({{"dump", "echo only-in-a", std::nullopt}});
    // Built from the first profile and then made different in name, folder and commands, each with
    // a mark of its own. Whatever of the first profile remained in the window would be found by
    // its text.
    auto b = a.to_new_profile();
    b.name = "Music";
    b.paths = {"/srv/only-in-b"};
    b.pre_backup = {};
    auto db = db::Database::open();
    ASSERT_TRUE(db);
    auto inserted = db->insert_profile(b);
    ASSERT_TRUE(inserted) << inserted.error().display();
    const auto b_stored = get(inserted->id);

    open_editor(a);
    GtkWindow* first = editor_window();
    // Kept so that the first form's rows can still be watched after the second form has taken its
    // place in the window.
    const auto form_a = editor::detail::last_form();
    // A connection test and a save are both started, and the window is closed without waiting for
    // either. Their answers then arrive while the other profile is shown.
    ASSERT_TRUE(click(in_editor("profile-test-connection-button")));
    click_save();
    gtk_window_close(editor_window());
    EXPECT_EQ(editor_window(), nullptr);

    open_editor(b_stored);
    // The same window object is used again. That is what gives the checks below their point: an
    // answer acting on "the editor window" would now hit the second profile's form.
    EXPECT_EQ(editor_window(), first);
    // A's save and test come back while B is shown.
    ASSERT_TRUE(iterate_until([&] { return saved == 1 && gtk_widget_get_sensitive(form_a->test_row); },
                              std::chrono::seconds(60)));
    // A's test answer went to the main window as a toast, not over B's form.
    ASSERT_TRUE(iterate_until([&] { return !toasts.empty(); }));
    util::detail::set_toast_observer(nullptr);
    // rfind with start position 0 can match only at the very beginning, so this asks whether the
    // text starts with the sentence. What follows the colon is left open.
    EXPECT_EQ(toasts.front().rfind("Connection successful: ", 0), 0u) << toasts.front();
    EXPECT_EQ(editor_window(), first);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(first)));
    EXPECT_TRUE(messages().empty());
    const auto form_b = editor::detail::last_form();
    EXPECT_NE(form_b, form_a);
    EXPECT_EQ(*form_b->paths, b.paths);
    EXPECT_TRUE(form_b->pre_commands->empty());
    GtkWidget* shown = GTK_WIDGET(first);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(in_editor("profile-name"))), "Music");
    // Looking the row up by name gives the second form's own row, so no row of the first form is
    // left in the window under that name.
    EXPECT_EQ(in_editor("profile-name"), form_b->name_row);
    EXPECT_NE(find_label(shown, "/srv/only-in-b"), nullptr);
    EXPECT_EQ(find_label(shown, docs_.string()), nullptr);
    EXPECT_EQ(find_label(shown, "echo only-in-a"), nullptr);

    ASSERT_TRUE(click(in_editor("profile-cancel")));
    ASSERT_TRUE(wait_closed());
    // Still the one save of the first profile: cancelling the second editor reports nothing, and
    // the stored profiles below are as each was last saved.
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(get(a.id).pre_backup.steps.size(), 1u);
    EXPECT_EQ(get(b_stored.id).name, "Music");
}

TEST_F(ProfileEditorTest, ConnectionTestReportsARefusalAndAMissingField) {
    open_editor(std::nullopt);
    GtkWidget* row = in_editor("profile-test-connection");
    ASSERT_TRUE(click(in_editor("profile-test-connection-button")));
    ASSERT_TRUE(iterate_until([] { return !messages().empty(); }));
    EXPECT_EQ(messages().front().heading, "Could not test connection");
    EXPECT_EQ(messages().front().body, "PBS hostname is required.");
    // Needed before the next attempt, which waits for a message to appear and would otherwise be
    // content with this one.
    close_message_dialogs();

    set_text("profile-host", host());
    set_text("profile-username", "alice");
    // A proper UUID, but not the one the fake knows. It passes the editor's check of the form and
    // is refused only when the login is tried, which is the refusal wanted here.
    set_text("profile-api-token", "nightly=0000aaaa-9d3f-4a6e-8b5c-0f1e2d3c4b5a");
    set_text("profile-datastore", "store1");
    ASSERT_TRUE(click(in_editor("profile-test-connection-button")));
    // Checked directly after the click: the row must be greyed out and say so before any answer
    // can come, or a second press could start a second test.
    EXPECT_FALSE(gtk_widget_get_sensitive(row));
    EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(row)), "Testing…");
    // A second press while the test runs does nothing.
    ASSERT_TRUE(click(in_editor("profile-test-connection-button")));
    ASSERT_TRUE(iterate_until([] { return !messages().empty(); }, std::chrono::seconds(60)));
    // One dialog for two presses shows that the second started no test of its own.
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages().front().heading, "Could not test connection");
    EXPECT_FALSE(messages().front().body.empty());
    EXPECT_TRUE(gtk_widget_get_sensitive(row));
    EXPECT_STREQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(row)), "Check whether login details work.");
    EXPECT_TRUE(listed().empty());
}

TEST_F(ProfileEditorTest, APassingTestOfAStoredProfileSavesTheCredentialsBack) {
    auto p = stored_profile({});
    {
        // The repository is rewritten with the token's name but no secret, and with a namespace
        // the test will have to clear. The block closes the database handle before the service is
        // asked for the profile again.
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        auto n = p.to_new_profile();
        n.namespace_ = "old";
        n.repository = pbs_repository::encode_repository(parts("alice", host(), "nightly", "store1"));
        ASSERT_TRUE(db->update_profile(p.id, n));
    }
    p = get(p.id);
    open_editor(p);
    set_text("profile-api-token", kSecret);  // the bare secret: the stored token name is added
    set_text("profile-namespace", "");
    ASSERT_TRUE(click(in_editor("profile-test-connection-button")));
    ASSERT_TRUE(iterate_until([] { return !messages().empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(messages().front().heading, "Connection successful");
    EXPECT_EQ(messages().front().body, "PBS accepted the credentials and saved them for scheduled backups.");
    const auto after = get(p.id);
    // Clearing the row must store "no namespace", not an empty one. It also shows that a passing
    // test saves the login fields as they stand in the form, namespace included.
    EXPECT_EQ(after.namespace_, std::nullopt);
    EXPECT_TRUE(after.api_token_configured);
    // Credentials stored by the test are not a Save: the caller hears nothing and the editor stays
    // open for further changes.
    EXPECT_EQ(saved, 0);
    EXPECT_NE(editor_window(), nullptr);
}

// The window is titled for what it edits, in the language of the moment: the window list, Alt+Tab
// (the X window's name) and screen readers name it by that title.
TEST_F(ProfileEditorTest, TheWindowIsTitledForWhatItEdits) {
    const auto stored = stored_profile({});
    struct Case {
        const char* what;
        std::optional<profile::BackupProfile> profile;
        const char* title;
    };
    // The titles here are the English source texts; each pass translates them in the language then
    // in force. The editor is presented four times without being closed in between, so the title
    // must be set on every opening and not once when the window is made.
    const Case cases[] = {{"new", std::nullopt, "New profile"}, {"stored", stored, "Edit profile"}};
    const BackToSuiteEnglish back_to_english;
    for (const auto language : {i18n::UiLanguage::English, i18n::UiLanguage::German}) {
        std::optional<LanguageScope> scope;
        if (language != i18n::UiLanguage::English) scope.emplace(sandbox(), language);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + std::string(*i18n::language_code(language)));
            open_editor(c.profile);
            const std::string expected = i18n::tr_fmt(c.title);
            if (language == i18n::UiLanguage::German) {
                // Guards against a missing translation. The English text would then come back
                // unchanged, and the comparison below would pass on an untranslated title.
                EXPECT_NE(expected, c.title);
            }
            const char* title = gtk_window_get_title(editor_window());
            EXPECT_EQ(std::string(title != nullptr ? title : "(none)"), expected);
            EXPECT_TRUE(accessible_text_is(GTK_WIDGET(editor_window()), GTK_ACCESSIBLE_PROPERTY_LABEL, expected));
        }
    }
}

// A destroyed editor window is not shown again: gtk_window_destroy() takes it out of the toplevels
// (the window list, screen readers) without freeing it while the editor keeps it.
TEST_F(ProfileEditorTest, AnEditorWindowDestroyedIsNotShownAgain) {
    // Compares pointers while walking GTK's list, so it also works for a window that has been
    // destroyed but is still held. Each item is released in every pass, and the walk goes to the
    // end even after a match.
    auto toplevel = [](GtkWindow* window) {
        GListModel* toplevels = gtk_window_get_toplevels();
        bool found = false;
        for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
            auto* each = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
            found = found || each == window;
            g_object_unref(each);
        }
        return found;
    };
    open_editor(std::nullopt);
    GtkWindow* first = editor_window();
    EXPECT_TRUE(toplevel(first));
    const HeldWidgets held({GTK_WIDGET(first)});  // its address stays its own
    // Destroyed behind the editor's back, not closed through it. After an ordinary close the same
    // window is used again; after this, a new one has to be made.
    gtk_window_destroy(first);
    open_editor(std::nullopt);
    EXPECT_NE(editor_window(), first);
    EXPECT_TRUE(toplevel(editor_window()));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(editor_window())));
}

// The stored secret is kept for edits of anything but the server and login; a changed server asks
// for the secret again (the token row says why) and nothing is sent until it is entered.
TEST_F(ProfileEditorTest, AChangedServerAsksForTheSecretAgainBeforeSaving) {
    const auto p = stored_profile({});
    open_editor(p);
    GtkWidget* token = in_editor("profile-api-token");
    ASSERT_NE(token, nullptr);
    // Reads the title anew on each call, because it changes with the fields. The row's title shows
    // at every step whether a secret is being asked for.
    const auto title = [token] { return std::string(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(token))); };
    EXPECT_EQ(title(), "API token");
    const std::string why = "API token: enter its secret again";

    set_text("profile-host", "198.51.100.7");
    EXPECT_EQ(title(), why);
    EXPECT_TRUE(accessible_text_is(token, GTK_ACCESSIBLE_PROPERTY_LABEL, why));
    EXPECT_TRUE(accessible_text_is(token, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   "Enter the API token's secret again: a stored secret is only ever sent to the "
                                   "server, user and token it was saved for."));
    click_save();
    ASSERT_TRUE(iterate_until([] { return !messages().empty(); }));
    // The sentence names both servers, the stored one without the port its host row carries. It
    // must not contain the stored secret, which the check after it makes sure of.
    EXPECT_EQ(messages().front().heading, "Could not save");
    EXPECT_EQ(messages().front().body,
              "The server 198.51.100.7 is not the server 127.0.0.1 the stored API token secret was saved for. Enter "
              "the API token's secret again: a stored secret is only ever sent to the server, user and token it was "
              "saved for.");
    EXPECT_EQ(messages().front().body.find(kSecret), std::string::npos);
    close_message_dialogs();
    EXPECT_NE(editor_window(), nullptr);
    EXPECT_EQ(get(p.id).repository, p.repository);

    // The stored server again, or another user: the reason follows the fields.
    set_text("profile-host", host());
    EXPECT_EQ(title(), "API token");
    set_text("profile-username", "bob");
    EXPECT_EQ(title(), why);
    set_text("profile-username", "alice@pbs!nightly");
    EXPECT_EQ(title(), "API token");

    // The new server with its own secret is saved, and that secret is stored.
    const std::string other = "0000aaaa-9d3f-4a6e-8b5c-0f1e2d3c4b5a";
    set_text("profile-host", "198.51.100.7");
    set_text("profile-api-token", other);
    EXPECT_EQ(title(), "API token");
    click_save();
    ASSERT_TRUE(wait_closed()) << (messages().empty() ? "" : messages().front().body);
    auto parts = pbs_repository::PbsRepositoryParts::parse(get(p.id).repository);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, "198.51.100.7");
    EXPECT_EQ(parts->token, "nightly");
    EXPECT_EQ(db::load_stored_api_token(p.id).value_or(""), other);
}

// A certificate fingerprint pinned where none was asks for the secret again, as a changed server
// does; the bare secret typed then is taken for the token the user row already names.
TEST_F(ProfileEditorTest, APinnedFingerprintAsksForTheSecretAndTakesWhatIsTyped) {
    // Pasted as the server's own tools print it; the service pins its 32 digit pairs.
    const std::string pin =
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
    // The expected stored form: the same 32 pairs in lower case, without the label typed in front
    // of them below.
    const std::string pinned = text::lower_ascii(pin);
    const auto p = stored_profile({});
    open_editor(p);
    GtkWidget* token = in_editor("profile-api-token");
    ASSERT_NE(token, nullptr);
    const auto title = [token] { return std::string(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(token))); };
    EXPECT_EQ(title(), "API token");
    set_text("profile-fingerprint", "SHA256 Fingerprint=" + pin);
    EXPECT_EQ(title(), "API token: enter its secret again");
    click_save();
    ASSERT_TRUE(iterate_until([] { return !messages().empty(); }));
    EXPECT_EQ(messages().front().body,
              "The server's certificate fingerprint " + pinned +
                  " was not pinned when the stored API token secret was saved. Enter the API token's secret again: a "
                  "stored secret is only ever sent to the server, user and token it was saved for.");
    close_message_dialogs();
    // The refused save must not have pinned anything. Clearing the row then withdraws the demand
    // for the secret, and entering the fingerprint again brings back the state to be resolved.
    EXPECT_EQ(get(p.id).server_fingerprint, std::nullopt);
    set_text("profile-fingerprint", "");
    EXPECT_EQ(title(), "API token");
    set_text("profile-fingerprint", "SHA256 Fingerprint=" + pin);

    // What the next step rests on: the user row already names the token, so a bare secret in the
    // token row can be taken for that one. Were the row different, the save below would test
    // another case.
    ASSERT_STREQ(gtk_editable_get_text(GTK_EDITABLE(in_editor("profile-username"))), "alice@pbs!nightly");
    const std::string other = "0000aaaa-9d3f-4a6e-8b5c-0f1e2d3c4b5a";
    set_text("profile-api-token", other);
    EXPECT_EQ(title(), "API token");
    click_save();
    ASSERT_TRUE(wait_closed()) << (messages().empty() ? "" : messages().front().body);
    EXPECT_EQ(get(p.id).server_fingerprint, pinned);
    EXPECT_EQ(db::load_stored_api_token(p.id).value_or(""), other);
}

// A secret typed in a form the backup client would not be handed as typed is refused by Save and
// by the connection test with the sentence naming the form; the editor stays open, and the stored
// profile and secret stay as they were. One in the server's form is saved and stored as typed.
TEST_F(ProfileEditorTest, ASecretNotInTheServersFormIsRefusedAndTheStoredOneStays) {
    const auto p = stored_profile({});
    const std::string sentence =
        "The API token secret is not in the form PBS gives it: enter the secret PBS showed once when the token was "
        "created, a UUID such as 0d2f5c3a-1b4e-4c6d-8e9f-0a1b2c3d4e5f.";
    struct Case {
        const char* what;
        std::string user, token;
        // Serves both as the expected value and as the switch between the two outcomes: an empty
        // string picks the path that expects a refusal.
        std::string stored;  // the secret stored afterwards; empty: refused
    };
    const std::string uuid = "0000aaaa-9d3f-4a6e-8b5c-0f1e2d3c4b5a";
    // The accepted case stands last because it replaces the stored secret, while the refused ones
    // compare with the original profile and secret. The third case has all 32 hex digits and is
    // still refused, as the hyphens are part of the form.
    const std::vector<Case> cases = {
        {"a short secret beside the user's token name", "alice@pbs!nightly", "newsecret-1234", ""},
        {"a short secret after its token name", "alice", "nightly=newsecret-1234", ""},
        {"a secret of 32 hex digits", "alice", "nightly=0000aaaa9d3f4a6e8b5c0f1e2d3c4b5a", ""},
        {"a secret with a dot", "alice@pbs!nightly", "0000aaaa.9d3f-4a6e-8b5c-0f1e2d3c4b5a", ""},
        {"a UUID beside the user's token name", "alice@pbs!nightly", uuid, uuid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t runs = type_login(p.id, c.user, c.token);
        ASSERT_TRUE(click(in_editor("profile-test-connection-button")));
        ASSERT_TRUE(iterate_until([] { return !messages().empty(); }, std::chrono::seconds(60)));
        EXPECT_EQ(messages().front().heading, "Could not test connection");  // the fake knows another secret
        if (c.stored.empty()) {
            EXPECT_EQ(messages().front().body, sentence);
            // An unchanged number of listings shows that the refusal came from the form check,
            // before any client was started. In the accepted case the number grows, and the
            // failure there is the server's answer.
            EXPECT_EQ(fake().calls_of("list").size(), runs);
        } else {
            EXPECT_GT(fake().calls_of("list").size(), runs);
        }
        close_message_dialogs();
        if (c.stored.empty()) {
            expect_save_refused(sentence, p);
            EXPECT_EQ(db::load_stored_api_token(p.id).value_or(""), kSecret);
        } else {
            // The test just failed at the fake, yet Save goes through: a failed connection test
            // does not bar storing a secret whose form is right.
            click_save();
            ASSERT_TRUE(wait_closed()) << (messages().empty() ? "" : messages().front().body);
            EXPECT_EQ(db::load_stored_api_token(p.id).value_or(""), c.stored);
        }
    }
}

// A token pasted whole as the server shows or sends it is split by Save into its user, name and
// secret (the row keeps the user and the name, the vault the secret); a user field the server would
// refuse is refused by the connection test and Save alike with the sentence naming the field, no
// client run, the stored profile and secret as they were.
TEST_F(ProfileEditorTest, APastedTokenIsSplitAndAUserTheServerRefusesIsNamed) {
    const auto p = stored_profile({});
    const std::string uuid = "2222cccc-9d3f-4a6e-8b5c-0f1e2d3c4b5a";
    struct Case {
        const char* what;
        std::string user, token;
        std::string refusal;  // empty: saved with the pasted secret
    };
    // Accepted forms come first and all lead to the same user, token and secret, so the refused
    // cases after them can expect that secret to be still stored. In "a!b@pbs!tok" the first "!"
    // belongs to the user name; the token's name begins after the one that follows the realm,
    // which gives «tok».
    const std::vector<Case> cases = {
        // First, so that the secret the profile was stored with is still there to be kept wrongly.
        {"the API header's form with a full stop after it", "alice@pbs", "alice@pbs!nightly:" + uuid + ".", ""},
        {"the API header's form", "alice", "alice@pbs!nightly:" + uuid, ""},
        {"the header with its name", "alice@pbs", "PBSAPIToken=alice@pbs!nightly:" + uuid, ""},
        {"the generator's JSON", "alice@pbs!nightly", R"({"tokenid": "alice@pbs!nightly", "value": ")" + uuid + "\"}",
         ""},
        {"a user name holding \"!\" beside a line naming another token", "a!b@pbs!tok", "PBS_PASSWORD=" + uuid,
         "The user field names the API token «tok», the API token field another one, «PBS_PASSWORD». Enter the "
         "secret alone or as tok=SECRET, or name «PBS_PASSWORD» in the user field to use that token."},
        {"the secret pasted twice", "alice@pbs", "alice@pbs!nightly:" + uuid + ":" + uuid,
         "The API token secret is not in the form PBS gives it: enter the secret PBS showed once when the token was "
         "created, a UUID such as 0d2f5c3a-1b4e-4c6d-8e9f-0a1b2c3d4e5f."},
        {"two \"!\" before the token name", "alice@pbs!!nightly", uuid,
         "The user field names more than one API token: after user@realm write one \"!\" and the token name, for "
         "example alice@pbs!nightly."},
        {"a blank in the user name", "Alice Smith@pbs!nightly", uuid,
         "The user field cannot be used: the user name before \"@\" must not be empty or hold blanks, control "
         "characters, \":\" or \"/\". Write it as user@realm, for example alice@pbs, or user@realm!tokenname."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Read again in every pass, because the accepted cases rewrite the profile. Comparing with
        // the profile from the start of the test would report their changes as damage done by a
        // refusal.
        const profile::BackupProfile before = get(p.id);
        const std::size_t runs = type_login(p.id, c.user, c.token);
        if (!c.refusal.empty()) {
            ASSERT_TRUE(click(in_editor("profile-test-connection-button")));
            ASSERT_TRUE(iterate_until([] { return !messages().empty(); }));
            EXPECT_EQ(messages().front().heading, "Could not test connection");
            EXPECT_EQ(messages().front().body, c.refusal);
            close_message_dialogs();
        }
        if (c.refusal.empty()) {
            click_save();
            ASSERT_TRUE(wait_closed()) << (messages().empty() ? "" : messages().front().body);
            auto stored = pbs_repository::PbsRepositoryParts::parse(get(p.id).repository);
            ASSERT_TRUE(stored);
            // The same result is expected however the login was split between the two rows: the
            // realm is there even where only "alice" was typed, and the token's name even where
            // the user row lacked it.
            EXPECT_EQ(stored->user, "alice@pbs");
            EXPECT_EQ(stored->token, "nightly");
            EXPECT_EQ(db::load_stored_api_token(p.id).value_or(""), uuid);
            continue;
        }
        expect_save_refused(c.refusal, before);
        // Counted over the connection test and Save together, since the base line was taken before
        // either was pressed.
        EXPECT_EQ(fake().calls_of("list").size(), runs);
        EXPECT_EQ(db::load_stored_api_token(p.id).value_or(""), uuid);  // as the last paste saved it
    }
}

// A line pasted from a script's environment ("PBS_PASSWORD=…") beside a user that names its token
// would be stored as a token of that name, and every backup would log in as a token that does not
// exist: the connection test and Save refuse it, naming both tokens in the language of the moment,
// run no client and leave the stored profile and secret as they were. The secret alone, or with
// the user's token name, is taken as before.
TEST_F(ProfileEditorTest, APastedLineNamingAnotherTokenIsRefusedAndTheUsersTokenIsKept) {
    const auto p = stored_profile({});
    const std::string other = "0000aaaa-9d3f-4a6e-8b5c-0f1e2d3c4b5a";
    const BackToSuiteEnglish back_to_english;
    // The two headings and the sentence are spelled out per language and not run through the
    // translator, so a wrong or missing translation shows up as a difference.
    struct Case {
        i18n::UiLanguage language;
        std::string test_heading, save_heading, sentence;
    };
    const std::vector<Case> cases = {
        {i18n::UiLanguage::English, "Could not test connection", "Could not save",
         "The user field names the API token «nightly», the API token field another one, «PBS_PASSWORD». Enter the "
         "secret alone or as nightly=SECRET, or name «PBS_PASSWORD» in the user field to use that token."},
        {i18n::UiLanguage::German, "Verbindung konnte nicht getestet werden", "Speichern nicht möglich",
         "Das Benutzerfeld nennt das API-Token «nightly», das Feld API-Token ein anderes, «PBS_PASSWORD». Geben Sie "
         "das Geheimnis allein oder als nightly=GEHEIMNIS ein, oder nennen Sie «PBS_PASSWORD» im Benutzerfeld, um "
         "jenes Token zu verwenden."},
        {i18n::UiLanguage::French, "Impossible de tester la connexion", "Enregistrement impossible",
         "Le champ utilisateur nomme le jeton d’API «nightly», le champ du jeton d’API un autre, «PBS_PASSWORD». "
         "Saisissez le secret seul ou sous la forme nightly=SECRET, ou nommez «PBS_PASSWORD» dans le champ "
         "utilisateur pour utiliser ce jeton."},
        {i18n::UiLanguage::Italian, "Impossibile testare la connessione", "Impossibile salvare",
         "Il campo utente indica il token API «nightly», il campo del token API un altro, «PBS_PASSWORD». Inserisci "
         "il segreto da solo o come nightly=SEGRETO, oppure indica «PBS_PASSWORD» nel campo utente per usare quel "
         "token."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(*i18n::language_code(c.language)));
        std::optional<LanguageScope> scope;
        // English is the suite's own language and needs no scope. For the others the scope ends
        // with the loop's pass, after the editor was closed, so every opening builds its form in
        // one language.
        if (c.language != i18n::UiLanguage::English) scope.emplace(sandbox(), c.language);
        open_editor(get(p.id));
        ASSERT_STREQ(gtk_editable_get_text(GTK_EDITABLE(in_editor("profile-username"))), "alice@pbs!nightly");
        set_text("profile-api-token", "PBS_PASSWORD=" + other);
        const std::size_t runs = fake().calls_of("list").size();

        ASSERT_TRUE(click(in_editor("profile-test-connection-button")));
        ASSERT_TRUE(iterate_until([] { return !messages().empty(); }));
        EXPECT_EQ(messages().front().heading, c.test_heading);
        EXPECT_EQ(messages().front().body, c.sentence);
        close_message_dialogs();

        click_save();
        ASSERT_TRUE(iterate_until([] { return !messages().empty(); }));
        EXPECT_EQ(messages().front().heading, c.save_heading);
        EXPECT_EQ(messages().front().body, c.sentence);
        // The refusal names the two tokens but must not repeat the secret that was pasted after
        // the equals sign.
        EXPECT_EQ(messages().front().body.find(other), std::string::npos);
        close_message_dialogs();
        EXPECT_NE(editor_window(), nullptr);
        EXPECT_EQ(fake().calls_of("list").size(), runs);
        EXPECT_EQ(json::to_json(get(p.id)), json::to_json(p));
        EXPECT_EQ(db::load_stored_api_token(p.id).value_or(""), kSecret);
        ASSERT_TRUE(click(in_editor("profile-cancel")));
        ASSERT_TRUE(wait_closed());
    }

    // The secret alone, and the secret after the user's own token name: that token's new secret.
    const std::string again = "1111bbbb-9d3f-4a6e-8b5c-0f1e2d3c4b5a";
    for (const std::string& typed : {other, "nightly=" + again}) {
        SCOPED_TRACE(typed);
        open_editor(get(p.id));
        set_text("profile-api-token", typed);
        const std::size_t runs = fake().calls_of("list").size();
        ASSERT_TRUE(click(in_editor("profile-test-connection-button")));
        ASSERT_TRUE(iterate_until([] { return !messages().empty(); }, std::chrono::seconds(60)));
        // A higher count means the form check let the text through and the login was tried. The
        // dialog that ends the wait is the server's refusal, so its text is not checked here.
        EXPECT_GT(fake().calls_of("list").size(), runs);  // tried at the server (which knows another secret)
        close_message_dialogs();
        click_save();
        ASSERT_TRUE(wait_closed()) << (messages().empty() ? "" : messages().front().body);
        auto stored = pbs_repository::PbsRepositoryParts::parse(get(p.id).repository);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->user, "alice@pbs");
        EXPECT_EQ(stored->token, "nightly");
        // The prefix "nightly=" must not be stored: the second pass types name and secret but
        // expects the secret alone.
        EXPECT_EQ(db::load_stored_api_token(p.id).value_or(""), typed == other ? other : again);
    }
}

// A namespace or datastore the server would not take is refused by Save with the sentence alone,
// as every other check of the form is (no "Failed to save profile:" in front: nothing failed, the
// profile was not sent), and the stored profile stays as it was.
TEST_F(ProfileEditorTest, ANamespaceOrDatastoreTheServerWouldNotTakeIsRefusedWithItsSentenceAlone) {
    const auto p = stored_profile({});
    struct Case {
        const char* row;
        std::string text, sentence;
    };
    // Each text breaks one rule. "team//alice" has an empty level between its slashes; "store 1"
    // has 7 characters, well within 3 to 32, so the blank is what is refused.
    const std::vector<Case> cases = {
        {"profile-namespace", "team//alice",
         "The namespace «team//alice» cannot be used: a namespace has at most 7 levels joined by \"/\" and 255 "
         "characters in all, each level only the letters A to Z and a to z, the digits 0 to 9, \"_\", \".\" and "
         "\"-\", beginning with a letter, a digit or \"_\"."},
        {"profile-datastore", "store 1",
         "The datastore «store 1» cannot be used: a datastore name has 3 to 32 characters, only the letters A to Z "
         "and a to z, the digits 0 to 9, \"_\", \".\" and \"-\", and begins with a letter, a digit or \"_\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        open_editor(get(p.id));
        set_text(c.row, c.text);
        // Without this wrapper a failed ASSERT in the helper would end only the helper. The loop
        // would go on with an editor still open from the failed case.
        ASSERT_NO_FATAL_FAILURE(expect_save_refused(c.sentence, p));
    }
}

// A server address, port, namespace or fingerprint Save refuses is refused by Test… with Save's
// very sentence, before any login is tried; the editor stays open with what was typed, and the
// stored profile stays as it was.
TEST_F(ProfileEditorTest, TestRefusesWhatSaveRefusesWithSavesSentence) {
    const auto p = stored_profile({});
    const std::string host_rule =
        " cannot be used: enter a host name (letters, digits and \"-\", parts joined by \".\", no \"_\" and no \".\" at "
        "the end), an IPv4 address or an IPv6 address, optionally followed by \":\" and the port.";
    struct Case {
        const char* field;
        std::string text;
        std::string sentence;
    };
    // Values just outside the rules the sentences state: an underscore in the host, port 99999
    // above 65535, eight levels (a to h) where 7 are allowed, 3 digit pairs instead of 32, and a
    // token name of 40 characters where 32 is the limit.
    const std::vector<Case> cases = {
        {"profile-host", "backup_nas", "The server address «backup_nas»" + host_rule},
        {"profile-host", "127.0.0.1:99999",
         "The port «99999» of the server address cannot be used: a port is a number from 1 to 65535 (the backup "
         "server's is 8007)."},
        {"profile-namespace", "a/b/c/d/e/f/g/h",
         "The namespace «a/b/c/d/e/f/g/h» cannot be used: a namespace has at most 7 levels joined by \"/\" and 255 "
         "characters in all, each level only the letters A to Z and a to z, the digits 0 to 9, \"_\", \".\" and \"-\", "
         "beginning with a letter, a digit or \"_\"."},
        {"profile-fingerprint", "ab:cd:ef",
         "The server TLS fingerprint cannot be used: it must be the SHA-256 fingerprint of the server's certificate, "
         "32 pairs of hexadecimal digits joined by \":\" (ab:cd:…), as \"proxmox-backup-manager cert info\" or the "
         "server's dashboard shows it."},
        {"profile-api-token", std::string(40, 'n') + "=" + kSecret,
         "The API token name is longer than 32 characters: this program keeps token names of at most 32 characters, "
         "as it tells a stored token's name from its secret by their length. Create a token with a shorter name on "
         "the server and enter that name with its secret."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        open_editor(get(p.id));
        // The secret typed along, as a new server or pin asks for it.
        set_text("profile-username", "alice");
        set_text("profile-api-token", std::string("nightly=") + kSecret);
        // Set after the login, so that in the last case it replaces the good token with the one
        // whose name is too long. In the other cases the good login stays, and the field under
        // test is the only thing to object to.
        set_text(c.field, c.text);
        const std::size_t logins = fake().calls_of("list").size();
        ASSERT_TRUE(click(in_editor("profile-test-connection-button")));
        ASSERT_TRUE(iterate_until([] { return !messages().empty(); }, std::chrono::seconds(60)));
        EXPECT_EQ(messages().front().heading, "Could not test connection");
        EXPECT_EQ(messages().front().body, c.sentence);
        EXPECT_EQ(fake().calls_of("list").size(), logins);
        close_message_dialogs();

        ASSERT_NO_FATAL_FAILURE(expect_save_refused(c.sentence, p));
    }
    // Once after the loop is enough: none of the cases may change the secret, so any one that did
    // would show here.
    EXPECT_EQ(db::load_stored_api_token(p.id).value_or(""), kSecret);
}

TEST_F(ProfileEditorTest, RetentionTheServerRefusesCannotBeSavedAndTheTestGroupsShowOnlyWhenEditing) {
    open_editor(std::nullopt);
    EXPECT_EQ(in_editor("profile-preflight-list"), nullptr);
    gtk_window_destroy(editor_window());

    // Changed before the second editor opens, because that editor asks whether this login may
    // prune. The login and secret stay the same and only pruning is denied.
    fake().set_server_member("credentials", std::string(R"([{"auth_id": "alice@pbs!nightly", "secret": ")") + kSecret +
                                                R"(", "deny": ["prune"]}])");
    open_editor(stored_profile({}));
    EXPECT_NE(in_editor("profile-preflight-list"), nullptr);
    EXPECT_NE(in_editor("profile-pre-backup-list"), nullptr);
    auto life = editor::detail::last_lifecycle();
    ASSERT_TRUE(life);
    // The answer arrives after the form is shown. Save must not be pressed before it is known, as
    // the refusal expected below depends on it.
    ASSERT_TRUE(
        iterate_until([&] { return *life->prune_allowed == profiles::lifecycle_panel::PrunePermission::Refused; }));
    gtk_switch_set_active(GTK_SWITCH(life->retention_enabled_switch), TRUE);
    click_save();
    ASSERT_TRUE(iterate_until([] { return !messages().empty(); }));
    EXPECT_EQ(messages().front().body,
              "Snapshot retention cannot be enabled: the PBS API user is not allowed to prune this datastore.");
    EXPECT_NE(editor_window(), nullptr);
}

// The name of the named widget at or above `w` (the row a focused entry or switch belongs to).
std::string named_ancestor(GtkWidget* w) {
    // Widgets that were given no name report the name of their type, so the prefix is what tells
    // the editor's rows from their inner parts. A null start, when nothing has the focus, gives
    // "", which is harmless in the set of names.
    for (; w != nullptr; w = gtk_widget_get_parent(w)) {
        const std::string name = gtk_widget_get_name(w);
        if (name.rfind("profile-", 0) == 0) return name;
    }
    return "";
}

TEST_F(ProfileEditorTest, TabReachesEveryFieldAndTheEditorFitsASmallScreen) {
    advanced_ui::persist_advanced_mode(true);
    open_editor(stored_profile({}));
    GtkWidget* window = GTK_WIDGET(editor_window());
    int min_width = 0, min_height = 0, nat = 0;
    gtk_widget_measure(window, GTK_ORIENTATION_HORIZONTAL, -1, &min_width, &nat, nullptr, nullptr);
    // The height is measured for the minimum width, not without a limit: text wraps when the
    // window is narrow, and the form then needs its greatest height. This is the worst case for a
    // screen of 800 by 600.
    gtk_widget_measure(window, GTK_ORIENTATION_VERTICAL, min_width, &min_height, &nat, nullptr, nullptr);
    EXPECT_LE(min_width, 800);
    EXPECT_LE(min_height, 600);

    std::set<std::string> reached;
    // The focus also stops at widgets that are not in the list and may go round more than once.
    // 200 steps for 33 expected names leave room for that, and the set ignores repeats.
    for (int i = 0; i < 200; ++i) {
        g_signal_emit_by_name(window, "move-focus", GTK_DIR_TAB_FORWARD);
        reached.insert(named_ancestor(gtk_root_get_focus(GTK_ROOT(window))));
    }
    for (const char* name : {"profile-name",           "profile-enabled",
                             "profile-execution",      "profile-host",
                             "profile-username",       "profile-api-token",
                             "profile-datastore",      "profile-namespace",
                             "profile-fingerprint",    "profile-test-connection-button",
                             "profile-backup-id",      "profile-key",
                             "profile-pre-enabled",    "profile-pre-staging",
                             "profile-pre-fail",       "profile-pre-timeout",
                             "profile-post-enabled",   "profile-post-when",
                             "profile-post-fail",      "profile-post-timeout",
                             "profile-schedule",       "profile-time",
                             "profile-ac-power",       "profile-server-reachable",
                             "profile-network",        "profile-vpn",
                             "profile-bandwidth",      "profile-warn-days",
                             "profile-critical-days",  "profile-save",
                             "profile-cancel",         "profile-delete",
                             "profile-advanced-switch"}) {
        EXPECT_TRUE(reached.count(name)) << name;
    }
}

// The groups below the first screen come into view on their own, the hook commands' rows once
// advanced mode shows their group, and a closed editor lets go of its form.
TEST_F(ProfileEditorTest, TheRestOfTheFormFollowsAndAClosedFormIsLetGo) {
    advanced_ui::persist_advanced_mode(false);
    open_editor(stored_profile({{"dump", "echo only-in-a", std::nullopt}}));
    GtkWidget* window = GTK_WIDGET(editor_window());
    GtkWidget* folder = find_label(window, docs_.string());
    ASSERT_NE(folder, nullptr);
    // The folder's row may exist before it is on screen, so being mapped is what is waited for.
    // The key row must then be visible as well, with no scrolling or click.
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(folder); }));
    EXPECT_TRUE(gtk_widget_get_mapped(in_editor("profile-key")));

    gtk_switch_set_active(GTK_SWITCH(in_editor("profile-advanced-switch")), TRUE);
    GtkWidget* command = nullptr;
    ASSERT_TRUE(iterate_until([&] {
        // Looked up anew in every round, since the commands' rows are made only after the switch
        // is turned on. A single look-up straight after the switch could return null.
        command = find_label(window, "echo only-in-a");
        return command != nullptr && gtk_widget_get_mapped(command);
    }));

    ASSERT_TRUE(click(in_editor("profile-cancel")));
    ASSERT_TRUE(wait_closed());
    // Directly after closing, the window still holds its content; the form is let go a little
    // later from the main loop. The wait that follows is the actual check, and this line shows
    // that there was something to let go.
    ASSERT_NE(adw_window_get_content(ADW_WINDOW(window)), nullptr);
    EXPECT_TRUE(iterate_until([&] { return adw_window_get_content(ADW_WINDOW(window)) == nullptr; }));
}

// ---- a stand-in service ----------------------------------------------------------------------

// Owns the service's name on the test bus and answers from this thread's main context: it stores
// what UpdateProfile sends but hands back the profile without hook steps, refuses DeleteProfile and
// fails both key listings.
class StandInService {
public:
    explicit StandInService(const PrivateBus& bus, profile::BackupProfile stored)
        : connection_(bus.connect()), stored_(std::move(stored)) {
        static const char* kXml =
            "<node><interface name='ch.quillfern.corvanta.daemon'>"
            "<method name='GetProfile'><arg type='x' direction='in'/><arg type='s' direction='out'/></method>"
            "<method name='UpdateProfile'><arg type='x' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='out'/></method>"
            "<method name='DeleteProfile'><arg type='x' direction='in'/></method>"
            "<method name='ListEncryptionKeys'><arg type='s' direction='out'/></method>"
            "<method name='ListEncryptionKeyRecords'><arg type='s' direction='out'/></method>"
            "<method name='HostCliAvailable'><arg type='b' direction='out'/></method>"
            "</interface></node>";
        info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        GDBusInterfaceVTable vtable{};
        // A lambda without captures can serve as the C callback, so the object itself travels as
        // the user data. It must therefore stay at its address until it is unregistered. GDBus
        // copies the table of callbacks, which is why a local one is enough.
        vtable.method_call = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<StandInService*>(self)->answer(method, args, invocation);
        };
        // The object is registered before the name is requested. A client that sees the name owned
        // will then find the object there to answer.
        id_ = g_dbus_connection_register_object(connection_.get(), dbus_client::kObjectPath, info_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
        glib::Ptr<GVariant> owned(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", dbus_client::kBusName, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    ~StandInService() {
        // Unregistered first, so that no call can reach an object being destroyed. The connection
        // is a member and still alive here, as members go only after this body.
        g_dbus_connection_unregister_object(connection_.get(), id_);
        g_dbus_node_info_unref(info_);
    }

    // Every profile sent with UpdateProfile that could be parsed, in order of arrival. Tests use
    // it to tell what the editor sent from what the service claims to have kept.
    std::vector<profile::NewProfile> updates;

private:
    // Each branch answers the invocation exactly once, and answering gives it up. Since this runs
    // in the test's own main loop, the editor gets its replies only while the test iterates; a
    // blocking call to this service from the same thread would wait for itself.
    void answer(const std::string& method, GVariant* args, GDBusMethodInvocation* invocation) {
        if (method == "GetProfile") {
            // Works on a copy, so the steps are missing only from what is shown. The editor,
            // reading the profile back after a save, then finds fewer commands than it sent.
            profile::BackupProfile shown = stored_;
            shown.pre_backup.steps.clear();
            shown.post_backup.steps.clear();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json::to_json(shown).c_str()));
        } else if (method == "UpdateProfile") {
            gint64 id = 0;
            const char* text = nullptr;
            // The "&" borrows the string from the arguments, so it is not freed and must not be
            // used after they are gone. The id takes a full 64-bit variable, as its type in the
            // message demands.
            g_variant_get(args, "(x&s)", &id, &text);
            auto sent = json::from_json<profile::NewProfile>(text);
            if (sent) updates.push_back(*sent);
            // The reply to the update still holds the hook steps; they are absent only from
            // GetProfile. An editor that trusted this reply alone would not notice the loss.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", json::to_json(stored_).c_str()));
        } else if (method == "DeleteProfile") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "database error: disk I/O error");
        } else if (method == "ListEncryptionKeys" || method == "ListEncryptionKeyRecords") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "database error: locked");
        } else {
            // What remains of the declared methods is the question for the host tool, answered
            // with false. It must be answered at all, because open_editor() waits for it.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        }
    }

    glib::Ptr<GDBusConnection> connection_;
    // The profile as handed to the constructor. An update is recorded in `updates` but does not
    // change it, so later answers stay the same.
    profile::BackupProfile stored_;
    GDBusNodeInfo* info_ = nullptr;
    guint id_ = 0;
};

class StandInEditorTest : public EditorTestBase {
protected:
    StandInEditorTest() { with_daemon_ = false; }

    static profile::BackupProfile profile_with_hooks_and_key() {
        profile::BackupProfile p;
        p.id = 12;
        p.name = "Docs";
        p.enabled = true;
        p.repository = pbs_repository::encode_repository(parts("alice", "pbs.lan", "nightly", "store1"));
        p.backup_id = "pc1";
        p.paths = {"/home/a"};
        p.encryption_key_id = 7;
        p.pre_backup.enabled = true;
        p.pre_backup.steps = {{"", "echo a", std::nullopt}};
        return p;
    }
};

TEST_F(StandInEditorTest, LostHookCommandsAFailedKeyListAndAFailedDeleteAreShown) {
    // Started before the editor opens, so that the editor's first look-ups already have someone to
    // answer them.
    StandInService service(bus(), profile_with_hooks_and_key());
    open_editor(profile_with_hooks_and_key(), /*keys_load=*/false);
    auto form = editor::detail::last_form();
    // The key list failed: the row says so.
    ASSERT_TRUE(iterate_until([&] {
        const char* s = adw_action_row_get_subtitle(ADW_ACTION_ROW(form->key_row));
        return s != nullptr && std::string(s).rfind("Could not load the encryption keys: ", 0) == 0;
    }));
    // The profile holds only the token's name, so the secret is typed before Save; the test is
    // about what happens after the profile was sent.
    set_text("profile-api-token", kSecret);
    click_save();
    ASSERT_TRUE(iterate_until([] { return !messages().empty(); }));
    EXPECT_EQ(messages().front().heading, "Could not save");
    // Only the beginning is compared, as the sentence goes on after it. The update itself was
    // accepted: the failure shown comes from reading the profile back without its commands.
    EXPECT_EQ(messages().front().body.rfind("Failed to save profile: Pre-backup commands were not saved.", 0), 0u)
        << messages().front().body;
    ASSERT_EQ(service.updates.size(), 1u);
    // The key the list could not show is kept, and the step went out with the command.
    EXPECT_EQ(service.updates.front().encryption_key_id, 7);
    EXPECT_EQ(service.updates.front().pre_backup.steps.size(), 1u);
    EXPECT_NE(editor_window(), nullptr);
    // After a save that did not hold, the button must be usable again, or the user could only
    // cancel and lose what was typed.
    EXPECT_TRUE(gtk_widget_get_sensitive(in_editor("profile-save")));
    close_message_dialogs();

    ASSERT_TRUE(click(in_editor("profile-delete")));
    ASSERT_TRUE(iterate_until([] { return editor_message_dialog("Delete profile?") != nullptr; }));
    adw_message_dialog_response(ADW_MESSAGE_DIALOG(editor_message_dialog("Delete profile?")), "delete");
    ASSERT_TRUE(iterate_until([] { return editor_message_dialog("Could not delete profile") != nullptr; }));
    const auto shown = messages();
    EXPECT_EQ(shown.back().body, "Failed to delete profile: database error: disk I/O error");
    EXPECT_NE(editor_window(), nullptr);
}

}  // namespace
}  // namespace corvanta::testing
