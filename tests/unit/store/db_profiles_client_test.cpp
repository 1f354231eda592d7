// The profile listing a client is sent, answered from the database and the vault's index: for every
// row and vault entry a user, an older version or a crash can leave, it is the answer of reading
// each profile with its secret and redacting it, it leaves the same rows and entries behind, and
// for ordinary profiles it opens no secret file.
#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/json/codec.hpp"
#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/profile_redact.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "tests/support/open_watch.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::db {
// Named, so the helpers stay apart from those of the other files joined with it in a unity build.
namespace client_listing_test {

namespace fs = std::filesystem;
namespace pr = pbs_repository;
using vault::SecretKind;

// Made-up 36-character token secrets in UUID notation.
const std::string kSecret = "0f3b9c1e-5a7d-4c2b-9e8f-1a2b3c4d5e6f";
const std::string kOtherSecret = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

std::string repo(const std::string& token, const std::string& user = "alice@pbs") {
    return pr::encode_repository({user, "backup-nas", token, "store1"});
}

profile::NewProfile new_profile(const std::string& name, const std::string& repository) {
    profile::NewProfile n;
    n.name = name;
    n.enabled = true;
    n.repository = repository;
    n.backup_id = "laptop";
    n.paths = {"/home/alice"};
    return n;
}

void set_row(Database& db, std::int64_t id, const std::string& text) {
    auto stmt = db.connection().prepare("UPDATE profiles SET repository = ?1 WHERE id = ?2");
    ASSERT_TRUE(stmt && stmt->bind(1, text) && stmt->bind(2, id));
    ASSERT_TRUE(stmt->execute());
}

std::string row_of(Database& db, std::int64_t id) {
    auto stmt = db.connection().prepare("SELECT repository FROM profiles WHERE id = ?1");
    if (!stmt || !stmt->bind(1, id) || !stmt->step().value_or(false)) return "(no row)";
    return stmt->get_text(0).value_or("(unreadable)");
}

// The vault file of the row's secret, through the reference the row names; a row without one is
// given one first (as a save with a secret gives it).
fs::path token_path(std::int64_t id) {
    auto db = Database::open();
    EXPECT_TRUE(db);
    auto ref = db->secret_ref_of(id);
    EXPECT_TRUE(ref);
    if (ref && !*ref) {
        auto fresh = vault::new_secret_ref();
        EXPECT_TRUE(fresh);
        EXPECT_TRUE(db->connection().execute_batch(
            fmt::format("UPDATE profiles SET secret_ref = '{}' WHERE id = {}", *fresh, id)));
        *ref = *fresh;
    }
    return ref && *ref ? vault::secret_path(**ref) : fs::path();
}

void store(SecretKind kind, std::int64_t id, const std::string& text) {
    if (kind != SecretKind::ProfileToken) {
        ASSERT_TRUE(vault::vault_store(kind, id, text));
        return;
    }
    const std::string name = token_path(id).filename().string();
    ASSERT_TRUE(vault::store_secret(name.substr(7, 32), text));
}

void drop_token(std::int64_t id) { ASSERT_TRUE(fs::remove(token_path(id))); }

// A token entry in the legacy form (no associated data, 12-byte nonce), which a read rewrites.
void store_legacy_entry(std::int64_t id, const std::string& plain) {
    auto key = vault::load_vault_key();
    ASSERT_TRUE(key);
    std::string nonce(12, '\0');
    randombytes_buf(nonce.data(), nonce.size());
    std::string cipher(plain.size() + 16, '\0');
    unsigned long long length = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(cipher.data()), &length, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), nullptr, 0, nullptr, reinterpret_cast<const unsigned char*>(nonce.data()), key->data());
    testing::Sandbox::write_file(vault::entry_path(SecretKind::ProfileToken, id), "CVV1" + nonce + cipher);
}

struct Case {
    const char* what;
    // Turns the profile "Case" (stored with the token nightly and kSecret) into the case.
    std::function<void(Database&, std::int64_t)> arrange;
    // Whether the listing may open a secret file for it: rows it brings up to date the whole way.
    bool opens = false;
};

// What one way of listing gave and left behind.
struct Outcome {
    std::string answer;  // the JSON sent, or the error's text
    std::string row;     // the case's stored repository text afterwards
    std::optional<std::string> token;
    bool pending = false;
    std::set<std::string> opened;  // secret files opened by the listing (the key check is none)
    std::string neighbour;         // the neighbour's secret file
    friend bool operator==(const Outcome& a, const Outcome& b) {
        return a.answer == b.answer && a.row == b.row && a.token == b.token && a.pending == b.pending;
    }
};

// The whole way: every profile read with its secret, then redacted.
Result<std::vector<profile::BackupProfile>> list_the_whole_way(Database& db) {
    CORVANTA_TRY(auto profiles, db.list_profiles());
    for (auto& p : profiles) p = profile::redact_profile_for_client(std::move(p));
    return profiles;
}

// The case in a world of its own, listed one way.
Outcome run(const Case& c, bool from_index) {
    testing::Sandbox sandbox;
    Outcome out;
    auto db = Database::open();
    EXPECT_TRUE(db) << db.error().display();
    if (!db) return out;
    // A neighbour with an ordinary token around the case, and the case itself.
    auto neighbour = db->insert_profile(new_profile("Alpha", repo("nightly=" + kOtherSecret)));
    auto p = db->insert_profile(new_profile("Case", repo("nightly=" + kSecret)));
    EXPECT_TRUE(neighbour && p);
    if (!neighbour || !p) return out;
    c.arrange(*db, p->id);
    out.neighbour = token_path(neighbour->id).filename().string();

    Result<std::vector<profile::BackupProfile>> listed;
    {
        testing::OpenWatch watch(paths::config_dir() / "vault");
        listed = from_index ? db->list_profiles_for_client() : list_the_whole_way(*db);
        out.opened = watch.touched();
        out.opened.erase(std::string(vault::kKeyCheckFileName));
    }
    if (listed) {
        // The times are the world's own; everything else must agree.
        for (auto& profile : *listed) profile.created_at = profile.updated_at = {};
        out.answer = json::to_json(*listed);
    } else {
        out.answer = "error: " + listed.error().display();
    }
    out.row = row_of(*db, p->id);
    auto token = db->stored_secret(p->id);
    out.token = token ? *token : std::optional<std::string>("(unreadable)");
    out.pending = paths::is_file(vault::entry_path(SecretKind::PendingProfileToken, p->id));
    return out;
}

TEST(ClientProfileListing, IsTheWholeWaysAnswerForEveryKindOfRow) {
    const std::vector<Case> cases = {
        {"a token and its secret", [](Database&, std::int64_t) {}},
        {"no token",
         [](Database& db, std::int64_t id) {
             set_row(db, id, repo(""));
             drop_token(id);
         }},
        {"a token name whose secret is gone", [](Database&, std::int64_t id) { drop_token(id); }},
        {"a token name with blanks around it, no secret",
         [](Database& db, std::int64_t id) {
             set_row(db, id, repo(" nightly "));
             drop_token(id);
         }},
        {"a token name with blanks around it beside a secret",
         [](Database& db, std::int64_t id) { set_row(db, id, repo(" nightly ")); }, true},
        {"a blank token field beside a secret", [](Database& db, std::int64_t id) { set_row(db, id, repo("")); }, true},
        {"a token name stored in the secret's place",
         [](Database& db, std::int64_t id) {
             set_row(db, id, repo(""));
             store(SecretKind::ProfileToken, id, "nightly");
         },
         true},
        {"a one-character secret beside a token name",
         [](Database&, std::int64_t id) { store(SecretKind::ProfileToken, id, "x"); }},
        {"a secret shaped like a token name beside a token name",
         [](Database&, std::int64_t id) { store(SecretKind::ProfileToken, id, "weekly-and-more-so-it-is-long"); }},
        {"a secret an older version left in the row",
         [](Database& db, std::int64_t id) {
             set_row(db, id, repo("nightly=" + kOtherSecret));
             drop_token(id);
         },
         true},
        {"a secret without a token name in the row",
         [](Database& db, std::int64_t id) {
             set_row(db, id, repo(kSecret));
             drop_token(id);
         }},
        {"a secret without a token name in the row beside a stored one",
         [](Database& db, std::int64_t id) { set_row(db, id, repo(kOtherSecret)); }},
        {"a repository that does not decode, with a secret",
         [](Database& db, std::int64_t id) { set_row(db, id, "no-at-sign"); }},
        {"a repository that does not decode, without a secret",
         [](Database& db, std::int64_t id) {
             set_row(db, id, "no-at-sign");
             drop_token(id);
         }},
        {"a token name in the user field and a blank token field",
         [](Database& db, std::int64_t id) { set_row(db, id, repo("", "alice@pbs!nightly")); }},
        {"a token name in the user field and in the token field",
         [](Database& db, std::int64_t id) { set_row(db, id, repo("nightly", "alice!nightly")); }},
        {"the compact text form",
         [](Database& db, std::int64_t id) { set_row(db, id, "alice@pbs@backup-nas!nightly@store1"); }},
        {"JSON with spaces and no token",
         [](Database& db, std::int64_t id) {
             set_row(db, id, R"({ "user": "alice@pbs", "host": "backup-nas", "token": "", "datastore": "store1" })");
             drop_token(id);
         }},
        {"a token name with no secret beside an entry that is not a regular file",
         [](Database&, std::int64_t id) {
             drop_token(id);
             fs::create_directories(token_path(id));
         }},
        {"a link to a secret",
         [](Database&, std::int64_t id) {
             const fs::path entry = token_path(id);
             fs::rename(entry, entry.string() + ".real");
             fs::create_symlink(entry.filename().string() + ".real", entry);
         },
         true},
        {"a secret in the legacy entry form", [](Database&, std::int64_t id) { store_legacy_entry(id, kSecret); }},
        {"a secret in a plain file of an older version",
         [](Database&, std::int64_t id) {
             drop_token(id);
             testing::Sandbox::write_file(paths::config_dir() / "tokens" / (std::to_string(id) + ".secret"),
                                          kOtherSecret + "\n");
         },
         true},
        {"a token change the row names, cut short before it was settled",
         [](Database& db, std::int64_t id) {
             set_row(db, id, repo("t2"));
             store(SecretKind::PendingProfileToken, id, "t2\n" + kOtherSecret);
         },
         true},
        {"a token change cut short before the row was written",
         [](Database&, std::int64_t id) { store(SecretKind::PendingProfileToken, id, "t3\n" + kOtherSecret); }, true},
        {"a first token change cut short before it was settled",
         [](Database& db, std::int64_t id) {
             set_row(db, id, repo("t2"));
             drop_token(id);
             store(SecretKind::PendingProfileToken, id, "t2\n" + kOtherSecret);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome whole = run(c, false);
        const Outcome indexed = run(c, true);
        EXPECT_EQ(indexed.answer, whole.answer);
        EXPECT_EQ(indexed.row, whole.row);
        EXPECT_EQ(indexed.token, whole.token);
        EXPECT_EQ(indexed.pending, whole.pending);
        // The neighbour's secret is never opened; the case's only when its row is brought up to date.
        EXPECT_EQ(indexed.opened.count(indexed.neighbour), 0U);
        if (!c.opens) {
            EXPECT_EQ(indexed.opened, std::set<std::string>{});
        }
        // The whole way reads both, as it did for every listing.
        EXPECT_EQ(whole.opened.count(whole.neighbour), 1U);
        EXPECT_EQ(whole.answer.find(kSecret), std::string::npos);
        EXPECT_EQ(whole.answer.find(kOtherSecret), std::string::npos);
    }
}

// What the index cannot tell: what an entry holds. An entry that no longer opens (a damaged file)
// made the whole way fail the listing of every profile with the vault's message; one holding only
// blanks (which the program never writes) read as no secret. The index counts both as stored. A
// read of the profile (the whole way, its backup, its editor) finds a damaged entry, under a key
// that opens the other entries, to be no secret and sets it aside: from then on the index agrees.
TEST(ClientProfileListing, AnEntryIsStoredWhateverItHoldsAndHidesNoProfile) {
    struct Entry {
        const char* what;
        std::function<void(const fs::path&)> write;
        bool set_aside;  // a damaged entry, which a read moves out of the way
    };
    const std::vector<Entry> entries = {
        {"damaged", [](const fs::path& f) { testing::Sandbox::write_file(f, std::string(fs::file_size(f), 'x')); },
         true},
        {"too short for a secret", [](const fs::path& f) { testing::Sandbox::write_file(f, "CVX2xxxx"); }, true},
        {"an empty secret", [](const fs::path&) { store(SecretKind::ProfileToken, 2, ""); }, false},
        {"blanks only", [](const fs::path&) { store(SecretKind::ProfileToken, 2, " \t "); }, false},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.what);
        testing::Sandbox sandbox;
        auto db = Database::open();
        ASSERT_TRUE(db) << db.error().display();
        auto good = db->insert_profile(new_profile("Alpha", repo("nightly=" + kOtherSecret)));
        auto odd = db->insert_profile(new_profile("Beta", repo("nightly=" + kSecret)));
        auto plain = db->insert_profile(new_profile("Gamma", repo("")));
        ASSERT_TRUE(good && odd && plain);
        ASSERT_EQ(odd->id, 2);
        const fs::path entry = token_path(odd->id);
        e.write(entry);

        auto listed = db->list_profiles_for_client();
        ASSERT_TRUE(listed) << listed.error().display();
        ASSERT_EQ(listed->size(), 3U);
        EXPECT_TRUE((*listed)[0].api_token_configured);
        EXPECT_TRUE((*listed)[1].api_token_configured);
        EXPECT_EQ((*listed)[1].repository, repo("nightly"));
        EXPECT_FALSE((*listed)[2].api_token_configured);

        auto whole = list_the_whole_way(*db);
        ASSERT_TRUE(whole) << whole.error().display();
        EXPECT_TRUE((*whole)[0].api_token_configured);
        EXPECT_FALSE((*whole)[1].api_token_configured);
        auto used = db->get_profile(odd->id);
        ASSERT_TRUE(used) << used.error().display();
        EXPECT_EQ(used->repository, repo("nightly"));
        fs::path aside = entry;
        aside += ".damaged";
        EXPECT_EQ(fs::exists(aside), e.set_aside);
        EXPECT_EQ(fs::exists(entry), !e.set_aside);
        auto again = db->list_profiles_for_client();
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ((*again)[1].api_token_configured, !e.set_aside);
    }
}

// Under a key that opens no entry, no entry is damaged: the reads fail with the sentence saying the
// key is not the vault's, and every entry stays as it is.
TEST(ClientProfileListing, UnderAWrongKeyNoEntryIsSetAside) {
    testing::Sandbox sandbox;
    auto db = Database::open();
    ASSERT_TRUE(db) << db.error().display();
    auto alpha = db->insert_profile(new_profile("Alpha", repo("nightly=" + kOtherSecret)));
    auto beta = db->insert_profile(new_profile("Beta", repo("nightly=" + kSecret)));
    ASSERT_TRUE(alpha && beta);
    testing::Sandbox::write_file(vault::key_path(), std::string(32, 'k'));
    auto used = db->get_profile(beta->id);
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().display(), vault::wrong_key_error().display());
    EXPECT_TRUE(fs::exists(token_path(alpha->id)));
    EXPECT_TRUE(fs::exists(token_path(beta->id)));
}

// The kept list: given again while nothing it was read from changed, and read again after any
// change of either source, made by this connection, another connection, this process's vault or
// another program writing in the vault folder. A kept list that missed one would show a profile
// as it was before an edit, or a token as missing after it was stored.
TEST(ClientProfileListing, TheKeptListFollowsEveryChangeOfItsSources) {
    struct Change {
        const char* what;
        std::function<void(Database&)> make;
        // What the listing must show afterwards: Beta's name and whether its token is stored.
        std::string name;
        bool token;
    };
    // Entries copied or removed as another program would: not through this process's vault.
    const auto beta_entry = [] { return token_path(2); };
    const std::vector<Change> changes = {
        {"nothing", [](Database&) {}, "Beta", false},
        {"a profile renamed by this connection",
         [](Database& db) { ASSERT_TRUE(db.update_profile(2, new_profile("Beta 2", repo("nightly")))); }, "Beta 2",
         false},
        {"a profile renamed by another connection",
         [](Database&) {
             auto other = Database::open();
             ASSERT_TRUE(other) << other.error().display();
             auto stmt = other->connection().prepare("UPDATE profiles SET name = 'Beta 3' WHERE id = 2");
             ASSERT_TRUE(stmt && stmt->execute());
         },
         "Beta 3", false},
        {"a token stored by this process", [](Database&) { store(SecretKind::ProfileToken, 2, kOtherSecret); }, "Beta",
         true},
        {"an entry written by another program", [&](Database&) { fs::copy_file(token_path(1), beta_entry()); }, "Beta",
         true},
        {"an entry written by another program that set the folder's time back",
         [&](Database&) {
             const fs::path folder = beta_entry().parent_path();
             const auto before = fs::last_write_time(folder);
             fs::copy_file(token_path(1), beta_entry());
             fs::last_write_time(folder, before);
         },
         "Beta", true},
        {"an entry removed by another program that set the folder's time back",
         [&](Database& db) {
             fs::copy_file(token_path(1), beta_entry());
             auto kept = db.kept_profiles_for_client();
             ASSERT_TRUE(kept);
             ASSERT_TRUE((*kept)->at(1).api_token_configured);
             const fs::path folder = beta_entry().parent_path();
             const auto before = fs::last_write_time(folder);
             fs::remove(beta_entry());
             fs::last_write_time(folder, before);
         },
         "Beta", false},
        // A link counts while its target is an entry, as the reads follow it.
        {"an entry made a link by another program",
         [&](Database&) {
             const fs::path target = beta_entry().parent_path().parent_path() / "elsewhere.enc";
             fs::copy_file(token_path(1), target);
             fs::create_symlink(target, beta_entry());
         },
         "Beta", true},
        {"the target of a link in an entry's place removed by another program",
         [&](Database& db) {
             const fs::path target = beta_entry().parent_path().parent_path() / "elsewhere.enc";
             fs::copy_file(token_path(1), target);
             fs::create_symlink(target, beta_entry());
             ASSERT_TRUE(db.kept_profiles_for_client());
             fs::remove(target);
         },
         "Beta", false},
        {"the vault folder replaced by another program",
         [&](Database&) {
             const fs::path folder = beta_entry().parent_path();
             fs::rename(folder, folder.string() + ".old");
             fs::create_directory(folder);
             fs::copy_file(fs::path(folder.string() + ".old") / token_path(1).filename(), token_path(1));
             fs::copy_file(token_path(1), beta_entry());
         },
         "Beta", true},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        testing::Sandbox sandbox;
        auto db = Database::open();
        ASSERT_TRUE(db) << db.error().display();
        ASSERT_TRUE(db->insert_profile(new_profile("Alpha", repo("nightly=" + kSecret))));
        // A token name whose secret is not stored (yet).
        ASSERT_TRUE(db->insert_profile(new_profile("Beta", repo("nightly"))));
        auto first = db->kept_profiles_for_client();
        ASSERT_TRUE(first) << first.error().display();
        auto kept = db->kept_profiles_for_client();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->get(), first->get()) << "nothing changed, so nothing is read again";

        change.make(*db);
        auto after = db->kept_profiles_for_client();
        ASSERT_TRUE(after) << after.error().display();
        ASSERT_EQ((*after)->size(), 2U);
        const auto& beta = (*after)->at(1);
        EXPECT_EQ(beta.name, change.name);
        EXPECT_EQ(beta.api_token_configured, change.token);
        // Whatever was kept is the listing's own answer.
        auto fresh = db->list_profiles_for_client();
        ASSERT_TRUE(fresh);
        EXPECT_EQ(**after, *fresh);
    }
}

// A listing inside an open transaction is neither kept nor answered from a kept one: what the
// transaction wrote may be rolled back without changing the counts a kept list is checked by.
TEST(ClientProfileListing, NothingIsKeptInsideATransaction) {
    testing::Sandbox sandbox;
    auto db = Database::open();
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(db->insert_profile(new_profile("Alpha", repo(""))));
    ASSERT_TRUE(db->kept_profiles_for_client());
    {
        auto transaction = sqlite::Transaction::begin(db->connection());
        ASSERT_TRUE(transaction);
        auto stmt = db->connection().prepare("UPDATE profiles SET name = 'Renamed' WHERE id = 1");
        ASSERT_TRUE(stmt && stmt->execute());
        auto inside = db->kept_profiles_for_client();
        ASSERT_TRUE(inside);
        EXPECT_EQ((*inside)->at(0).name, "Renamed");
    }  // rolled back
    auto after = db->kept_profiles_for_client();
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)->at(0).name, "Alpha");
}

}  // namespace client_listing_test
}  // namespace corvanta::db
