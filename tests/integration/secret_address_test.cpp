// Which secret goes with which profile, across the ways users and restores move a database or a
// vault key between starts: the data folder moved away, another user's database copied in, an
// older copy of our own, the vault's note of ownership emptied, a wrong or missing vault key, an
// update cut short after its commit. After each, a start on the first database with the right key
// hands every profile's client its own secret at its own datastore, and no profile of another
// database was ever handed one of ours.
#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/secrets/vault.hpp"
#include "tests/integration/backup_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAddressBobSecret = "5b1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* kAddressCarolSecret = "9c8b7a6f-5e4d-4c3b-a2a1-0f9e8d7c6b5a";
constexpr const char* kAddressCarolNewSecret = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kAddressMallorySecret = "3e9a6b0c-1d2f-4a7e-9b8c-5d4f3e2a1b0c";
constexpr const char* kAddressWrongKeySentence = "is not the key the stored secrets were saved with";

// One profile's login and where its backups go.
struct AddressLogin {
    std::string user, token, secret, store;
};

const AddressLogin kAddressAlice{"alice", "nightly", kSecret, "store1"};
const AddressLogin kAddressBob{"bob", "weekly", kAddressBobSecret, "store2"};
const AddressLogin kAddressCarol{"carol", "c3", kAddressCarolSecret, "store3"};
const AddressLogin kAddressMallory{"mallory", "tm", kAddressMallorySecret, "evil"};

class SecretAddressTest : public BackupMethodsTest {
protected:
    void SetUp() override {
        BackupMethodsTest::SetUp();
        for (const AddressLogin* l : {&kAddressBob, &kAddressCarol, &kAddressMallory}) {
            fake().add_datastore(l->store);
            fake().add_credential(fmt::format("{}@pbs!{}", l->user, l->token), l->secret);
        }
        fake().add_datastore("store4");
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    profile::NewProfile new_profile(const std::string& name, const AddressLogin& l, bool with_secret,
                                    const std::string& store = "") {
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository = pbs_repository::encode_repository(
            parts(l.user, server(), with_secret ? l.token + "=" + l.secret : l.token, store.empty() ? l.store : store));
        n.backup_id = "pc-" + l.user;
        const fs::path docs = sandbox().home() / ("Documents-" + l.user);
        fs::create_directories(docs);
        std::ofstream(docs / "notes.txt") << "notes";
        n.paths = {docs.string()};
        return n;
    }

    // CreateProfile over the bus; the profile answered, or none with the refusal in `refusal`.
    std::optional<profile::BackupProfile> create(const profile::NewProfile& n, std::string* refusal = nullptr) {
        const CallReply reply = client().call("CreateProfile", g_variant_new("(s)", json::to_json(n).c_str()));
        if (!reply.ok()) {
            if (refusal != nullptr) *refusal = reply.error_message;
            return std::nullopt;
        }
        const gchar* text = nullptr;
        g_variant_get(reply.body.get(), "(&s)", &text);
        auto p = json::from_json<profile::BackupProfile>(text);
        EXPECT_TRUE(p);
        return p ? std::optional(*p) : std::nullopt;
    }

    CallReply update(std::int64_t id, const profile::NewProfile& n) {
        return client().call("UpdateProfile", g_variant_new("(xs)", gint64{id}, json::to_json(n).c_str()));
    }

    std::vector<profile::BackupProfile> list() {
        auto all = json::from_json<std::vector<profile::BackupProfile>>(client().call_string("ListProfiles"));
        EXPECT_TRUE(all);
        return all ? *all : std::vector<profile::BackupProfile>{};
    }

    // The secret and repository a backup of the profile hands the client; "(no client ran)" when
    // the start was refused before any client ran.
    std::pair<std::string, std::string> sent(std::int64_t id) {
        const std::size_t before = fake().calls_of("backup").size();
        const std::string started = run_backup(id);
        if (started.find("\"started\":true") == std::string::npos) {
            EXPECT_EQ(fake().calls_of("backup").size(), before);
            return {"(no client ran)", ""};
        }
        final_run(id);
        const auto calls = fake().calls_of("backup");
        EXPECT_EQ(calls.size(), before + 1) << started;
        const auto env = calls.size() > before ? calls.back().env : std::map<std::string, std::string>{};
        return {env.count("PBS_PASSWORD") ? env.at("PBS_PASSWORD") : "(no client ran)",
                env.count("PBS_REPOSITORY") ? env.at("PBS_REPOSITORY") : ""};
    }

    void expect_sends_own(std::int64_t id, const AddressLogin& l, const std::string& store = "") {
        SCOPED_TRACE(l.user);
        const auto [secret, repository] = sent(id);
        EXPECT_EQ(secret, l.secret) << daemon_log();
        EXPECT_NE(repository.find(fmt::format("{}@pbs!{}@", l.user, l.token)), std::string::npos) << repository;
        EXPECT_TRUE(repository.ends_with(":" + (store.empty() ? l.store : store))) << repository;
    }

    // Every profile of the database the service reads now is handed none of our secrets, unless it
    // is that very profile (an older copy of our database holds some of ours) at its own datastore.
    void expect_none_of_ours_handed_out() {
        for (const auto& p : list()) {
            SCOPED_TRACE(p.name);
            const auto [secret, repository] = sent(p.id);
            for (const AddressLogin* l : {&kAddressAlice, &kAddressBob, &kAddressCarol}) {
                if (secret != l->secret) continue;
                EXPECT_NE(repository.find(fmt::format("{}@pbs!{}@", l->user, l->token)), std::string::npos)
                    << repository;
                EXPECT_TRUE(repository.ends_with(":" + l->store)) << repository;
            }
        }
    }

    static std::vector<std::string> damaged_files() {
        std::vector<std::string> out;
        const fs::path vault = paths::config_dir() / "vault";
        if (!fs::exists(vault)) return out;
        for (const auto& f : fs::directory_iterator(vault)) {
            if (f.path().filename().string().ends_with(".damaged")) out.push_back(f.path().filename().string());
        }
        return out;
    }

    static void copy_folder(const fs::path& from, const fs::path& to) {
        fs::remove_all(to);
        fs::create_directories(to.parent_path());
        fs::copy(from, to, fs::copy_options::recursive);
    }
};

// A start under each of the ways a database or key goes astray, then the first database with the
// right key: every profile sends its own secret to its own datastore.
TEST_F(SecretAddressTest, EachProfileSendsOnlyItsOwnSecretWhateverDatabaseOrKeyAStartFinds) {
    start_daemon();
    const auto alice = create(new_profile("Alice", kAddressAlice, true));
    const auto bob = create(new_profile("Bob", kAddressBob, true));
    ASSERT_TRUE(alice && bob);
    stop_daemon();
    // An older copy of our database: it has given out ids 1 and 2 only.
    const fs::path older = sandbox().root() / "older-data";
    copy_folder(paths::data_dir(), older);
    start_daemon();
    const auto carol = create(new_profile("Carol", kAddressCarol, true));
    ASSERT_TRUE(carol);
    ASSERT_EQ(carol->id, 3);
    stop_daemon();
    // Another user's database: two profiles with secrets of a vault of their own.
    const fs::path other_data = sandbox().root() / "other-user-data";
    const fs::path other_config = sandbox().root() / "other-user-config";
    start_daemon({{"XDG_DATA_HOME", other_data.string()}, {"XDG_CONFIG_HOME", other_config.string()}});
    ASSERT_TRUE(create(new_profile("Eve 1", kAddressMallory, true)));
    ASSERT_TRUE(create(new_profile("Eve 2", kAddressMallory, true, "store4")));
    stop_daemon();
    const fs::path first_data = sandbox().root() / "first-data";
    const fs::path first_config = sandbox().root() / "first-config";
    copy_folder(paths::data_dir(), first_data);
    copy_folder(paths::config_dir(), first_config);
    const std::string key = [] {
        std::ifstream in(vault::key_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();

    const auto away = [&](const std::function<void()>& inside) {
        fs::rename(paths::data_dir(), sandbox().root() / "away");
        inside();
        fs::remove_all(paths::data_dir());
        fs::rename(sandbox().root() / "away", paths::data_dir());
    };
    const auto on_data = [&](const fs::path& data, const std::function<void()>& inside) {
        away([&] {
            copy_folder(data, paths::data_dir());
            inside();
        });
    };
    const auto with_key = [&](const std::optional<std::string>& bytes, const std::function<void()>& inside) {
        if (bytes) {
            std::ofstream(vault::key_path(), std::ios::binary | std::ios::trunc) << *bytes;
        } else {
            fs::remove(vault::key_path());
        }
        inside();
        EXPECT_EQ(fs::exists(vault::key_path()), bytes.has_value()) << "a key was made over the vault";
        std::ofstream(vault::key_path(), std::ios::binary | std::ios::trunc) << key;
    };
    // Under a key that is not the vault's: nothing claimed, a save and a create with a secret
    // refused with the sentence, nothing set aside.
    const auto wrong_key_calls = [&] {
        start_daemon();
        for (const auto& p : list()) EXPECT_FALSE(p.api_token_configured) << p.name;
        const CallReply saved = update(alice->id, new_profile("Alice", kAddressAlice, true));
        EXPECT_FALSE(saved.ok());
        EXPECT_NE(saved.error_message.find(kAddressWrongKeySentence), std::string::npos) << saved.error_message;
        std::string refusal;
        EXPECT_FALSE(create(new_profile("Dave", kAddressMallory, true), &refusal));
        EXPECT_NE(refusal.find(kAddressWrongKeySentence), std::string::npos) << refusal;
        for (const auto& p : list()) EXPECT_NE(p.name, "Dave");
        EXPECT_EQ(sent(bob->id).first, "(no client ran)");
        EXPECT_TRUE(damaged_files().empty()) << damaged_files().front();
        stop_daemon();
        EXPECT_TRUE(damaged_files().empty()) << damaged_files().front();
    };
    std::string wrong = key;
    for (char& c : wrong) c = static_cast<char>(c ^ 0x5a);

    struct Row {
        std::string label;
        std::function<void()> step;
        std::string carol_store = "";
        const AddressLogin* carol_login = &kAddressCarol;
    };
    std::vector<Row> rows = {
        {"data folder moved away, a create without a secret",
         [&] {
             away([&] {
                 start_daemon();
                 const auto made = create(new_profile("Mallory", kAddressMallory, false));
                 ASSERT_TRUE(made);
                 EXPECT_FALSE(made->api_token_configured);
                 const CallReply snapshots = client().call("ListSnapshots", g_variant_new("(x)", gint64{made->id}));
                 EXPECT_FALSE(snapshots.ok());
                 expect_none_of_ours_handed_out();
                 stop_daemon();
             });
         }},
        {"data folder moved away, a create with a secret",
         [&] {
             away([&] {
                 start_daemon();
                 ASSERT_TRUE(create(new_profile("Mallory", kAddressMallory, false)));
                 const auto made = create(new_profile("Mallory 2", kAddressMallory, true));
                 ASSERT_TRUE(made);
                 expect_sends_own(made->id, kAddressMallory);
                 stop_daemon();
             });
         }},
        {"data folder moved away, a create and a delete",
         [&] {
             away([&] {
                 start_daemon();
                 const auto made = create(new_profile("Mallory", kAddressMallory, false));
                 ASSERT_TRUE(made);
                 EXPECT_TRUE(client().call("DeleteProfile", g_variant_new("(x)", gint64{made->id})).ok());
                 stop_daemon();
             });
         }},
        {"another user's database copied in",
         [&] {
             on_data(other_data / "corvanta", [&] {
                 start_daemon();
                 const auto listed = list();
                 EXPECT_EQ(listed.size(), 2u);
                 for (const auto& p : listed) EXPECT_FALSE(p.api_token_configured) << p.name;
                 expect_none_of_ours_handed_out();
                 stop_daemon();
             });
         }},
        {"an older copy of our database, creates without and with a secret",
         [&] {
             on_data(older, [&] {
                 start_daemon();
                 const auto without = create(new_profile("Mallory", kAddressMallory, false));
                 ASSERT_TRUE(without);
                 EXPECT_EQ(without->id, 3);  // the newer database's Carol had this id
                 EXPECT_FALSE(without->api_token_configured);
                 const auto with = create(new_profile("Mallory 2", kAddressMallory, true));
                 ASSERT_TRUE(with);
                 expect_sends_own(with->id, kAddressMallory);
                 expect_none_of_ours_handed_out();
                 stop_daemon();
             });
         }},
        {"the note of ownership emptied, then a start on another database",
         [&] {
             std::ofstream(paths::config_dir() / "vault" / vault::kOwnerFileName, std::ios::trunc).flush();
             const fs::path another = sandbox().root() / "another-data";
             start_daemon({{"XDG_DATA_HOME", another.string()}});
             for (int i = 0; i < 3; ++i)
                 ASSERT_TRUE(create(new_profile(fmt::format("N{}", i), kAddressMallory, false)));
             EXPECT_TRUE(client().call("DeleteProfile", g_variant_new("(x)", gint64{3})).ok());
             stop_daemon();
             start_daemon({{"XDG_DATA_HOME", another.string()}});
             expect_none_of_ours_handed_out();
             stop_daemon();
         }},
        {"a wrong key", [&] { with_key(wrong, wrong_key_calls); }},
        {"a missing key", [&] { with_key(std::nullopt, wrong_key_calls); }},
        {"an update cut short after its commit, then one start on an older copy",
         [&] {
             const fs::path held = sandbox().root() / "held-committed";
             start_daemon({{"CORVANTA_HOLD_TOKEN_CHANGE", "committed:" + held.string()}});
             profile::NewProfile edit = new_profile("Carol", kAddressCarol, false, "store4");
             edit.repository = pbs_repository::encode_repository(
                 parts(kAddressCarol.user, server(), kAddressCarol.token + "=" + kAddressCarolNewSecret, "store4"));
             update_profile_killed_when_held(held, carol->id, json::to_json(edit));
             if (HasFatalFailure()) return;
             const fs::path newer = sandbox().root() / "newer-data";
             copy_folder(paths::data_dir(), newer);
             on_data(older, [&] {
                 start_daemon();
                 expect_none_of_ours_handed_out();
                 stop_daemon();
             });
             copy_folder(newer, paths::data_dir());
         },
         "store4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        copy_folder(first_data, paths::data_dir());
        copy_folder(first_config, paths::config_dir());
        row.step();
        if (HasFatalFailure()) return;
        EXPECT_TRUE(damaged_files().empty()) << damaged_files().front();
        start_daemon();
        expect_sends_own(alice->id, kAddressAlice);
        expect_sends_own(bob->id, kAddressBob);
        if (row.carol_store.empty()) {
            expect_sends_own(carol->id, kAddressCarol);
        } else {
            expect_sends_own(carol->id, AddressLogin{kAddressCarol.user, kAddressCarol.token, kAddressCarolNewSecret,
                                                     row.carol_store});
        }
        for (const auto& p : list()) EXPECT_TRUE(p.api_token_configured) << p.name;
        stop_daemon();
    }
}

// Databases and vaults as earlier releases left them: schema 3 (the database's identity, named in
// the vault's note), 2 (token versions, no identity) and 1 (neither), with entries named by
// profile id, a token change of that release cut short after its commit, one whose pending entry
// is damaged, and (schema 1) a plaintext file. Each profile sends its own secret, the one of the
// cut-short change its new secret, and the damaged change none (never the row's previous secret);
// the entries named by id are taken on and removed. A database of schema 3 that the note does not
// name takes nothing on.
TEST_F(SecretAddressTest, EarlierReleasesVaultsAreReadAndTakenOnOnlyByTheirDatabase) {
    const std::string kOldBobSecret = "aaaaaaaa-1111-4222-8333-444444444444";
    const std::string kOldCarolSecret = "bbbbbbbb-1111-4222-8333-444444444444";
    const AddressLogin dave{"dave", "d4", "cccccccc-1111-4222-8333-444444444444", "store4"};
    fake().add_credential("dave@pbs!d4", dave.secret);
    struct Layout {
        int schema;
        std::string note;  // what the vault's note says ("" : no note)
        bool taken_on;
    };
    for (const Layout& layout :
         {Layout{3, "earlier-db", true}, Layout{2, "", true}, Layout{1, "", true}, Layout{3, "another-db", false}}) {
        SCOPED_TRACE(fmt::format("schema {}, note {}", layout.schema, layout.note));
        fs::remove_all(paths::data_dir());
        fs::remove_all(paths::config_dir());
        std::vector<std::int64_t> ids;
        {
            auto db = db::Database::open();
            ASSERT_TRUE(db) << db.error().display();
            for (const AddressLogin* l : {&kAddressAlice, &kAddressBob, &kAddressCarol, &dave}) {
                auto p = db->insert_profile(new_profile(l->user, *l, false));
                ASSERT_TRUE(p) << p.error().display();
                ids.push_back(p->id);
            }
            auto text_of = [&](std::int64_t id) {
                auto row = db->get_profile_row(id);
                return row ? row->repository : std::string();
            };
            ASSERT_TRUE(vault::vault_store(vault::SecretKind::ProfileToken, ids[0], kAddressAlice.secret));
            // Bob's and Carol's token changes, cut short after the row took them: the token entry
            // still holds the secret of the row's previous server and login.
            ASSERT_TRUE(vault::vault_store(vault::SecretKind::ProfileToken, ids[1], kOldBobSecret));
            ASSERT_TRUE(vault::vault_store(vault::SecretKind::ProfileToken, ids[2], kOldCarolSecret));
            const std::string version_line = layout.schema >= 2 ? "#v9\n" : "";
            ASSERT_TRUE(vault::vault_store(vault::SecretKind::PendingProfileToken, ids[1],
                                           version_line + text_of(ids[1]) + "\n" + kAddressBob.secret));
            ASSERT_TRUE(vault::vault_store(vault::SecretKind::PendingProfileToken, ids[2],
                                           version_line + text_of(ids[2]) + "\n" + kAddressCarol.secret));
            Sandbox::write_file(vault::entry_path(vault::SecretKind::PendingProfileToken, ids[2]),
                                std::string(80, '\0'));
            if (layout.schema == 1) {
                Sandbox::write_file(paths::config_dir() / "tokens" / fmt::format("{}.secret", ids[3]), dave.secret);
            } else {
                ASSERT_TRUE(vault::vault_store(vault::SecretKind::ProfileToken, ids[3], dave.secret));
            }
            std::string downgrade = "ALTER TABLE profiles DROP COLUMN secret_ref; DROP TABLE secret_removals;";
            if (layout.schema >= 2) downgrade += "UPDATE profiles SET token_version = 'v9';";
            if (layout.schema == 3) downgrade += "INSERT INTO database_identity (id) VALUES ('earlier-db');";
            if (layout.schema <= 2) downgrade += "DROP TABLE database_identity;";
            if (layout.schema == 1) downgrade += "ALTER TABLE profiles DROP COLUMN token_version;";
            downgrade += fmt::format("PRAGMA user_version = {};", layout.schema);
            ASSERT_TRUE(db->connection().execute_batch(downgrade));
        }
        if (!layout.note.empty()) {
            ASSERT_TRUE(vault::set_profile_entries_owner(layout.note));
        }

        start_daemon();
        if (layout.taken_on) {
            expect_sends_own(ids[0], kAddressAlice);
            expect_sends_own(ids[1], kAddressBob);
            EXPECT_EQ(sent(ids[2]).first, "(no client ran)");
            expect_sends_own(ids[3], dave);
            const auto gone_by_id = [&] {
                for (const auto id : ids) {
                    if (fs::exists(vault::entry_path(vault::SecretKind::ProfileToken, id)) ||
                        fs::exists(vault::entry_path(vault::SecretKind::PendingProfileToken, id))) {
                        return false;
                    }
                }
                return true;
            };
            EXPECT_TRUE(eventually(gone_by_id)) << daemon_log();
        } else {
            for (const auto id : ids) EXPECT_EQ(sent(id).first, "(no client ran)");
            EXPECT_TRUE(fs::exists(vault::entry_path(vault::SecretKind::ProfileToken, ids[0])));
        }
        stop_daemon();
        // The next start reads them through their references.
        start_daemon();
        if (layout.taken_on) {
            expect_sends_own(ids[0], kAddressAlice);
            expect_sends_own(ids[3], dave);
        }
        stop_daemon();
    }
}

}  // namespace
}  // namespace corvanta::testing
