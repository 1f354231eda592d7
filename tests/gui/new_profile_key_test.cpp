// The profile editor's encryption key under Xvfb, against the real service and the fake backup
// client: a new profile starts on the newest key once the user has made one, with "(No encryption)"
// one choice away, and an edited profile shows the key it has stored (or none).
#include <adwaita.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json/json.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/profiles/editor.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {
namespace {

namespace editor = profiles::editor;

class EditorKeyTest : public GuiTest {
protected:
    void TearDown() override {
        close_editor();
        GuiTest::TearDown();
    }
    static void close_editor() {
        if (GtkWindow* w = editor::EDITOR_WINDOW.get()) gtk_window_destroy(w);
    }
    // Opens the editor and waits for its key list; the chosen entry of the key row.
    std::string chosen_key(const std::optional<profile::BackupProfile>& profile) {
        close_editor();
        editor::present(nullptr, profile, [] {});
        auto form = editor::detail::last_form();
        EXPECT_TRUE(form);
        if (!form) return {};
        EXPECT_TRUE(iterate_until([&] { return form->keys_loaded; }));
        auto* combo = ADW_COMBO_ROW(form->key_row);
        auto* item = static_cast<GObject*>(adw_combo_row_get_selected_item(combo));
        if (item == nullptr || !GTK_IS_STRING_OBJECT(item)) return {};
        // "(No encryption)" is always the first choice.
        GListModel* model = adw_combo_row_get_model(combo);
        auto* first = GTK_STRING_OBJECT(g_list_model_get_item(model, 0));
        EXPECT_STREQ(gtk_string_object_get_string(first), "(No encryption)");
        g_object_unref(first);
        return gtk_string_object_get_string(GTK_STRING_OBJECT(item));
    }
    void create_key(const std::string& name) {
        const std::string request = R"({"name":")" + name + R"(","password":"long-enough-1"})";
        const CallReply reply = client().call("CreateEncryptionKey", g_variant_new("(s)", request.c_str()));
        ASSERT_TRUE(reply.ok()) << reply.error_message;
    }
    // A stored profile using the key `key_id` (none: unencrypted), as the service hands it out.
    profile::BackupProfile stored(const std::string& name, std::optional<std::int64_t> key_id) {
        auto db = db::Database::open();
        EXPECT_TRUE(db);
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository = pbs_repository::encode_repository(
            parts("alice", "127.0.0.1:8007", "nightly=6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "store1"));
        n.backup_id = name;
        n.paths = {sandbox().home().string()};
        n.encryption_key_id = key_id;
        auto inserted = db->insert_profile(n);
        EXPECT_TRUE(inserted) << inserted.error().display();
        auto p = json::from_json<profile::BackupProfile>(
            client().call_string("GetProfile", g_variant_new("(x)", gint64{inserted ? inserted->id : 0})));
        EXPECT_TRUE(p);
        return p ? *p : profile::BackupProfile{};
    }
};

TEST_F(EditorKeyTest, ANewProfileStartsOnTheNewestKeyAndAnEditedOneKeepsItsOwn) {
    // Without keys there is nothing else to start on.
    EXPECT_EQ(chosen_key(std::nullopt), "(No encryption)");

    // "Zeta" first, "Alpha" later: the newest, not the first in the list, is chosen.
    create_key("Zeta");
    create_key("Alpha");
    EXPECT_EQ(chosen_key(std::nullopt), "Alpha");
    auto form = editor::detail::last_form();
    ASSERT_TRUE(form);
    // The chosen key's restore reminder shows, as it does for a key picked by hand.
    EXPECT_TRUE(gtk_widget_get_visible(form->key_restore_callout));

    // An edited profile shows what it stored, also when that is no key at all.
    const auto keys =
        dbus_client::parse_json<std::vector<encryption::EncryptionKey>>(client().call_string("ListEncryptionKeys"));
    ASSERT_TRUE(keys);
    std::optional<std::int64_t> zeta;
    for (const auto& k : *keys) {
        if (k.name == "Zeta") zeta = k.id;
    }
    ASSERT_TRUE(zeta);
    EXPECT_EQ(chosen_key(stored("plain", std::nullopt)), "(No encryption)");
    EXPECT_EQ(chosen_key(stored("older", zeta)), "Zeta");
}

}  // namespace
}  // namespace corvanta::testing
