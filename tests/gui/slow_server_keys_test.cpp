// A stored key and a server that answers its snapshot listing only after the desktop program's
// call limit (shortened here to 2 s): the Restore page names the key of the chosen profile's
// encrypted snapshot from the service's own key records, never calling it "not stored"; the
// Encryption page lists the keys at once, fills in their use by the profile whose server answered,
// and names the profile it could not ask in one sentence naming its server, never as "not in use".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "gui/app/window.hpp"
#include "gui/link/dbus_client.hpp"
#include "tests/gui/served_fixture.hpp"
#include "tests/support/records.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotStored = "Encrypted — key not stored in Corvanta";
constexpr const char* kNamed = "Encrypted with key «Family»";
constexpr const char* kOneRow = "snap|host/pc1/2024-05-01T10:00:00Z";

class SlowServerKeysTest : public ServedGuiTest {
protected:
    void SetUp() override {
        ServedGuiTest::SetUp();
        // The desktop program gives a call up after 2 s here, long before the slow server answers.
        dbus_client::detail::set_default_call_limit_cap(std::chrono::seconds(2));
    }
    void TearDown() override {
        // The held listing ends, so no fake client outlives the test.
        std::ofstream(fake().state_dir() / "go").put('\n');
        dbus_client::detail::set_default_call_limit_cap(std::nullopt);
        ServedGuiTest::TearDown();
    }

    // The key "Family" (id 3, fingerprint aa:bb:cc) and an unused "Spare" (id 4), stored before the
    // service starts; One's snapshot is encrypted with Family; Slow's server holds every snapshot
    // listing until the test lets it go (which it does only at its end).
    void seed() {
        fake().add_datastore("store2");
        const auto stored_key = [](int id, const char* name, const char* fingerprint) {
            const fs::path key_file =
                Sandbox::write_file(paths::data_dir() / "encryption-keys" / (std::to_string(id) + ".json"),
                                    std::string(R"({"kdf":null,"fingerprint":")") + fingerprint + R"("})");
            ASSERT_TRUE(vault::vault_store(vault::SecretKind::EncryptionPassword, id, "pw").has_value());
            auto db = db::Database::open();
            ASSERT_TRUE(db);
            std::string plain(fingerprint);
            std::erase(plain, ':');
            ASSERT_TRUE(db->connection().execute_batch(
                "INSERT INTO encryption_keys (id, name, key_file, created_at, fingerprint) VALUES (" +
                std::to_string(id) + ", '" + name + "', '" + key_file.string() + "', '2024-01-01T00:00:00Z', '" +
                plain + "')"));
        };
        ASSERT_NO_FATAL_FAILURE(stored_key(3, "Family", "aa:bb:cc"));
        ASSERT_NO_FATAL_FAILURE(stored_key(4, "Spare", "dd:ee:ff"));
        add_profile("One");
        fake().add_snapshot("store1", R"({"backup-id":"pc1","backup-time":1714557600,"size":1536,
            "archives":["Documents-1.pxar"],"entries":{"Documents-1.pxar":[{"path":"notes.txt","type":"f"}]},
            "crypt-mode":"encrypt","fingerprint":"AA:BB:CC"})");
        add_profile("Slow", [&](profile::NewProfile& n) {
            n.backup_id = "pc2";
            n.repository = pbs_repository::encode_repository(parts(
                "alice", "127.0.0.1:" + std::to_string(server_->port()), std::string("nightly=") + kSecret, "store2"));
        });
        fake().add_rule(
            R"({"command":"snapshot list","repository_contains":"store2","ready_file":"slow-asked","until_file":"go"})");
    }

    // The tooltip of One's snapshot row's mark ("" without the row), noted in `marks_seen`.
    std::string mark() {
        GtkWidget* row = find(kOneRow);
        GtkWidget* icon = row != nullptr ? find_widget_of_type(row, GTK_TYPE_IMAGE) : nullptr;
        const char* t = icon != nullptr ? gtk_widget_get_tooltip_text(icon) : nullptr;
        std::string text = t != nullptr ? t : "";
        if (!text.empty()) marks_seen.insert(text);
        return text;
    }
    // Runs the main loop until `condition`, noting One's row's mark at every turn.
    bool wait_noting_marks(const std::function<bool()>& condition) {
        return iterate_until([&] {
            (void)mark();
            return condition();
        });
    }
    std::string subtitle(int key_id) const {
        GtkWidget* row = find("key|" + std::to_string(key_id));
        GtkWidget* action = row != nullptr ? find_widget_of_type(row, ADW_TYPE_ACTION_ROW) : nullptr;
        return action != nullptr ? adw_action_row_get_subtitle(ADW_ACTION_ROW(action)) : "";
    }
    bool slow_asked() const { return fs::exists(fake().state_dir() / "slow-asked"); }

    std::set<std::string> marks_seen;
};

TEST_F(SlowServerKeysTest, KeysAreNamedAndListedWhileAServerAnswersAfterTheCallLimit) {
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_NO_FATAL_FAILURE(present());

    // The Restore page: One's encrypted snapshot names its key, read from the service's records.
    gtk_stack_set_visible_child_name(stack(), "restore");
    ASSERT_TRUE(wait_noting_marks([&] { return mark() == kNamed; })) << ::testing::PrintToString(marks_seen);

    // The Encryption page: both keys at once, while Slow's listing is still held.
    gtk_stack_set_visible_child_name(stack(), "encryption");
    ASSERT_TRUE(wait_noting_marks([&] { return !subtitle(3).empty() && !subtitle(4).empty(); }));
    EXPECT_FALSE(fs::exists(fake().state_dir() / "go"));
    EXPECT_EQ(subtitle(4).find("Not used"), std::string::npos) << subtitle(4);

    // Slow's listing outlives the call limit: Slow is named as not asked, with its server, and
    // One's count fills in.
    GtkWidget* note = find("encryption-keys-not-asked");
    ASSERT_NE(note, nullptr);
    const std::string sentence = "«Slow» was not asked: its server 127.0.0.1:" + std::to_string(server_->port()) +
                                 " did not answer within 2 seconds.";
    ASSERT_TRUE(wait_noting_marks([&] {
        return gtk_widget_get_visible(note) && gtk_label_get_text(GTK_LABEL(note)) == sentence &&
               subtitle(3).find("One (1 encrypted snapshot)") != std::string::npos;
    })) << gtk_label_get_text(GTK_LABEL(note))
        << "\n"
        << subtitle(3);
    EXPECT_TRUE(slow_asked());
    EXPECT_NE(subtitle(3).find("Usage: One (1 encrypted snapshot), Slow (not asked)"), std::string::npos)
        << subtitle(3);
    EXPECT_NE(subtitle(4).find("Usage: Slow (not asked)"), std::string::npos) << subtitle(4);
    EXPECT_EQ(subtitle(4).find("Not used"), std::string::npos) << subtitle(4);
    for (const std::string& text : {subtitle(3), subtitle(4), std::string(gtk_label_get_text(GTK_LABEL(note)))}) {
        EXPECT_EQ(text.find("Timeout was reached"), std::string::npos) << text;
    }
    // The unused key cannot be deleted while Slow's snapshots were not counted, and says why.
    GtkWidget* spare_delete = find_widget(find("key|4"), "key-delete");
    ASSERT_NE(spare_delete, nullptr);
    EXPECT_FALSE(gtk_widget_get_sensitive(spare_delete));
    EXPECT_STREQ(gtk_widget_get_tooltip_text(spare_delete), "Cannot delete while its use is not known");

    // Back on the Restore page after the call limit: the key is still named.
    gtk_stack_set_visible_child_name(stack(), "restore");
    ASSERT_TRUE(wait_noting_marks([&] { return mark() == kNamed; }));
    EXPECT_FALSE(marks_seen.contains(kNotStored)) << ::testing::PrintToString(marks_seen);
    EXPECT_FALSE(fs::exists(fake().state_dir() / "go"));
}

}  // namespace
}  // namespace corvanta::testing
