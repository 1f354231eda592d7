// The encryption-key methods through a real client on a private bus, with the real service and
// the fake backup client.
#include <gio/gio.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json_value.hpp"
#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "daemon/bus/names.hpp"
#include "i18n/i18n.hpp"
#include "tests/integration/daemon_fixture.hpp"
#include "tests/support/fake_pbs.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

const std::string kKeysSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";
// Every key password the tests use: none may show up in an answer, an error or the service's log.
const std::vector<std::string> kPasswords = {"assigned-pass-1", "travel-secret-1", "wrong-secret-9", "spare-secret-1",
                                             "office-secret-1"};

// Writes the release file when the test ends, however it ends, so no stalled tool outlives it.
struct ReleaseAtEnd {
    fs::path file;
    ~ReleaseAtEnd() {
        try {
            Sandbox::write_file(file, "");
        } catch (...) {
        }
    }
};

class KeysTest : public DaemonTest {
protected:
    KeysTest() : DaemonTest({.fake_client = true}) {}
    void SetUp() override {
        DaemonTest::SetUp();
        fake().add_datastore("store1");
        fake().add_credential("alice@pbs!nightly", kKeysSecret);
    }

    // Stores a profile logging in as alice@pbs!nightly, before the service starts.
    static std::int64_t seed_profile(const std::string& name, const std::string& backup_id,
                                     std::optional<std::int64_t> key_id = std::nullopt) {
        auto db = db::Database::open();
        EXPECT_TRUE(db);
        profile::NewProfile n;
        n.name = name;
        n.repository = pbs_repository::encode_repository({"alice", "backup-nas", "nightly=" + kKeysSecret, "store1"});
        n.backup_id = backup_id;
        n.paths = {"/home/user"};
        n.encryption_key_id = key_id;
        auto p = db->insert_profile(n);
        EXPECT_TRUE(p) << p.error().display();
        return p ? p->id : 0;
    }

    // Makes a key through the database, before the service starts.
    static encryption::EncryptionKey seed_key(const std::string& name, const std::string& password) {
        auto db = db::Database::open();
        EXPECT_TRUE(db);
        auto k = db->create_encryption_key({name, password, std::nullopt});
        EXPECT_TRUE(k) << k.error().display();
        return k ? *k : encryption::EncryptionKey{};
    }

    // A call's answer: its string, or "error: " and the error's message.
    std::string call(const char* member, GVariant* args = nullptr) {
        auto reply = client().call(member, args);
        std::string out;
        if (!reply.ok()) {
            EXPECT_EQ(reply.error_name, "org.freedesktop.DBus.Error.Failed") << member;
            out = "error: " + reply.error_message;
        } else if (g_variant_n_children(reply.body.get()) == 0) {
            out = "";
        } else {
            glib::Ptr<GVariant> v(g_variant_get_child_value(reply.body.get(), 0));
            out = g_variant_get_string(v.get(), nullptr);
        }
        answers_.push_back(out);
        return out;
    }
    std::string call_id(const char* member, std::int64_t id) { return call(member, g_variant_new("(x)", id)); }
    std::string call_json(const char* member, const std::string& json) {
        return call(member, g_variant_new("(s)", json.c_str()));
    }

    static json::Value parse(const std::string& text) {
        auto v = json::parse_value(text);
        EXPECT_TRUE(v) << text;
        return v ? std::move(*v) : json::Value();
    }
    static std::int64_t id_of(const json::Value& key) { return key.get("id")->as_i64().value_or(0); }
    static std::string str(const json::Value& key, const char* member) {
        const json::Value* v = key.get(member);
        return v != nullptr && v->as_str() ? std::string(*v->as_str()) : std::string("<absent>");
    }
    // The listed key named `name`, as compact JSON.
    std::string listed(const std::string& name) {
        const json::Value list = parse(call("ListEncryptionKeys"));
        for (const auto& k : *list.as_array()) {
            if (str(k, "name") == name) return json::to_json(k);
        }
        return "<absent>";
    }
    static std::optional<std::string> stored_password(std::int64_t id) {
        auto r = vault::vault_load(vault::SecretKind::EncryptionPassword, id);
        return r ? *r : std::nullopt;
    }
    // No password in any answer or error the test received, nor in the service's log.
    void expect_no_password_leaked() {
        const std::string log = daemon_log();
        for (const auto& pw : kPasswords) {
            for (const auto& a : answers_) EXPECT_EQ(a.find(pw), std::string::npos) << a;
            EXPECT_EQ(log.find(pw), std::string::npos) << log;
        }
    }
    // Adds an encrypted snapshot of `backup_id` made with a key of `fingerprint`.
    void add_encrypted_snapshot(const std::string& backup_id, std::int64_t time, const std::string& fingerprint) {
        fake().add_snapshot("store1", R"({"backup-type":"host","backup-id":")" + backup_id +
                                          R"(","backup-time":)" + std::to_string(time) +
                                          R"(,"archives":["root.pxar"],"crypt-mode":"encrypt","fingerprint":")" +
                                          fingerprint + R"("})");
    }
    // The fingerprint as the server writes it: upper case, pairs joined by colons.
    static std::string server_form(const std::string& fingerprint) {
        std::string out;
        for (std::size_t i = 0; i < fingerprint.size(); ++i) {
            if (i > 0 && i % 2 == 0) out += ':';
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(fingerprint[i])));
        }
        return out;
    }

    std::vector<std::string> answers_;
};

TEST_F(KeysTest, CreateImportPasswordListMarkAndProfiles) {
    const auto assigned = seed_key("Assigned", "assigned-pass-1");
    ASSERT_TRUE(assigned.fingerprint);
    seed_profile("Laptop", "pc1", assigned.id);
    seed_profile("Desk", "desk");
    start_daemon();

    // Create: the name is trimmed, the hint kept, the password stored, nothing of it answered.
    const json::Value travel =
        parse(call_json("CreateEncryptionKey", R"({"name":"  Travel  ","password":"travel-secret-1","password_hint":"the usual"})"));
    const std::int64_t travel_id = id_of(travel);
    EXPECT_EQ(str(travel, "name"), "Travel");
    EXPECT_EQ(str(travel, "key_file"), "encryption-keys/" + std::to_string(travel_id) + ".json");
    EXPECT_EQ(str(travel, "password_hint"), "the usual");
    ASSERT_NE(str(travel, "fingerprint"), "<absent>");
    EXPECT_TRUE(travel.get("password_configured")->as_bool().value_or(false));
    EXPECT_FALSE(travel.get("in_use")->as_bool().value_or(true));
    EXPECT_EQ(travel.get("profile_usage"), nullptr);
    EXPECT_TRUE(fs::is_regular_file(paths::data_dir() / "encryption-keys" / (std::to_string(travel_id) + ".json")));
    EXPECT_EQ(stored_password(travel_id), "travel-secret-1");
    const std::string travel_fp = str(travel, "fingerprint");

    // Refusals of create: each leaves no key behind.
    struct Refusal {
        const char* input;
        const char* error;
    };
    const std::vector<Refusal> refusals = {
        {R"({"name":"   ","password":"long-enough-1"})", "error: pbs command failed: key name is required"},
        {R"({"name":"travel","password":"long-enough-1"})",
         "error: pbs command failed: an encryption key named «travel» already exists — choose another name or delete "
         "the existing key"},
        {R"({"name":"Short","password":"1234567"})",
         "error: pbs command failed: encryption password must be at least 8 characters"},
        {R"({"name":"NoPassword"})", "error: missing field `password` at line 1 column 21"},
        {"{", "error: EOF while parsing an object at line 1 column 1"},
        // The bare password as the whole input is not echoed back.
        {R"("travel-secret-1")", "error: invalid type: string, expected struct CreateEncryptionKeyInput at line 1 column 17"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.input);
        EXPECT_EQ(call_json("CreateEncryptionKey", r.input), r.error);
    }
    EXPECT_EQ(parse(call("ListEncryptionKeys")).as_array()->size(), 2u);

    // Snapshots on the server: three of Desk made with Travel (written the server's way), one
    // of Laptop made with the assigned key, one unencrypted.
    add_encrypted_snapshot("desk", 1714557600, server_form(travel_fp));
    add_encrypted_snapshot("desk", 1714557700, server_form(travel_fp));
    add_encrypted_snapshot("desk", 1714557800, travel_fp);
    add_encrypted_snapshot("pc1", 1714557900, *assigned.fingerprint);
    fake().add_snapshot("store1", R"({"backup-type":"host","backup-id":"pc1","backup-time":1714558000,"archives":["root.pxar"],"crypt-mode":"none"})");

    const std::string list = call("ListEncryptionKeys");
    const json::Value keys = parse(list);
    ASSERT_EQ(keys.as_array()->size(), 2u);
    EXPECT_EQ(str((*keys.as_array())[0], "name"), "Assigned");
    EXPECT_NE(list.find(R"("profiles_using":["Laptop"],"profile_usage":[{"profile_name":"Laptop","assigned":true,"encrypted_snapshots":1}],"password_configured":true,"in_use":true})"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(R"("profiles_using":["Desk"],"profile_usage":[{"profile_name":"Desk","assigned":false,"encrypted_snapshots":3}],"password_configured":true,"in_use":true})"),
              std::string::npos)
        << list;

    // Keys in use are not deleted: one by assignment, one by snapshots only.
    for (const std::int64_t id : {assigned.id, travel_id}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call_id("DeleteEncryptionKey", id),
                  "error: pbs command failed: encryption key is still used by encrypted backups or assigned to a profile");
    }
    EXPECT_TRUE(fs::is_regular_file(paths::data_dir() / "encryption-keys" / (std::to_string(travel_id) + ".json")));
    EXPECT_EQ(stored_password(travel_id), "travel-secret-1");

    // Import: the password is checked on the file first.
    const fs::path exported = sandbox().root() / "exported key.json";
    fs::copy_file(paths::data_dir() / "encryption-keys" / (std::to_string(travel_id) + ".json"), exported);
    const std::string import_wrong = R"({"name":"Imported","source_path":")" + exported.string() +
                                     R"(","password":"wrong-secret-9"})";
    EXPECT_EQ(call_json("ImportEncryptionKey", import_wrong), "error: pbs command failed: encryption password is incorrect");
    EXPECT_EQ(call_json("ImportEncryptionKey", R"({"name":"Imported","source_path":" /no/such.json ","password":"x"})"),
              "error: pbs command failed: key file not found: /no/such.json");
    // A copy of a stored key (the same fingerprint) is refused, naming the stored one.
    EXPECT_EQ(call_json("ImportEncryptionKey", R"({"name":"Imported","source_path":" )" + exported.string() +
                                                   R"( ","password":"travel-secret-1"})"),
              "error: pbs command failed: This key is already stored as «Travel».");
    EXPECT_EQ(parse(call("ListEncryptionKeys")).as_array()->size(), 2u);
    const fs::path other = sandbox().root() / "other key.json";
    FakePbs::make_key(other, "travel-secret-1");
    const json::Value imported =
        parse(call_json("ImportEncryptionKey", R"({"name":"Imported","source_path":" )" + other.string() +
                                                   R"( ","password":"travel-secret-1"})"));
    const std::int64_t imported_id = id_of(imported);
    EXPECT_NE(str(imported, "fingerprint"), travel_fp);
    EXPECT_EQ(read_file(paths::data_dir() / "encryption-keys" / (std::to_string(imported_id) + ".json")),
              read_file(other));
    EXPECT_EQ(stored_password(imported_id), "travel-secret-1");

    // Storing a password: checked against the key file, then stored.
    ASSERT_TRUE(vault::vault_delete(vault::SecretKind::EncryptionPassword, imported_id));
    EXPECT_EQ(listed("Imported").find("password_configured"), std::string::npos);
    EXPECT_EQ(call("StoreEncryptionKeyPassword", g_variant_new("(xs)", imported_id, "wrong-secret-9")),
              "error: pbs command failed: encryption password is incorrect");
    EXPECT_FALSE(stored_password(imported_id));
    EXPECT_EQ(call("StoreEncryptionKeyPassword", g_variant_new("(xs)", std::int64_t{999}, "travel-secret-1")),
              "error: pbs command failed: encryption key not found: 999");
    const json::Value stored = parse(call("StoreEncryptionKeyPassword", g_variant_new("(xs)", imported_id, "travel-secret-1")));
    EXPECT_TRUE(stored.get("password_configured")->as_bool().value_or(false));
    EXPECT_FALSE(stored.get("in_use")->as_bool().value_or(true));
    EXPECT_EQ(stored_password(imported_id), "travel-secret-1");

    // Marking an export: the later time wins; an unknown id is an error.
    EXPECT_EQ(call_id("MarkEncryptionKeyExported", imported_id), "");
    const std::string first = str(parse(listed("Imported")), "last_exported_at");
    ASSERT_NE(first, "<absent>");
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(call_id("MarkEncryptionKeyExported", imported_id), "");
        return str(parse(listed("Imported")), "last_exported_at") > first;
    }));
    EXPECT_EQ(call_id("MarkEncryptionKeyExported", 999), "error: pbs command failed: encryption key not found: 999");

    // Only assignments name profiles here.
    EXPECT_EQ(call_id("ProfilesUsingEncryptionKey", assigned.id), R"(["Laptop"])");
    EXPECT_EQ(call_id("ProfilesUsingEncryptionKey", travel_id), "[]");
    EXPECT_EQ(call_id("ProfilesUsingEncryptionKey", 999), "[]");

    // A key nothing uses goes, with its file and password; then it is unknown.
    const json::Value spare = parse(call_json("CreateEncryptionKey", R"({"name":"Spare","password":"spare-secret-1"})"));
    const std::int64_t spare_id = id_of(spare);
    EXPECT_EQ(call_id("DeleteEncryptionKey", spare_id), "");
    EXPECT_FALSE(fs::exists(paths::data_dir() / "encryption-keys" / (std::to_string(spare_id) + ".json")));
    EXPECT_FALSE(stored_password(spare_id));
    EXPECT_EQ(listed("Spare"), "<absent>");
    EXPECT_EQ(call_id("DeleteEncryptionKey", spare_id),
              "error: pbs command failed: encryption key not found: " + std::to_string(spare_id));

    expect_no_password_leaked();
}

TEST_F(KeysTest, PasswordsAndHintsTheClientCannotTakeAreRefused) {
    const auto kept = seed_key("Kept", "assigned-pass-1");
    // The service speaks German here: the refusals come translated.
    auto settings = app_settings::load_app_settings();
    settings.appearance.language = i18n::UiLanguage::German;
    ASSERT_TRUE(app_settings::save_app_settings(settings));
    start_daemon();
    fake().clear_calls();
    const fs::path exported = sandbox().root() / "kept.json";
    fs::copy_file(paths::data_dir() / kept.key_file, exported);
    const std::string control =
        "error: pbs command failed: Das Schlüsselpasswort darf keine Tabulatoren, Zeilenumbrüche oder Steuerzeichen "
        "wie Entf, Strg+C oder Strg+D enthalten: Das Sicherungsprogramm kann sie nicht so lesen, wie sie eingegeben "
        "wurden.";
    const std::string too_long =
        "error: pbs command failed: Das Schlüsselpasswort ist zu lang: Es darf höchstens 1024 Bytes haben.";
    const std::string long_name =
        "error: pbs command failed: Der Schlüsselname ist zu lang: Höchstens 256 Zeichen sind erlaubt.";
    struct Refusal {
        const char* member;
        std::string input;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"CreateEncryptionKey", R"({"name":"Tab","password":"office\tsecret-1"})", control},
        {"CreateEncryptionKey", R"({"name":"Del","password":"office\u007fsecret-1"})", control},
        {"CreateEncryptionKey", R"({"name":"CtrlC","password":"office\u0003secret-1"})", control},
        {"CreateEncryptionKey", R"({"name":"CtrlD","password":"office\u0004secret-1"})", control},
        {"CreateEncryptionKey", R"({"name":"Long","password":")" + std::string(1025, 'p') + R"("})", too_long},
        {"CreateEncryptionKey", R"({"name":"Lines","password":"office-secret-1","password_hint":"one\ntwo"})",
         "error: pbs command failed: Der Passwort-Hinweis muss aus einer einzigen Zeile bestehen."},
        {"CreateEncryptionKey",
         R"({"name":"Wordy","password":"office-secret-1","password_hint":")" + std::string(65, 'h') + R"("})",
         "error: pbs command failed: Der Passwort-Hinweis darf höchstens 64 Zeichen haben."},
        {"ImportEncryptionKey",
         R"({"name":"Imported","source_path":")" + exported.string() + R"(","password":"assigned\tpass-1"})", control},
        {"CreateEncryptionKey", R"({"name":")" + std::string(257, 'k') + R"(","password":"office-secret-1"})",
         long_name},
        {"ImportEncryptionKey",
         R"({"name":")" + std::string(257, 'k') + R"(","source_path":")" + exported.string() +
             R"(","password":"assigned-pass-1"})",
         long_name},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.input.substr(0, 80));
        EXPECT_EQ(call_json(r.member, r.input), r.error);
    }
    EXPECT_EQ(call("StoreEncryptionKeyPassword", g_variant_new("(xs)", kept.id, "assigned\x04pass-1")), control);
    // Refused before any client ran: no key was made or checked.
    EXPECT_TRUE(fake().calls().empty());
    EXPECT_EQ(parse(call("ListEncryptionKeys")).as_array()->size(), 1u);
    EXPECT_EQ(stored_password(kept.id), "assigned-pass-1");
}

TEST_F(KeysTest, DeleteIsRefusedWhileSomeProfileCannotBeChecked) {
    const auto office_key = seed_key("Office key", "office-secret-1");
    seed_profile("Laptop", "pc1");
    seed_profile("Office", "office");
    seed_profile("Assigned elsewhere", "elsewhere", office_key.id);
    start_daemon();
    const json::Value old = parse(call_json("CreateEncryptionKey", R"({"name":"Old","password":"spare-secret-1"})"));
    const std::int64_t old_id = id_of(old);

    // The Office server cannot be reached: its snapshots may be encrypted with the old key.
    fake().add_rule(R"({"command":"snapshot list","args_contain":["host/office"],"stderr":["Error: connection refused"],"exit":255})");
    fake().add_rule(R"({"command":"snapshot list","args_contain":["host/elsewhere"],"stderr":["Error: connection refused"],"exit":255})");
    const std::string list = call("ListEncryptionKeys");
    EXPECT_NE(list.find(R"("name":"Old")"), std::string::npos) << list;
    // Snapshots never counted may use it: the list does not call it unused, and names them.
    EXPECT_TRUE(parse(listed("Old")).get("in_use")->as_bool().value_or(false)) << listed("Old");
    EXPECT_EQ(json::to_json(*parse(listed("Old")).get("profiles_not_asked")), R"(["Assigned elsewhere","Office"])");

    EXPECT_EQ(call_id("DeleteEncryptionKey", old_id),
              "error: pbs command failed: cannot tell whether the encryption key is still used: the snapshots of "
              "«Assigned elsewhere» could not be checked: Error: connection refused; the snapshots of «Office» could "
              "not be checked: Error: connection refused — try again once these snapshots can be checked");
    EXPECT_NE(listed("Old"), "<absent>");
    EXPECT_TRUE(fs::is_regular_file(paths::data_dir() / "encryption-keys" / (std::to_string(old_id) + ".json")));
    EXPECT_EQ(stored_password(old_id), "spare-secret-1");

    // An assigned key is refused as in use, whether or not its profile's snapshots were listed.
    EXPECT_EQ(call_id("DeleteEncryptionKey", office_key.id),
              "error: pbs command failed: encryption key is still used by encrypted backups or assigned to a profile");
    // An unknown key is not found, whatever could be checked.
    EXPECT_EQ(call_id("DeleteEncryptionKey", 999), "error: pbs command failed: encryption key not found: 999");

    // Once every profile can be checked again, the unused key goes.
    fake().clear_rules();
    EXPECT_EQ(call_id("DeleteEncryptionKey", old_id), "");
    EXPECT_EQ(listed("Old"), "<absent>");
    expect_no_password_leaked();
}

// A key's use as each listing tells it, with one profile's server answering and one's unreachable:
// the full listing counts what it could and names the profile it could not ask, never calling a
// key unused because of it; the records alone ask no server and name every profile; once every
// server answers, an unused key reads so.
TEST_F(KeysTest, AKeysUseWithOneServerAnsweringAndOneUnreachable) {
    const auto family = seed_key("Family", "travel-secret-1");
    ASSERT_TRUE(family.fingerprint);
    seed_key("Spare", "spare-secret-1");
    seed_profile("One", "pc1");
    seed_profile("Far", "far");
    add_encrypted_snapshot("pc1", 1714557600, server_form(*family.fingerprint));
    start_daemon();
    const auto unreachable = [this] {
        fake().add_rule(
            R"({"command":"snapshot list","args_contain":["host/far"],"stderr":["Error: connection refused"],"exit":255})");
    };
    // The listed key's fields that tell its use, as compact JSON ("-" for a field left out).
    const auto use_of = [this](const std::string& member, const std::string& name) {
        const std::string answer = call(member.c_str());
        const json::Value list = parse(answer);
        if (list.as_array() == nullptr) return "<no list: " + answer + ">";
        for (const auto& k : *list.as_array()) {
            if (str(k, "name") != name) continue;
            std::string out;
            for (const char* field : {"in_use", "profile_usage", "profiles_not_asked"}) {
                const json::Value* v = k.get(field);
                out += std::string(out.empty() ? "" : " ") + (v != nullptr ? json::to_json(*v) : std::string("-"));
            }
            return out;
        }
        return std::string("<absent>");
    };
    struct Case {
        const char* member;
        bool far_unreachable;
        const char* key;
        const char* use;  // in_use, profile_usage, profiles_not_asked
        bool lists_snapshots;
    };
    const Case cases[] = {
        {"ListEncryptionKeys", true, "Family",
         "true [{\"profile_name\":\"One\",\"assigned\":false,\"encrypted_snapshots\":1}] [\"Far\"]", true},
        {"ListEncryptionKeys", true, "Spare", "true - [\"Far\"]", true},
        {"ListEncryptionKeyRecords", true, "Family", "true - [\"Far\",\"One\"]", false},
        {"ListEncryptionKeyRecords", true, "Spare", "true - [\"Far\",\"One\"]", false},
        {"ListEncryptionKeys", false, "Family",
         "true [{\"profile_name\":\"One\",\"assigned\":false,\"encrypted_snapshots\":1}] -", true},
        {"ListEncryptionKeys", false, "Spare", "false - -", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.key + (c.far_unreachable ? ", Far unreachable" : ""));
        fake().clear_rules();
        if (c.far_unreachable) unreachable();
        fake().clear_calls();
        EXPECT_EQ(use_of(c.member, c.key), c.use);
        EXPECT_EQ(!fake().calls_of("snapshot list").empty(), c.lists_snapshots);
    }

    // The delete follows the same count: the unused key is refused while Far is not asked, naming
    // it, and goes once Far answers.
    const std::int64_t spare = id_of(parse(listed("Spare")));
    fake().clear_rules();
    unreachable();
    EXPECT_EQ(call_id("DeleteEncryptionKey", spare),
              "error: pbs command failed: cannot tell whether the encryption key is still used: the snapshots of "
              "«Far» could not be checked: Error: connection refused — try again once these snapshots can be checked");
    EXPECT_EQ(call_id("DeleteEncryptionKey", family.id),
              "error: pbs command failed: encryption key is still used by encrypted backups or assigned to a profile");
    fake().clear_rules();
    EXPECT_EQ(call_id("DeleteEncryptionKey", spare), "");
    expect_no_password_leaked();
}

// A profile without a stored API token cannot list its snapshots. When it never backed up it
// cannot have used any key and does not hold a delete up; once it has a successful backup, its
// snapshots may need the key, and the refusal says what is missing.
TEST_F(KeysTest, AProfileWithoutATokenHoldsADeleteUpOnlyOnceItBackedUp) {
    const auto without_token = [](const std::string& name, const std::string& backup_id) {
        auto db = db::Database::open();
        EXPECT_TRUE(db);
        profile::NewProfile n;
        n.name = name;
        n.repository = pbs_repository::encode_repository({"alice", "backup-nas", "", "store1"});
        n.backup_id = backup_id;
        n.paths = {"/home/user"};
        auto p = db->insert_profile(n);
        EXPECT_TRUE(p) << p.error().display();
        return p ? p->id : 0;
    };
    seed_profile("Laptop", "pc1");
    without_token("New", "new");
    const auto used = without_token("Used", "used");
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        auto run = db->insert_run(used, profile::RunStatus::Running);
        ASSERT_TRUE(run);
        ASSERT_TRUE(db->finish_run(run->id, profile::RunStatus::Success, std::nullopt, 10, std::nullopt));
    }
    start_daemon();
    const auto make = [&](const std::string& name) {
        return id_of(
            parse(call_json("CreateEncryptionKey", R"({"name":")" + name + R"(","password":"spare-secret-1"})")));
    };

    const std::int64_t first = make("First");
    EXPECT_EQ(call_id("DeleteEncryptionKey", first),
              "error: pbs command failed: cannot tell whether the encryption key is still used: the snapshots of "
              "«Used» could not be checked: No API token secret is stored for this profile: open the profile, enter "
              "the secret of its API token and save it. — try again once these "
              "snapshots can be checked");
    EXPECT_NE(listed("First"), "<absent>");

    // Without the profile that backed up, only the one that never logged in is left unchecked.
    EXPECT_EQ(call_id("DeleteProfile", used), "");
    EXPECT_EQ(call_id("DeleteEncryptionKey", first), "");
    EXPECT_EQ(listed("First"), "<absent>");
    expect_no_password_leaked();
}

TEST_F(KeysTest, KeyCommandsDoNotHoldTheDatabase) {
    const auto assigned = seed_key("Assigned", "assigned-pass-1");
    seed_profile("Laptop", "pc1", assigned.id);
    start_daemon();
    // A key file of a key not stored yet (a stored key's own file would be refused as a copy).
    const fs::path other = sandbox().root() / "other key.json";
    FakePbs::make_key(other, "assigned-pass-1");

    // Each key command of the client stalls until the test lets it go.
    struct Stalled {
        const char* member;
        const char* command;
        std::function<GVariant*()> args;
    };
    const std::vector<Stalled> cases = {
        {"CreateEncryptionKey", "key create",
         [] { return g_variant_new("(s)", R"({"name":"Travel","password":"travel-secret-1"})"); }},
        {"ImportEncryptionKey", "key change-passphrase",
         [&] {
             const std::string input =
                 R"({"name":"Imported","source_path":")" + other.string() + R"(","password":"assigned-pass-1"})";
             return g_variant_new("(s)", input.c_str());
         }},
        {"StoreEncryptionKeyPassword", "key change-passphrase",
         [&] { return g_variant_new("(xs)", assigned.id, "assigned-pass-1"); }},
    };
    const fs::path started = fake().state_dir() / "started";
    const fs::path release = fake().state_dir() / "release";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        std::error_code ec;
        fs::remove(release, ec);
        fs::remove(started, ec);
        fake().clear_rules();
        fake().add_rule(std::string(R"({"command":")") + c.command +
                        R"(","times":1,"ready_file":"started","until_file":"release"})");
        // Its own connection, so the stalled call cannot queue the others behind it.
        auto slow = std::async(std::launch::async, [&, args = c.args()] {
            BusClient own(bus());
            return own.call(c.member, args);
        });
        // Declared after the call's future: it lets the client go before the future waits.
        ReleaseAtEnd release_at_end{release};
        ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
        // While the client stalls, the database is free for everyone else.
        EXPECT_EQ(call_id("ProfilesUsingEncryptionKey", assigned.id), R"(["Laptop"])");
        EXPECT_EQ(call_id("MarkEncryptionKeyExported", assigned.id), "");
        EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        Sandbox::write_file(release, "");
        auto reply = slow.get();
        ASSERT_TRUE(reply.ok()) << reply.error_message;
    }
    EXPECT_NE(listed("Travel"), "<absent>");
    EXPECT_NE(listed("Imported"), "<absent>");
    EXPECT_TRUE(parse(listed("Assigned")).get("password_configured")->as_bool().value_or(false));
    expect_no_password_leaked();
}

}  // namespace
}  // namespace corvanta::testing
