// A profile's secret across a crash and across damage to the vault: a create or delete killed at
// any of its writes leaves the profile whole (with its secret) or gone (with its vault entry)
// after the restart; a profile whose secret is missing never hands the backup client an empty one;
// a damaged entry never holds its profile up.
#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/secrets/vault.hpp"
#include "tests/integration/backup_fixture.hpp"
#include "tests/integration/write_faults.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using vault::SecretKind;

constexpr const char* kChangedSecret = "3e9a6b0c-1d2f-4a7e-9b8c-5d4f3e2a1b0c";
constexpr const char* kBobSecret = "5b1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

class ProfileCrashTest : public BackupMethodsTest {
protected:
    std::string server() const { return "127.0.0.1:" + std::to_string(server_->port()); }
    std::string repository(const std::string& token) const {
        return pbs_repository::encode_repository(parts("alice", server(), token, "store1"));
    }

    profile::NewProfile new_profile(const std::string& name) {
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository = repository(std::string("nightly=") + kSecret);
        n.backup_id = "pc1";
        const fs::path docs = sandbox().home() / "Documents";
        fs::create_directories(docs);
        std::ofstream(docs / "notes.txt") << "notes";
        n.paths = {docs.string()};
        return n;
    }

    // The secret a backup of the profile hands the client.
    std::string backup_secret(std::int64_t id) {
        const auto env = backup_env(id);
        const auto secret = env.find("PBS_PASSWORD");
        return secret == env.end() ? "(no client ran)" : secret->second;
    }

    static std::string json_of(const CallReply& reply) {
        const gchar* text = nullptr;
        if (reply.ok()) g_variant_get(reply.body.get(), "(&s)", &text);
        return text != nullptr ? text : "";
    }

    std::vector<profile::BackupProfile> list() {
        auto all = json::from_json<std::vector<profile::BackupProfile>>(client().call_string("ListProfiles"));
        EXPECT_TRUE(all);
        return all ? *all : std::vector<profile::BackupProfile>{};
    }

    // The service with the write-fault library preloaded: killed before the k-th write to the vault
    // or the data folder made while `arm` exists; every counted write is logged to `log`.
    void start_faulty_daemon(long k, const fs::path& arm, const fs::path& log) {
        const std::string under = (paths::config_dir() / "vault").string() + ":" + paths::data_dir().string();
        start_daemon(write_fault_env(
            under, arm, {{"CORVANTA_WRITE_FAULT_AT", std::to_string(k)}, {"CORVANTA_WRITE_FAULT_LOG", log.string()}}));
    }

    // Makes the call armed, at write k; true when it answered, false when the service was killed
    // inside it (then the service is started again, plainly, and has done its start-up work).
    template <class Call>
    bool call_killed_at(long k, const std::string& what, Call call, std::string* writes = nullptr) {
        const fs::path arm = sandbox().root() / fmt::format("arm-{}-{}", what, k);
        const fs::path log = sandbox().root() / fmt::format("writes-{}-{}", what, k);
        start_faulty_daemon(k, arm, log);
        std::ofstream(arm).put('\n');
        auto answer = on_own_connection(bus(), call);
        const bool answered = answer.get();
        fs::remove(arm);
        if (writes != nullptr) *writes = read_text(log);
        if (answered) {
            stop_daemon();
            start_daemon();
            return true;
        }
        EXPECT_TRUE(daemon().wait_for_exit(std::chrono::seconds(30)).has_value()) << daemon_log();
        EXPECT_NE(read_text(log).find("(killed)"), std::string::npos) << read_text(log);
        stop_daemon();
        start_daemon();
        return false;
    }

    // The service's files (the database, the configuration with the vault), kept with the service
    // stopped, and put back: each kill point is tried on the same call from the same state.
    static void keep_files(const fs::path& to) {
        fs::create_directories(to);
        fs::copy(paths::config_dir(), to / "config", fs::copy_options::recursive);
        fs::copy(paths::data_dir(), to / "data", fs::copy_options::recursive);
    }
    static void put_back_files(const fs::path& from) {
        fs::remove_all(paths::config_dir());
        fs::remove_all(paths::data_dir());
        fs::copy(from / "config", paths::config_dir(), fs::copy_options::recursive);
        fs::copy(from / "data", paths::data_dir(), fs::copy_options::recursive);
    }

    // The row goes and its reference is on the record of ones to remove, as a delete cut short
    // after its commit leaves them.
    static void drop_row(std::int64_t id) {
        const auto ref = secret_ref(id);
        ASSERT_TRUE(ref);
        auto db = db::Database::open();
        ASSERT_TRUE(db) << db.error().display();
        ASSERT_TRUE(db->connection().execute_batch(
            fmt::format("BEGIN; DELETE FROM profiles WHERE id = {}; INSERT INTO secret_removals (ref) VALUES ('{}'); "
                        "COMMIT;",
                        id, *ref)));
    }

    static std::string read_text(const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The names in the vault folder that belong to a profile's secret (entries, what was set aside
    // and the temporaries of their writes), with the reference each names.
    static std::multimap<std::string, std::string> profile_vault_files() {
        std::multimap<std::string, std::string> out;
        const fs::path folder = paths::config_dir() / "vault";
        if (!fs::exists(folder)) return out;
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with(".")) name = name.substr(1, name.find(".tmp-") - 1);
            if (name.ends_with(".damaged")) name.resize(name.size() - 8);
            if (!name.starts_with("secret-") || !name.ends_with(".enc")) continue;
            out.emplace(name.substr(7, name.size() - 11), entry.path().filename().string());
        }
        return out;
    }
    static std::size_t files_of(const std::optional<std::string>& ref) {
        return ref ? profile_vault_files().count(*ref) : 0;
    }

    // Every profile listed is whole (its token stored and handed to the client as saved, nothing
    // pending) and the vault holds no profile file of an id that is not listed.
    void expect_whole_or_gone(const std::string& writes) {
        SCOPED_TRACE(writes);
        std::vector<std::string> refs;
        for (const auto& p : list()) {
            EXPECT_TRUE(p.api_token_configured) << p.name;
            EXPECT_EQ(stored_secret(p.id), kSecret) << p.name;
            if (auto ref = secret_ref(p.id)) refs.push_back(*ref);
        }
        // The start's tidy runs once the service has its name.
        const auto left_alone = [&] {
            for (const auto& [ref, file] : profile_vault_files()) {
                if (!file.starts_with(".") && std::find(refs.begin(), refs.end(), ref) == refs.end()) return false;
            }
            return true;
        };
        EXPECT_TRUE(eventually(left_alone)) << "an entry is left without its profile";
        std::vector<fs::path> temporaries;
        for (const auto& [ref, file] : profile_vault_files()) {
            if (file.starts_with(".") && std::find(refs.begin(), refs.end(), ref) == refs.end()) {
                temporaries.push_back(paths::config_dir() / "vault" / file);
            }
        }
        // The temporary of a write the kill cut short before it had an entry: young, it may be
        // another program's write on its way, so a start takes it once it is old.
        if (temporaries.empty()) return;
        for (const auto& file : temporaries) age_file(file, std::chrono::seconds(3600));
        stop_daemon();
        start_daemon();
        for (const auto& file : temporaries) EXPECT_TRUE(eventually([&] { return !fs::exists(file); })) << file;
    }
};

// kill -9 before each write (to the vault or the database) of a create, one after the other, until
// the create runs through, each time from the same state: after the restart the profile is there
// with its secret or not there, and nothing of its secret is left in the vault when it is not.
TEST_F(ProfileCrashTest, ACreateKilledAtAnyWriteLeavesTheProfileWholeOrGone) {
    const std::int64_t other = seed_profile("Other");
    start_daemon();
    stop_daemon();
    const fs::path before = sandbox().root() / "before";
    keep_files(before);
    const std::string input = json::to_json(new_profile("Created"));
    long k = 1;
    std::string writes;
    for (; k < 200; ++k) {
        SCOPED_TRACE(fmt::format("killed at write {}", k));
        stop_daemon();
        put_back_files(before);
        const bool answered = call_killed_at(
            k, "create",
            [input](BusClient& bc) { return bc.call("CreateProfile", g_variant_new("(s)", input.c_str())).ok(); },
            &writes);
        expect_whole_or_gone(writes);
        std::vector<profile::BackupProfile> named;
        for (auto& p : list()) {
            if (p.name == "Created") named.push_back(p);
        }
        ASSERT_LE(named.size(), 1u);
        EXPECT_EQ(stored_secret(other), kSecret);
        if (answered) {
            ASSERT_EQ(named.size(), 1u);
            EXPECT_EQ(backup_secret(named[0].id), kSecret);
            break;
        }
        // A profile the crash left whole backs up with its secret.
        if (!named.empty()) {
            EXPECT_EQ(backup_secret(named[0].id), kSecret);
        }
    }
    EXPECT_LT(k, 200) << "the create never ran through";
    // Every write of the call was a place to be killed at: the secret's, the row's, the clean-up's.
    EXPECT_GT(k, 3) << writes;
    stop_daemon();
}

// The same for a delete: the profile is there whole or gone, and a gone one has no vault entry
// (token or pending) of its id left after the restart.
TEST_F(ProfileCrashTest, ADeleteKilledAtAnyWriteLeavesTheProfileWholeOrGoneWithItsSecrets) {
    const std::int64_t other = seed_profile("Other");
    const std::int64_t id = seed_profile("Deleted");
    const auto ref = secret_ref(id);
    ASSERT_TRUE(fs::exists(secret_file(id)));
    start_daemon();
    stop_daemon();
    const fs::path before = sandbox().root() / "before";
    keep_files(before);
    long k = 1;
    std::string writes;
    for (; k < 200; ++k) {
        SCOPED_TRACE(fmt::format("killed at write {}", k));
        stop_daemon();
        put_back_files(before);
        const bool answered = call_killed_at(
            k, "delete",
            [id](BusClient& bc) { return bc.call("DeleteProfile", g_variant_new("(x)", gint64{id})).ok(); }, &writes);
        expect_whole_or_gone(writes);
        bool listed = false;
        for (const auto& p : list()) listed = listed || p.id == id;
        EXPECT_EQ(stored_secret(other), kSecret);
        if (answered) {
            EXPECT_FALSE(listed);
            break;
        }
        if (listed) {
            EXPECT_EQ(backup_secret(id), kSecret);
        } else {
            EXPECT_TRUE(eventually([&] { return files_of(ref) == 0; })) << writes;
        }
    }
    EXPECT_LT(k, 200) << "the delete never ran through";
    EXPECT_GT(k, 2) << writes;
    stop_daemon();
}

// The entries this database recorded as no longer needed go at the next start, once the service
// has its name: a delete cut short after its commit leaves its reference on the record. Entries it
// never recorded stay, whatever it lacks: another database's references, an earlier version's
// entries named by ids it never had or has no row of, key passwords, and the entries of profiles
// that are there.
TEST_F(ProfileCrashTest, TheStartRemovesOnlyTheEntriesThisDatabaseRecordedAsUnneeded) {
    const std::int64_t kept = seed_profile("Kept");
    const std::int64_t gone = seed_profile("Gone");
    const auto gone_ref = secret_ref(gone);
    drop_row(gone);
    const std::string foreign = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(vault::store_secret(foreign, kChangedSecret));
    ASSERT_TRUE(vault::vault_store(SecretKind::ProfileToken, gone, kChangedSecret));
    ASSERT_TRUE(vault::vault_store(SecretKind::PendingProfileToken, gone + 1, "#v\n{}\nx"));
    ASSERT_TRUE(vault::vault_store(SecretKind::EncryptionPassword, 9001, "key password"));
    start_daemon();
    EXPECT_TRUE(eventually([&] { return files_of(gone_ref) == 0; }));
    EXPECT_EQ(vault::load_secret(foreign)->value_or(""), kChangedSecret);
    EXPECT_EQ(vault::vault_load(SecretKind::ProfileToken, gone)->value_or(""), kChangedSecret);
    EXPECT_TRUE(fs::exists(vault::entry_path(SecretKind::PendingProfileToken, gone + 1)));
    EXPECT_EQ(vault::vault_load(SecretKind::EncryptionPassword, 9001)->value_or(""), "key password");
    EXPECT_EQ(stored_secret(kept), kSecret);
    stop_daemon();
}

// One start that reads no database of its own (the data folder moved away, the database file
// gone, XDG_DATA_HOME elsewhere), or reads the vault under another key after a kill at an update's
// commit, throws no secret away: the next start, with the database and the key back, hands each
// profile's client its own secret at its own server, the updated one its new secret, and still
// removes what a profile that is gone left.
TEST_F(ProfileCrashTest, AStartWithoutItsDatabaseOrWithAWrongKeyThrowsNoSecretAway) {
    fake().add_datastore("store2");
    fake().add_datastore("store3");
    fake().add_credential("bob@pbs!weekly", kBobSecret);
    const std::int64_t alice = seed_profile("Alice");
    const std::int64_t bob = seed_profile("Bob", {}, {}, "pc2", [this](profile::NewProfile& n) {
        n.repository =
            pbs_repository::encode_repository(parts("bob", server(), std::string("weekly=") + kBobSecret, "store2"));
    });
    const std::int64_t gone = seed_profile("Gone");
    const auto gone_ref = secret_ref(gone);
    start_daemon();
    stop_daemon();
    // A delete cut short after its commit: the row is gone, its secret is not.
    drop_row(gone);
    ASSERT_TRUE(fs::exists(vault::secret_path(*gone_ref)));
    const fs::path before = sandbox().root() / "before";
    keep_files(before);

    struct Expected {
        std::int64_t id;
        std::string secret, user, store;
    };
    enum class Start { DataFolderMoved, DatabaseGone, DataHomeElsewhere, WrongKeyAfterCommit };
    for (const Start how :
         {Start::DataFolderMoved, Start::DatabaseGone, Start::DataHomeElsewhere, Start::WrongKeyAfterCommit}) {
        const std::string label = how == Start::DataFolderMoved     ? "data folder moved away"
                                  : how == Start::DatabaseGone      ? "database file gone"
                                  : how == Start::DataHomeElsewhere ? "XDG_DATA_HOME elsewhere, twice"
                                                                    : "a wrong key after a kill at an update's commit";
        SCOPED_TRACE(label);
        put_back_files(before);
        std::vector<Expected> expected = {{alice, kSecret, "alice@pbs!nightly@", "store1"},
                                          {bob, kBobSecret, "bob@pbs!weekly@", "store2"}};
        const fs::path data = paths::data_dir();
        const fs::path away = sandbox().root() / ("away-" + std::to_string(static_cast<int>(how)));
        if (how == Start::DataFolderMoved) {
            fs::rename(data, away);
            start_daemon();
            stop_daemon();
            fs::remove_all(data);
            fs::rename(away, data);
        } else if (how == Start::DatabaseGone) {
            // The file goes with its write-ahead log and index, and comes back with them: a log
            // left beside another database file would be read as that database's.
            const auto move_database = [](const fs::path& from, const fs::path& to) {
                for (const std::string name : {"corvanta.db", "corvanta.db-wal", "corvanta.db-shm"}) {
                    fs::remove(to / name);
                    if (fs::exists(from / name)) fs::rename(from / name, to / name);
                }
            };
            fs::create_directories(away);
            move_database(data, away);
            start_daemon();
            stop_daemon();
            move_database(away, data);
        } else if (how == Start::DataHomeElsewhere) {
            // The second start reads the database the first one made there, which gave out no id.
            for (int i = 0; i < 2; ++i) {
                start_daemon({{"XDG_DATA_HOME", away.string()}});
                stop_daemon();
            }
        } else {
            // Alice's update to a new secret at another datastore, killed once its row committed:
            // the pending entry holds the new secret, and the start that settles it runs under a
            // key that opens no entry.
            const fs::path held = sandbox().root() / "held-committed";
            start_daemon({{"CORVANTA_HOLD_TOKEN_CHANGE", "committed:" + held.string()}});
            profile::NewProfile edit = new_profile("Alice");
            edit.repository = pbs_repository::encode_repository(
                parts("alice", server(), std::string("nightly=") + kChangedSecret, "store3"));
            update_profile_killed_when_held(held, alice, json::to_json(edit));
            if (HasFatalFailure()) return;
            ASSERT_TRUE(fs::exists(secret_file(alice)));
            const std::string key = read_text(vault::key_path());
            std::string wrong = key;
            for (char& c : wrong) c = static_cast<char>(c ^ 0x5a);
            std::ofstream(vault::key_path(), std::ios::binary | std::ios::trunc) << wrong;
            start_daemon();
            stop_daemon();
            std::ofstream(vault::key_path(), std::ios::binary | std::ios::trunc) << key;
            expected[0] = {alice, kChangedSecret, "alice@pbs!nightly@", "store3"};
        }
        start_daemon();
        for (const auto& e : expected) {
            SCOPED_TRACE(e.user);
            const auto env = backup_env(e.id);
            EXPECT_EQ(env.count("PBS_PASSWORD") ? env.at("PBS_PASSWORD") : "(no client ran)", e.secret) << daemon_log();
            const std::string repository = env.count("PBS_REPOSITORY") ? env.at("PBS_REPOSITORY") : "";
            EXPECT_NE(repository.find(e.user), std::string::npos) << repository;
            EXPECT_TRUE(repository.ends_with(":" + e.store)) << repository;
        }
        for (const auto& p : list()) EXPECT_TRUE(p.api_token_configured) << p.name;
        // Back with its database, the start removes what the gone profile left.
        EXPECT_TRUE(eventually([&] { return files_of(gone_ref) == 0; }));
        stop_daemon();
    }
}

// A profile whose secret is gone from the vault names its token but has no secret: every method
// that would run the client for it fails with the missing-token sentence, and no client is ever
// handed an empty secret.
TEST_F(ProfileCrashTest, AProfileWithoutItsSecretRunsNoClientWithAnEmptyOne) {
    const std::int64_t id = seed_profile_without_secret();
    start_daemon();
    fake().clear_calls();
    const std::string snapshot = "host/pc1/2024-04-30T10:00:00Z";
    // One refusal, from the client layer and from the checks before a backup alike.
    const std::string kNoToken = "No API token secret is stored for this profile";
    const std::string kNotStored = kNoToken;
    struct Case {
        const char* method;
        GVariant* args;
        const std::string& sentence;
    };
    const std::vector<Case> cases = {
        {"ListSnapshots", g_variant_new("(x)", gint64{id}), kNoToken},
        {"CheckPrunePermission", g_variant_new("(x)", gint64{id}), kNoToken},
        {"RunPrune", g_variant_new("(xb)", gint64{id}, TRUE), kNoToken},
        {"VerifySnapshot", g_variant_new("(xs)", gint64{id}, snapshot.c_str()), kNoToken},
        {"ListCatalog",
         g_variant_new(
             "(s)",
             fmt::format(R"({{"profile_id":{},"snapshot":"{}","archive_name":"docs.pxar"}})", id, snapshot).c_str()),
         kNoToken},
        {"RunPreflight", g_variant_new("(x)", gint64{id}), kNotStored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const CallReply reply = client().call(c.method, c.args);
        std::string said = reply.error_message;
        if (reply.ok()) {
            const gchar* text = nullptr;
            g_variant_get(reply.body.get(), "(&s)", &text);
            said = text;
        }
        EXPECT_NE(said.find(c.sentence), std::string::npos) << said;
        EXPECT_EQ(said.find("allowed\":true"), std::string::npos) << said;
        EXPECT_EQ(said.find("rejected the connection"), std::string::npos) << said;
    }
    // A backup is not started: no server was asked, so none refused.
    const std::string started = run_backup(id);
    EXPECT_NE(started.find(kNotStored), std::string::npos) << started;
    EXPECT_EQ(started.find("rejected the connection"), std::string::npos) << started;
    for (const auto& call : fake().calls()) {
        if (call.command() == "version") continue;
        ADD_FAILURE() << "the client ran: " << call.command() << " with a secret of "
                      << (call.env.count("PBS_PASSWORD") ? call.env.at("PBS_PASSWORD").size() : 0) << " characters";
    }
    stop_daemon();
}

// After a kill at an update's staged point (the new secret written under its own reference, the
// row not committed), the profile reads and backs up with its stored secret, the staged entry goes
// with the next start's tidy, and a new secret is taken. Its own entry then damaged (each way),
// the delete still goes through and takes it.
TEST_F(ProfileCrashTest, AnUpdateKilledBeforeItsCommitOrADamagedEntryNeverHoldsItsProfileUp) {
    enum class Damage { Zeroed, Cut, Flipped };
    const auto damage = [](const fs::path& file, Damage how) {
        std::string bytes = read_text(file);
        ASSERT_GT(bytes.size(), 45u);
        if (how == Damage::Zeroed) bytes.assign(bytes.size(), '\0');
        if (how == Damage::Cut) bytes.resize(bytes.size() / 2);
        if (how == Damage::Flipped) bytes[bytes.size() - 20] = static_cast<char>(bytes[bytes.size() - 20] ^ 0x01);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    const auto entries = [] {
        std::size_t n = 0;
        for (const auto& [ref, file] : profile_vault_files()) n += file.starts_with(".") ? 0 : 1;
        return n;
    };
    for (const Damage how : {Damage::Zeroed, Damage::Cut, Damage::Flipped}) {
        const std::string label = how == Damage::Zeroed ? "zeroed" : how == Damage::Cut ? "cut" : "flipped";
        SCOPED_TRACE(label);
        const fs::path held = sandbox().root() / ("held-" + label);
        start_daemon({{"CORVANTA_HOLD_TOKEN_CHANGE", "staged:" + held.string()}});
        const std::int64_t id = seed_profile("Damaged " + label);
        const auto before = secret_ref(id);
        profile::NewProfile edit = new_profile("Edited " + label);
        edit.repository = repository(std::string("nightly=") + kChangedSecret);
        const std::string json_edit = json::to_json(edit);
        update_profile_killed_when_held(held, id, json_edit);
        if (HasFatalFailure()) return;
        start_daemon();

        const CallReply got = client().call("GetProfile", g_variant_new("(x)", gint64{id}));
        ASSERT_TRUE(got.ok()) << got.error_message;
        EXPECT_EQ(backup_secret(id), kSecret);
        EXPECT_EQ(secret_ref(id), before);
        EXPECT_TRUE(eventually([&] { return entries() == list().size(); })) << "the staged entry stays";
        const CallReply updated = client().call("UpdateProfile", g_variant_new("(xs)", gint64{id}, json_edit.c_str()));
        ASSERT_TRUE(updated.ok()) << updated.error_message;
        EXPECT_EQ(backup_secret(id), kChangedSecret);
        EXPECT_EQ(files_of(before), 0u);

        const auto ref = secret_ref(id);
        damage(secret_file(id), how);
        const CallReply deleted = client().call("DeleteProfile", g_variant_new("(x)", gint64{id}));
        ASSERT_TRUE(deleted.ok()) << deleted.error_message;
        EXPECT_EQ(files_of(ref), 0u);
        stop_daemon();
    }
}

// A profile's own entry damaged from outside is no secret: the profile reads without one, its runs
// skip with the sentence that says to save it again and run no client, the other profiles go on,
// and saving a new secret mends it. That holds for the entry alone in the vault too (one profile,
// the common case), where the key check proves the key; a vault made before the key check gets it
// at the entry's first read.
TEST_F(ProfileCrashTest, ADamagedOwnEntryReadsAsNoSecretUntilANewOneIsSaved) {
    struct Case {
        std::string vault;
        std::string how;
    };
    const std::string kAlone = "alone";
    const std::string kOlder = "alone, in a vault made before the key check";
    const std::string kBeside = "beside another profile";
    const std::vector<Case> cases = {{kAlone, "zeroed"},  {kAlone, "cut"},  {kAlone, "flipped"}, {kOlder, "flipped"},
                                     {kBeside, "zeroed"}, {kBeside, "cut"}, {kBeside, "flipped"}};
    const fs::path check = paths::config_dir() / "vault" / vault::kKeyCheckFileName;
    std::optional<std::int64_t> other;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vault + ", " + c.how);
        if (c.vault == kBeside && !other) other = seed_profile("Other");
        const std::string name = "Damaged " + c.how + " " + std::to_string(other.has_value());
        const std::int64_t id = seed_profile(name);
        EXPECT_TRUE(fs::exists(check));
        if (c.vault == kOlder) {
            fs::remove(check);
            start_daemon();
            EXPECT_EQ(backup_secret(id), kSecret);
            stop_daemon();
            ASSERT_TRUE(fs::exists(check));
        }
        const auto ref = secret_ref(id);
        const fs::path entry = secret_file(id);
        std::string bytes = read_text(entry);
        ASSERT_GT(bytes.size(), 45u);
        if (c.how == "zeroed") bytes.assign(bytes.size(), '\0');
        if (c.how == "cut") bytes.resize(bytes.size() / 2);
        // Within the enciphered text, which only the key can tell apart from a wrong key.
        if (c.how == "flipped") bytes[bytes.size() - 20] = static_cast<char>(bytes[bytes.size() - 20] ^ 0x01);
        std::ofstream(entry, std::ios::binary | std::ios::trunc) << bytes;
        start_daemon();
        fake().clear_calls();

        const CallReply got = client().call("GetProfile", g_variant_new("(x)", gint64{id}));
        ASSERT_TRUE(got.ok()) << got.error_message;
        const auto read = json::from_json<profile::BackupProfile>(json_of(got));
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->api_token_configured);
        for (const auto& p : list()) EXPECT_EQ(p.api_token_configured, p.id != id) << p.name;
        const CallReply snapshots = client().call("ListSnapshots", g_variant_new("(x)", gint64{id}));
        EXPECT_FALSE(snapshots.ok());
        EXPECT_NE(snapshots.error_message.find("No API token secret is stored for this profile"), std::string::npos)
            << snapshots.error_message;
        EXPECT_EQ(snapshots.error_message.find("vault"), std::string::npos) << snapshots.error_message;
        const std::string started = run_backup(id);
        EXPECT_NE(started.find("No API token secret is stored for this profile"), std::string::npos) << started;
        EXPECT_NE(started.find("open the profile, enter the secret of its API token and save it."), std::string::npos)
            << started;
        EXPECT_NE(started.find("\"skipped\":true"), std::string::npos) << started;
        for (const auto& call : fake().calls()) {
            if (call.command() != "version") ADD_FAILURE() << "the client ran: " << call.command();
        }
        if (other) {
            EXPECT_EQ(backup_secret(*other), kSecret);
        }

        // A new secret mends it.
        profile::NewProfile edit = new_profile(name);
        edit.repository = repository(std::string("nightly=") + kChangedSecret);
        const CallReply updated =
            client().call("UpdateProfile", g_variant_new("(xs)", gint64{id}, json::to_json(edit).c_str()));
        ASSERT_TRUE(updated.ok()) << updated.error_message;
        EXPECT_NE(json_of(updated).find("\"api_token_configured\":true"), std::string::npos);
        EXPECT_EQ(backup_secret(id), kChangedSecret);

        // Deleted, nothing of its secret stays, the damaged bytes included; the key check stays.
        const auto mended = secret_ref(id);
        ASSERT_TRUE(client().call("DeleteProfile", g_variant_new("(x)", gint64{id})).ok());
        EXPECT_EQ(files_of(ref), 0u);
        EXPECT_EQ(files_of(mended), 0u);
        EXPECT_TRUE(fs::exists(check));
        stop_daemon();
    }
}

// With one profile only the key check tells a wrong key from a damaged entry: a start under a
// wrong key, idle or settling an update a kill cut short at its commit, leaves every file of the
// vault as it was, and with the key back the profile backs up with its own secret.
TEST_F(ProfileCrashTest, AWrongKeyWithOneProfileTouchesNoEntry) {
    const std::int64_t id = seed_profile("Alone");
    start_daemon();
    stop_daemon();
    const fs::path before = sandbox().root() / "before-wrong-key";
    keep_files(before);
    const auto vault_files = [] {
        std::map<std::string, std::string> out;
        for (const auto& file : fs::directory_iterator(paths::config_dir() / "vault")) {
            out[file.path().filename().string()] = read_text(file.path());
        }
        return out;
    };
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "an update killed at its commit" : "idle");
        put_back_files(before);
        std::string secret = kSecret;
        if (killed) {
            const fs::path held = sandbox().root() / "held-alone";
            start_daemon({{"CORVANTA_HOLD_TOKEN_CHANGE", "committed:" + held.string()}});
            profile::NewProfile edit = new_profile("Alone");
            edit.repository = repository(std::string("nightly=") + kChangedSecret);
            update_profile_killed_when_held(held, id, json::to_json(edit));
            if (HasFatalFailure()) return;
            ASSERT_TRUE(fs::exists(secret_file(id)));
            secret = kChangedSecret;
        }
        const auto files = vault_files();
        const std::string key = read_text(vault::key_path());
        std::string wrong = key;
        for (char& c : wrong) c = static_cast<char>(c ^ 0x5a);
        std::ofstream(vault::key_path(), std::ios::binary | std::ios::trunc) << wrong;
        start_daemon();
        (void)client().call("GetProfile", g_variant_new("(x)", gint64{id}));
        (void)list();
        (void)run_backup(id);
        stop_daemon();
        EXPECT_EQ(vault_files(), files);

        std::ofstream(vault::key_path(), std::ios::binary | std::ios::trunc) << key;
        start_daemon();
        EXPECT_EQ(backup_secret(id), secret);
        for (const auto& p : list()) EXPECT_TRUE(p.api_token_configured) << p.name;
        stop_daemon();
    }
}

}  // namespace
}  // namespace corvanta::testing
