/*
 * Checks how a profile's row and its token secret are kept apart and joined again: a token field
 * of "nightly=" plus a secret is stored as "nightly" in the row, the secret goes to the vault, and
 * a read puts the two together in memory. The fixture opens a database for each test, and the
 * tests drive it through the profile methods. Small helpers go past those methods with plain SQL,
 * to see what a row really holds or to plant text that an insert would refuse. Redaction is
 * checked on the profiles that come out of these reads.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/secrets/profile_redact.hpp"
#include "core/store/db/db.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "core/base/log.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::db {
namespace {

using profile::NewProfile;
using vault::SecretKind;

// A made-up 36-character token secret in UUID notation.
const std::string kSecret = "0f3b9c1e-5a7d-4c2b-9e8f-1a2b3c4d5e6f";

// Only the token field varies: empty, a name, a name with its secret, or a bare secret. The rest
// is fixed, so whole repository texts can be compared for equality.
std::string repo(const std::string& token) {
    return pbs_repository::encode_repository({"alice@pbs", "backup-nas", token, "store1"});
}

NewProfile new_profile(const std::string& name, const std::string& repository) {
    NewProfile n;
    n.name = name;
    n.enabled = true;
    n.repository = repository;
    n.backup_id = "laptop";
    n.paths = {"/home/alice"};
    n.schedule.type = profile::ScheduleType::Daily;
    n.schedule.time = "21:00";
    return n;
}

// Asks for the stored secret by profile id, so the answer does not depend on a profile already
// read into memory. It is empty when nothing is stored.
std::optional<std::string> vault_token(std::int64_t id) { return db::load_stored_api_token(id); }

// Reads the raw column. A profile from get_profile would not do, because its repository already
// has the secret put back in.
std::string stored_repository(Database& db, std::int64_t id) {
    auto stmt = db.connection().prepare("SELECT repository FROM profiles WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind(1, id));
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->get_text(0).value_or("");
}

void set_stored_repository(Database& db, std::int64_t id, const std::string& text) {
    auto stmt = db.connection().prepare("UPDATE profiles SET repository = ?1 WHERE id = ?2");
    ASSERT_TRUE(stmt && stmt->bind(1, text) && stmt->bind(2, id));
    auto changed = stmt->execute();
    ASSERT_TRUE(changed && *changed == 1);
}

class ProfileRowsTest : public testing::SandboxTest {
protected:
    // The base class sets up first and the database is opened after it; the optional member lets
    // the opening wait until then.
    void SetUp() override {
        SandboxTest::SetUp();
        auto opened = Database::open();
        ASSERT_TRUE(opened) << opened.error().display();
        db_.emplace(std::move(*opened));
    }
    Database& db() { return *db_; }
    std::optional<Database> db_;
};

TEST_F(ProfileRowsTest, SecretGoesToTheVaultAndComesBackInMemoryOnly) {
    auto p = db().insert_profile(new_profile("Home", repo("nightly=" + kSecret)));
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(stored_repository(db(), p->id), repo("nightly"));
    EXPECT_EQ(vault_token(p->id), kSecret);
    EXPECT_EQ(p->repository, repo("nightly=" + kSecret));  // hydrated for the backup client
    EXPECT_TRUE(p->api_token_configured);                  // a secret was read for it

    auto redacted = profile::redact_profile_for_client(*p);
    EXPECT_TRUE(redacted.api_token_configured);
    EXPECT_EQ(redacted.repository, repo("nightly"));
    EXPECT_EQ(json::to_json(redacted).find(kSecret), std::string::npos);

    // An edit that leaves the secret out keeps the stored one.
    NewProfile edit = new_profile("Home", repo("nightly"));
    // Changes something visible, so the test can tell an edit that was saved from one that was
    // ignored while the secret stayed.
    edit.enabled = false;
    auto updated = db().update_profile(p->id, edit);
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_FALSE(updated->enabled);
    EXPECT_EQ(updated->created_at, p->created_at);
    EXPECT_EQ(vault_token(p->id), kSecret);
    EXPECT_EQ(updated->repository, repo("nightly=" + kSecret));
}

TEST_F(ProfileRowsTest, ScheduleRowsFollowTheProfilesAndTheirFallbacks) {
    // Inserted as "b", "A", "c", so a listing in id order would fail the comparison below.
    auto b = db().insert_profile(new_profile("b", repo("nightly=" + kSecret)));
    NewProfile host = new_profile("A", repo(""));
    host.enabled = false;
    // Together with the disabled flag and the HostCli context, this makes "A" differ from "b" in
    // the compared columns, so a column that was skipped or mixed up shows.
    host.schedule = profile::Schedule{profile::ScheduleType::Custom, std::nullopt, std::nullopt, "*/5 * * * *"};
    host.conditions.execution_context = profile::ExecutionContext::HostCli;
    auto a = db().insert_profile(host);
    auto c = db().insert_profile(new_profile("c", repo("")));
    ASSERT_TRUE(a && b && c);
    // A row whose schedule and conditions do not parse reads with the fallbacks of a whole profile.
    ASSERT_TRUE(db().connection().execute_batch("UPDATE profiles SET schedule_json = '{', conditions_json = 'x' WHERE id = " +
                                                std::to_string(c->id)));
    auto full = db().list_profiles();
    auto rows = db().list_profile_schedules();
    ASSERT_TRUE(full && rows);
    ASSERT_EQ(rows->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& p = full->at(i);  // byte-wise name order: "A", "b", "c"
        EXPECT_EQ(rows->at(i), (ProfileSchedule{p.id, p.name, p.enabled, p.schedule, p.conditions.execution_context}));
    }
    // The loop only proves that both listings agree. These two checks pin actual values, one set
    // by hand and one fallback, so the listings cannot be wrong in the same way unnoticed.
    EXPECT_EQ(rows->at(0).execution_context, profile::ExecutionContext::HostCli);
    EXPECT_EQ(rows->at(2).schedule, profile::Schedule::fallback());
}

TEST_F(ProfileRowsTest, RefusedRepositoriesStoreNothing) {
    // A bare secret has no name to be stored under, so the insert is refused before a row is left
    // behind.
    auto no_name = db().insert_profile(new_profile("Home", repo(kSecret)));
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().display(),
              "PBS API token name is required (e.g. 153-Test) \u2014 include it in the username "
              "(user@pbs!tokenname) or save again after entering the full token");
    auto empty = db().insert_profile(new_profile("Home", "  "));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "pbs command failed: repository string is empty");
    EXPECT_TRUE(db().list_profiles()->empty());

    // The repository is a valid one, so the unknown id is the only thing that can be refused.
    auto missing = db().update_profile(77, new_profile("X", repo("nightly")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "profile not found: 77");
    EXPECT_EQ(db().get_profile(77).error().display(), "profile not found: 77");
    EXPECT_EQ(db().delete_profile(77).error().display(), "profile not found: 77");
    EXPECT_EQ(db().set_profile_enabled(77, true).error().display(), "profile not found: 77");
}

TEST_F(ProfileRowsTest, CloneNames) {
    auto home = db().insert_profile(new_profile("Home", repo("nightly=" + kSecret)));
    ASSERT_TRUE(home);
    EXPECT_EQ(db().clone_profile(home->id, std::nullopt)->name, "Home (copy)");
    // "Home (copy)" was taken by the clone just before, so the next free name carries a 2.
    auto second = db().clone_profile(home->id, std::nullopt);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->name, "Home (copy 2)");
    // The copy carries its own copy of the secret.
    EXPECT_EQ(vault_token(second->id), kSecret);
    EXPECT_EQ(second->repository, repo("nightly=" + kSecret));

    // The given name is trimmed before it is used, which is also why a name of three blanks
    // further down counts as empty.
    auto work = db().clone_profile(home->id, std::string("  Work  "));
    ASSERT_TRUE(work);
    EXPECT_EQ(work->name, "Work");
    EXPECT_EQ(db().clone_profile(home->id, std::string("WORK")).error().display(),
              "pbs command failed: A profile named \"WORK\" already exists");
    EXPECT_EQ(db().clone_profile(home->id, std::string("   ")).error().display(),
              "pbs command failed: Profile name cannot be empty");

    // Names are compared ignoring ASCII case.
    auto docs = db().insert_profile(new_profile("Docs", repo("nightly")));
    ASSERT_TRUE(docs);
    // Takes "Docs (copy)" in another case, so the clone has to move on to "(copy 2)".
    ASSERT_TRUE(db().insert_profile(new_profile("docs (COPY)", repo("nightly"))));
    EXPECT_EQ(db().clone_profile(docs->id, std::nullopt)->name, "Docs (copy 2)");
}

TEST_F(ProfileRowsTest, ListingOrderFallbacksAndDeletion) {
    auto alpha = db().insert_profile(new_profile("alpha", repo("nightly")));
    auto zeta = db().insert_profile(new_profile("Zeta", repo("nightly=" + kSecret)));
    ASSERT_TRUE(alpha && zeta);
    // Paths, schedule and retention are not valid JSON, while the conditions are an empty but
    // valid object. The first three fall back as a whole, the last one key by key.
    ASSERT_TRUE(db().connection().execute_batch("UPDATE profiles SET paths_json = 'not json', schedule_json = '[', "
                                                "conditions_json = '{}', retention_json = 'x' WHERE name = 'alpha'"));
    auto listed = db().list_profiles();
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 2u);
    // Zeta was inserted second but comes first: names are ordered by byte, and "Z" (0x5A) sorts
    // before "a" (0x61).
    EXPECT_EQ((*listed)[0].name, "Zeta");
    EXPECT_TRUE((*listed)[1].paths.empty());
    EXPECT_EQ((*listed)[1].schedule, profile::Schedule::fallback());
    EXPECT_TRUE((*listed)[1].conditions.require_server_reachable);  // "{}" reads with per-key defaults
    EXPECT_EQ((*listed)[1].retention, profile::RetentionPolicy{});

    // A time is not forgiven as the JSON columns are: one unreadable created_at fails the whole
    // listing. The row is repaired from updated_at right after, because the later steps read it
    // again.
    ASSERT_TRUE(db().connection().execute_batch("UPDATE profiles SET created_at = 'yesterday' WHERE name = 'alpha'"));
    EXPECT_TRUE(db().list_profiles().error().is<CoreError::Database>());
    ASSERT_TRUE(db().connection().execute_batch("UPDATE profiles SET created_at = updated_at"));

    // Gives the profile a run and a fired slot, so that its deletion has something besides the row
    // and the secret to clear away.
    ASSERT_TRUE(db().insert_run(zeta->id, profile::RunStatus::Running));
    ASSERT_TRUE(db().record_scheduler_slot(zeta->id, "slot"));
    ASSERT_TRUE(db().delete_profile(zeta->id));
    EXPECT_FALSE(vault_token(zeta->id));
    // The star opens the result, so this checks that the lookup worked and found no run; the same
    // goes for the slot below.
    EXPECT_FALSE(*db().latest_run_for_profile(zeta->id));
    EXPECT_FALSE(*db().scheduler_slot_fired(zeta->id, "slot"));

    auto disabled = db().set_profile_enabled(alpha->id, false);
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(disabled->enabled);
    // Alpha was disabled just above and is still counted and changed, so the global conditions
    // reach disabled profiles too.
    EXPECT_EQ(*db().apply_global_conditions_to_profiles({}, {3, 9}), 1u);
    EXPECT_EQ(db().get_profile(alpha->id)->health_check, (profile::HealthCheck{3, 9}));
    ASSERT_TRUE(db().delete_profile(alpha->id));
    EXPECT_EQ(*db().apply_global_conditions_to_profiles({}, {}), 0u);
}

TEST_F(ProfileRowsTest, SecretsLeftInTheRowMoveToTheVault) {
    auto p = db().insert_profile(new_profile("Old", repo("nightly")));
    ASSERT_TRUE(p);
    // Puts the secret into the row behind the vault's back; without a WHERE it changes every row,
    // and here there is just one.
    ASSERT_TRUE(db().connection().execute_batch("UPDATE profiles SET repository = '" + repo("nightly=" + kSecret) + "'"));
    // The read itself does the move: it returns the full repository, cuts the row back to the
    // token name and stores the secret.
    auto read = db().get_profile(p->id);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->repository, repo("nightly=" + kSecret));
    EXPECT_EQ(stored_repository(db(), p->id), repo("nightly"));
    EXPECT_EQ(vault_token(p->id), kSecret);
}

TEST_F(ProfileRowsTest, RedactionNeverLetsASecretThrough) {
    // An older row without a token name while the vault holds a secret.
    auto p = db().insert_profile(new_profile("Old", repo("")));
    ASSERT_TRUE(p);
    // The row text still has an empty token field, so redaction finds a secret with no name beside
    // it. It must report a token as configured and still keep the secret out of the JSON.
    ASSERT_TRUE(db().give_row_new_secret(p->id, kSecret));
    auto read = db().get_profile(p->id);
    ASSERT_TRUE(read);
    auto redacted = profile::redact_profile_for_client(*read);
    EXPECT_TRUE(redacted.api_token_configured);
    EXPECT_EQ(json::to_json(redacted).find(kSecret), std::string::npos) << redacted.repository;

    // A repository text that does not decode is passed through unchanged.
    profile::BackupProfile odd = *read;
    odd.repository = "backup-nas";
    EXPECT_EQ(profile::redact_profile_for_client(odd).repository, "backup-nas");
}

TEST_F(ProfileRowsTest, UnreadableRowsAreListedAsStoredAmongTheOthers) {
    // Good rows around two bad ones: a repository text that does not decode (an old or hand-edited
    // row) and a token field holding only a secret, with no token name to store it under.
    ASSERT_TRUE(db().insert_profile(new_profile("Alpha", repo("nightly=" + kSecret))));
    auto odd = db().insert_profile(new_profile("Beta", repo("nightly")));
    auto nameless = db().insert_profile(new_profile("Gamma", repo("nightly")));
    ASSERT_TRUE(db().insert_profile(new_profile("Delta", repo("nightly"))));
    ASSERT_TRUE(odd && nameless);
    set_stored_repository(db(), odd->id, "no-at-sign");
    set_stored_repository(db(), nameless->id, repo(kSecret));
    // Gamma was inserted without a secret, so its row names none. The "?" keeps a failed lookup
    // apart from an empty answer, since it would not equal nullopt.
    EXPECT_EQ(db().secret_ref_of(nameless->id).value_or("?"), std::nullopt);

    log::CaptureSink sink;
    // The second read would show it if the first had rewritten a row or stored a secret.
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        auto listed = db().list_profiles();
        ASSERT_TRUE(listed) << listed.error().display();
        ASSERT_EQ(listed->size(), 4U);
        std::map<std::string, profile::BackupProfile> by_name;
        for (const auto& p : *listed) by_name.emplace(p.name, p);
        EXPECT_EQ(by_name.at("Alpha").repository, repo("nightly=" + kSecret));
        EXPECT_EQ(by_name.at("Beta").repository, "no-at-sign");
        EXPECT_EQ(by_name.at("Gamma").repository, repo(kSecret));

        // Nothing is rewritten and nothing goes to the vault for either bad row.
        EXPECT_EQ(stored_repository(db(), odd->id), "no-at-sign");
        EXPECT_EQ(stored_repository(db(), nameless->id), repo(kSecret));
        EXPECT_EQ(vault_token(nameless->id), std::nullopt);

        // Nothing is in the vault for Gamma, yet the secret in its row counts as a configured
        // token and has to be removed before a client sees it.
        auto redacted = profile::redact_profile_for_client(by_name.at("Gamma"));
        EXPECT_TRUE(redacted.api_token_configured);
        EXPECT_EQ(json::to_json(redacted).find(kSecret), std::string::npos);
        EXPECT_EQ(profile::redact_profile_for_client(by_name.at("Beta")).repository, "no-at-sign");
    }
    // Each read names both rows once, at warn level, without the secret.
    std::size_t undecodable = 0, nameless_secret = 0;
    for (const auto& line : sink.lines()) {
        if (line.find("profile repository cannot be read") != std::string::npos) {
            ++undecodable;
            EXPECT_NE(line.find("WARN"), std::string::npos) << line;
            EXPECT_NE(line.find("missing datastore after '@'"), std::string::npos) << line;
        }
        if (line.find("API token secret without a token name") != std::string::npos) ++nameless_secret;
    }
    // Two reads with one line for each bad row give two of each kind.
    EXPECT_EQ(undecodable, 2U);
    EXPECT_EQ(nameless_secret, 2U);
    EXPECT_FALSE(sink.contains(kSecret));

    // Reading the row alone is as lenient as listing it. It comes after the counting, so nothing
    // it logs can change the totals.
    auto one = db().get_profile(odd->id);
    ASSERT_TRUE(one) << one.error().display();
    EXPECT_EQ(one->repository, "no-at-sign");
}

}  // namespace
}  // namespace corvanta::db
