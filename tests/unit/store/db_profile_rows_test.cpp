// Stored profiles that cannot log in as they stand: they are listed with the others, and only
// their own backups fail, each with the text that says why.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/client/pbs/pbs.hpp"
#include "core/model/auth_id.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "tests/support/client_fixture.hpp"

namespace corvanta::db {
namespace {

namespace pr = pbs_repository;

class ProfileRowsBackupTest : public testing::ClientTest {};

profile::NewProfile new_row_profile(const std::string& name, const std::string& repository, const std::string& path) {
    profile::NewProfile n;
    n.name = name;
    n.enabled = true;
    n.repository = repository;
    n.backup_id = "pc1";
    n.paths = {path};
    return n;
}

// Writes the text straight into the row, past insert_profile, which would refuse a token field
// holding a secret with no token name. The check for exactly one changed row makes a wrong id fail
// here and not later as a puzzling listing. A failed ASSERT leaves only this helper; the calling
// test goes on.
void set_row_repository(Database& db, std::int64_t id, const std::string& text) {
    auto stmt = db.connection().prepare("UPDATE profiles SET repository = ?1 WHERE id = ?2");
    ASSERT_TRUE(stmt && stmt->bind(1, text) && stmt->bind(2, id));
    auto changed = stmt->execute();
    ASSERT_TRUE(changed && *changed == 1);
}

TEST_F(ProfileRowsBackupTest, BadRowsAreListedAndOnlyTheirBackupsFail) {
    auto db = Database::open();
    ASSERT_TRUE(db) << db.error().display();
    const std::string good = pr::encode_repository({"alice", "backup-nas", "nightly=" + kSecret, "store1"});
    const auto docs = sandbox().root() / "docs";
    testing::Sandbox::write_file(docs / "notes.txt", "notes");
    const std::string folder = docs.string();
    std::map<std::string, std::int64_t> ids;
    // All four rows start out good, and two are spoiled afterwards, so the repository text is the
    // only difference between a failing profile and a working one.
    for (const char* name : {"Alpha", "Broken", "Nameless", "Omega"}) {
        auto p = db->insert_profile(new_row_profile(name, good, folder));
        ASSERT_TRUE(p) << p.error().display();
        ids[name] = p->id;
    }
    set_row_repository(*db, ids["Broken"], "no-at-sign");
    // The token field is the bare secret, without "nightly=" in front of it.
    set_row_repository(*db, ids["Nameless"], pr::encode_repository({"alice", "backup-nas", kSecret, "store1"}));

    // The sink is in place before the listing and lives to the end of the test, so the last check
    // for the secret covers what the backups log as well.
    log::CaptureSink sink;
    auto listed = db->list_profiles();
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 4U);
    EXPECT_TRUE(sink.contains("profile repository cannot be read"));
    EXPECT_TRUE(sink.contains("profile repository holds an API token secret without a token name"));

    const std::map<std::string, std::string> failures = {
        {"Broken", "pbs command failed: missing datastore after '@'"},
        {"Nameless", "pbs command failed: " + auth_id::token_name_required_sentence()},
    };
    for (const auto& p : *listed) {
        SCOPED_TRACE(p.name);
        // The profile goes to the backup just as the listing returned it, so a bad row's error
        // first appears here.
        auto run = pbs::PbsClient::run_backup_inner(p, nullptr);
        if (auto it = failures.find(p.name); it != failures.end()) {
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error().display(), it->second);
        } else {
            ASSERT_TRUE(run) << run.error().display();
            EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
        }
    }
    // Four profiles were run and two failed before any backup command was started, which leaves
    // two calls.
    EXPECT_EQ(fake().calls_of("backup").size(), 2U);
    EXPECT_FALSE(sink.contains(kSecret));
}

}  // namespace
}  // namespace corvanta::db
