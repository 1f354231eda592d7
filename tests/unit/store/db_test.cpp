/*
 * Checks the database layer against real SQLite, partly through its own calls and partly through
 * raw SQL that plants rows or reads back what was stored. The tests based on a sandbox open a
 * database file below a private data folder, where two connections can share it and the layout,
 * log mode and kept summaries can be observed. The run, activity and scheduler tests use a
 * database in memory with two profiles, since they need rows but no file. Expected values often
 * depend on steps earlier in the same test, such as ids counted from 1 or names changed before, so
 * statements can't be reordered freely.
 */
#include "core/store/db/db.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::db {
namespace {

using profile::RunStatus;

// Collects column 0 of the result rows as text, so a query that needs several columns joins them
// with || first. A statement that can't be prepared is reported here and gives an empty list,
// which then fails the caller's comparison too.
std::vector<std::string> query_texts(Database& db, const std::string& sql) {
    auto stmt = db.connection().prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    std::vector<std::string> out;
    while (stmt && *stmt->step()) {
        // Integer cells are turned into digits here, while text cells fall through to the text
        // read below. That keeps a text such as "000" intact instead of shrinking it to "0".
        if (auto i = stmt->get_int64(0)) {
            out.push_back(std::to_string(*i));
            continue;
        }
        auto v = stmt->get_optional_text(0);
        // The outer check is for the read itself, the inner one for SQL NULL. Both come out as the
        // word NULL, so a column that may hold that word needs a query that tells them apart.
        out.push_back(v && *v ? **v : "NULL");
    }
    return out;
}

// Takes a whole batch, so "BEGIN; ...; ROLLBACK" can go in one call. The ASSERT leaves this helper
// but not the test that called it: after a failure the test carries on with the rows it has.
void exec(Database& db, const std::string& sql) {
    auto r = db.connection().execute_batch(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// Names a value for the columns the insert must supply and leaves the others to their defaults, so
// the profile starts enabled. The name is pasted between single quotes and must not contain one
// itself.
std::int64_t add_profile_row(Database& db, const std::string& name) {
    exec(db, "INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at) VALUES ('" + name +
                 "', 'r', 'b', '{\"type\":\"daily\"}', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    // SQLite keeps this id per connection, so it has to be read from the one that did the insert,
    // before that connection inserts anything else.
    return db.connection().last_insert_rowid();
}

// The parse result is unwrapped without a check: pass only literals that are valid RFC 3339 times
// with an offset.
time::Timestamp at(const char* text) { return *time::parse_rfc3339(text); }

// The sandbox supplies the data folder in which Database::open places its file, so each test
// begins without a database.
class DbTest : public testing::SandboxTest {};

TEST_F(DbTest, FreshDatabaseHasTheFullLayout) {
    auto db = Database::open();
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_TRUE(std::filesystem::exists(sandbox().data_home() / "corvanta" / "corvanta.db"));
    // Names beginning with sqlite_ belong to SQLite itself, for example the sequence table behind
    // AUTOINCREMENT or the index behind a UNIQUE column. They are filtered out so that the lists
    // hold just the program's own objects.
    EXPECT_EQ(
        query_texts(*db,
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
        (std::vector<std::string>{"database_identity", "encryption_keys", "pending_retries", "profiles", "runs",
                                  "scheduler_slots", "secret_removals", "system_events"}));
    EXPECT_EQ(
        query_texts(*db,
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
        (std::vector<std::string>{"idx_runs_profile_id", "idx_runs_profile_started", "idx_runs_profile_status_id",
                                  "idx_runs_profile_status_started", "idx_runs_started",
                                  "idx_system_events_occurred"}));
    EXPECT_EQ(query_texts(*db, "SELECT name FROM pragma_table_info('profiles')"),
              (std::vector<std::string>{"id",
                                        "name",
                                        "enabled",
                                        "repository",
                                        "namespace",
                                        "backup_id",
                                        "paths_json",
                                        "excludes_json",
                                        "schedule_json",
                                        "conditions_json",
                                        "health_json",
                                        "created_at",
                                        "updated_at",
                                        "encryption_key_id",
                                        "server_fingerprint",
                                        "pre_backup_json",
                                        "post_backup_json",
                                        "retention_json",
                                        "verification_json",
                                        "token_version",
                                        "secret_ref"}));
    EXPECT_EQ(query_texts(*db, "SELECT name FROM pragma_table_info('encryption_keys')"),
              (std::vector<std::string>{"id", "name", "key_file", "password_hint", "created_at", "last_exported_at",
                                        "fingerprint"}));
    EXPECT_EQ(query_texts(*db, "SELECT name || ' ' || type FROM pragma_table_info('runs')"),
              (std::vector<std::string>{"id INTEGER", "profile_id INTEGER", "started_at TEXT", "finished_at TEXT",
                                        "status TEXT", "error_message TEXT", "bytes_uploaded INTEGER", "snapshot_id TEXT"}));
    // SQLite stores this setting with the connection and not in the file, which is why it is asked
    // again on the second connection below.
    EXPECT_EQ(query_texts(*db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});

    // Opening again changes nothing.
    auto before = query_texts(*db, "SELECT sql FROM sqlite_master ORDER BY name");
    auto again = Database::open();
    ASSERT_TRUE(again) << again.error().display();
    // Compares the stored CREATE statements word for word, so even a table rebuilt with the same
    // columns but different text would show.
    EXPECT_EQ(query_texts(*again, "SELECT sql FROM sqlite_master ORDER BY name"), before);
    // A file already brought up to date skips the layout work, but each connection still
    // enforces its foreign keys.
    EXPECT_EQ(query_texts(*again, "PRAGMA user_version"), std::vector<std::string>{"4"});
    EXPECT_EQ(query_texts(*again, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

// The file keeps a write-ahead log and every write is synced (FULL) before it returns: a run is
// in the file for every other connection at once and after a reopen. A database in memory has no
// log.
TEST_F(DbTest, WritesAreSyncedInTheWriteAheadLog) {
    auto db = Database::open();
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(query_texts(*db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(query_texts(*db, "PRAGMA synchronous"), std::vector<std::string>{"2"});
    const std::int64_t profile = add_profile_row(*db, "P");

    auto other = Database::open();
    ASSERT_TRUE(other) << other.error().display();
    // The second pass adds something: by then the other connection has already read once. Had that
    // read stayed open, it would be held to its old snapshot and the second run would be missing.
    for (int k = 0; k < 2; ++k) {
        auto run = db->insert_run(profile, RunStatus::Running);
        ASSERT_TRUE(run) << run.error().display();
        auto seen = other->get_run(run->id);
        ASSERT_TRUE(seen) << seen.error().display();
        EXPECT_EQ(seen->status, RunStatus::Running);
    }
    // Assigning a new database to db gives up its connection to the file, so the two runs counted
    // below are read by a connection opened after the writer was gone.
    db = Database::open_in_memory();
    other = Database::open();
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_EQ(query_texts(*other, "SELECT count(*) FROM runs"), std::vector<std::string>{"2"});

    auto memory = Database::open_in_memory();
    ASSERT_TRUE(memory) << memory.error().display();
    EXPECT_EQ(query_texts(*memory, "PRAGMA journal_mode"), std::vector<std::string>{"memory"});
}

// The statuses' query is kept for the next call: each call reads the rows as they are then, and
// one that fails part-way leaves no read open (which would hold back another connection's
// checkpoint of the write-ahead log).
TEST_F(DbTest, RunSummariesFollowTheRowsAndLeaveNoReadOpen) {
    auto db = Database::open();
    ASSERT_TRUE(db) << db.error().display();
    auto other = Database::open();
    ASSERT_TRUE(other) << other.error().display();
    const std::int64_t docs = add_profile_row(*db, "Docs");
    const std::int64_t photos = add_profile_row(*db, "Photos");
    // Renders a profile as name:latest status:id of the latest success, with "-" where there is
    // none. An error becomes a list of one text, so a failed call can be compared like any other
    // result.
    auto names_and_latest = [&]() -> std::vector<std::string> {
        auto summaries = db->list_profile_run_summaries();
        if (!summaries) return {summaries.error().display()};
        std::vector<std::string> out;
        for (const auto& s : *summaries) {
            out.push_back(s.name + ":" + (s.latest_run ? std::string(run_status_text(s.latest_run->status)) : "-") +
                          ":" + (s.latest_success ? std::to_string(s.latest_success->id) : "-"));
        }
        return out;
    };
    EXPECT_EQ(names_and_latest(), (std::vector<std::string>{"Docs:-:-", "Photos:-:-"}));
    auto run = db->insert_run(photos, RunStatus::Running);
    ASSERT_TRUE(run) << run.error().display();
    // The 1 passed here is the byte count. The 1 in "Photos:success:1" below is the run's id, the
    // first in a new database.
    ASSERT_TRUE(db->finish_run(run->id, RunStatus::Success, std::nullopt, 1, std::nullopt));
    // Written through the other connection, so db has to notice a change it did not make.
    // "Archive" still sorts before "Photos", which keeps this profile first for the unreadable row
    // added next.
    exec(*other, "UPDATE profiles SET name = 'Archive' WHERE id = " + std::to_string(docs));
    EXPECT_EQ(names_and_latest(), (std::vector<std::string>{"Archive:-:-", "Photos:success:1"}));

    // A row that cannot be read ends the call on the first profile.
    exec(*other, "INSERT INTO runs (profile_id, started_at, status) VALUES (" + std::to_string(docs) +
                     ", 'not a time', 'failed')");
    const auto failed = names_and_latest();
    // One entry means the error text alone: the summaries of profiles that could be read are not
    // returned beside it.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("database error"), std::string::npos) << failed[0];
    // The first column of a checkpoint's answer is its busy flag. 0 means the log could be written
    // back and truncated; a read left open by the failed call would have made it 1.
    EXPECT_EQ(query_texts(*other, "PRAGMA wal_checkpoint(TRUNCATE)"), std::vector<std::string>{"0"});
    exec(*other, "DELETE FROM runs WHERE started_at = 'not a time'");
    // The same call works again once the bad row is gone, so the failure did not spoil the
    // statement kept for later calls.
    EXPECT_EQ(names_and_latest(), (std::vector<std::string>{"Archive:-:-", "Photos:success:1"}));
}

// The summaries are kept between calls while nothing was written: every kind of write, through
// this connection or another, shows in the next call.
TEST_F(DbTest, KeptRunSummariesFollowEveryWrite) {
    auto db = Database::open();
    ASSERT_TRUE(db) << db.error().display();
    auto other = Database::open();
    ASSERT_TRUE(other) << other.error().display();
    const std::int64_t docs = add_profile_row(*db, "Docs");
    const std::string id = std::to_string(docs);
    auto run = db->insert_run(docs, RunStatus::Running);
    ASSERT_TRUE(run) << run.error().display();
    ASSERT_TRUE(db->finish_run(run->id, RunStatus::Success, std::nullopt, 1, std::nullopt));
    // Joins name, on/off and latest status into one text per profile, so a change to any of these
    // three shows as a different string.
    auto summary = [&]() -> std::string {
        auto summaries = db->list_profile_run_summaries();
        if (!summaries) return summaries.error().display();
        std::string out;
        for (const auto& s : *summaries) {
            out += s.name + ":" + (s.enabled ? "on" : "off") + ":" +
                   (s.latest_run ? std::string(run_status_text(s.latest_run->status)) : "-") + ";";
        }
        return out;
    };
    // The cases build on each other: the rename to Mail, for instance, carries through all the
    // later ones, so a case can't be moved or removed without changing the texts after it.
    // Deleting all runs without a WHERE is a case of its own because SQLite can then clear the
    // table whole, without calling an update hook for the rows.
    const struct {
        const char* what;
        std::function<void()> write;
        const char* expected;
    } cases[] = {
        {"nothing written", [] {}, "Docs:on:success;"},
        {"renamed through this connection", [&] { exec(*db, "UPDATE profiles SET name = 'Mail' WHERE id = " + id); },
         "Mail:on:success;"},
        {"switched off by another connection",
         [&] { exec(*other, "UPDATE profiles SET enabled = 0 WHERE id = " + id); }, "Mail:off:success;"},
        {"the same value written again", [&] { exec(*db, "UPDATE profiles SET enabled = 0 WHERE id = " + id); },
         "Mail:off:success;"},
        {"a run added by another connection",
         [&] {
             exec(*other, "INSERT INTO runs (profile_id, started_at, status) VALUES (" + id +
                              ", '2030-01-01T00:00:00Z', 'failed')");
         },
         "Mail:off:failed;"},
        {"a rename rolled back",
         [&] { exec(*db, "BEGIN; UPDATE profiles SET name = 'Gone' WHERE id = " + id + "; ROLLBACK"); },
         "Mail:off:failed;"},
        {"every run deleted at once", [&] { exec(*db, "DELETE FROM runs"); }, "Mail:off:-;"},
        {"a profile added by another connection", [&] { add_profile_row(*other, "Archive"); },
         "Archive:on:-;Mail:off:-;"},
    };
    for (const auto& c : cases) {
        c.write();
        // The first call has to notice the write just made. The second follows with no write in
        // between, so it checks that the kept answer equals the fresh one.
        EXPECT_EQ(summary(), c.expected) << c.what;
        EXPECT_EQ(summary(), c.expected) << c.what << ", asked again";
    }

    // Read inside a transaction that is then rolled back: the rows it showed are not kept.
    exec(*db, "BEGIN; UPDATE profiles SET name = 'Draft' WHERE id = " + id);
    // A connection sees its own uncommitted changes, so the new name must show although nothing
    // has been committed. The batch above ended without COMMIT, so the transaction is still open
    // here.
    EXPECT_EQ(summary(), "Archive:on:-;Draft:off:-;");
    exec(*db, "ROLLBACK");
    // The committed rows are the same as before the BEGIN, yet the last answer given was a
    // different one. Keeping that answer would make this line say Draft.
    EXPECT_EQ(summary(), "Archive:on:-;Mail:off:-;");
}

TEST_F(DbTest, OlderLayoutGainsTheMissingColumnsAndKeepsItsRows) {
    const auto file = sandbox().data_home() / "corvanta" / "corvanta.db";
    // SQLite creates a missing file but not a missing folder, and here the connection is opened
    // directly, without Database::open to prepare the place.
    std::filesystem::create_directories(file.parent_path());
    {
        // The surrounding block ends this connection's life before Database::open meets the file,
        // so the update is not run beside a second open connection.
        auto old = sqlite::Connection::open(file.string(), 0x6);  // read-write, create
        ASSERT_TRUE(old);
        // Two tables with one row each, and no user_version set, so it stays at SQLite's default
        // of 0 and the file counts as not yet up to date. The profiles table has 13 columns here.
        ASSERT_TRUE(old->execute_batch(
            "CREATE TABLE profiles (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, enabled INTEGER NOT NULL "
            "DEFAULT 1, repository TEXT NOT NULL, namespace TEXT, backup_id TEXT NOT NULL, paths_json TEXT NOT NULL "
            "DEFAULT '[]', excludes_json TEXT NOT NULL DEFAULT '[]', schedule_json TEXT NOT NULL, conditions_json TEXT NOT "
            "NULL DEFAULT '{}', health_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
            "CREATE TABLE encryption_keys (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, key_file TEXT "
            "NOT NULL, password_hint TEXT, created_at TEXT NOT NULL);"
            "INSERT INTO profiles (name, repository, backup_id, schedule_json, created_at, updated_at) VALUES ('Old', 'r', "
            "'b', '{\"type\":\"daily\"}', '2023-01-01T00:00:00+00:00', '2023-01-01T00:00:00+00:00');"
            "INSERT INTO encryption_keys (name, key_file, created_at) VALUES ('k', 'k.json', '2023-01-01T00:00:00+00:00');"));
    }
    auto db = Database::open();
    ASSERT_TRUE(db) << db.error().display();
    // Joining with NULL gives NULL for the whole text, hence the ifnull around the two columns
    // that may be empty. The four JSON columns joined without a separator give {}{}{}{}: a row
    // that existed before gets an empty object in each, not NULL.
    EXPECT_EQ(query_texts(*db, "SELECT name || '|' || ifnull(encryption_key_id, 'NULL') || '|' || ifnull(server_fingerprint, "
                               "'NULL') || '|' || pre_backup_json || post_backup_json || retention_json || "
                               "verification_json FROM profiles"),
              std::vector<std::string>{"Old|NULL|NULL|{}{}{}{}"});
    EXPECT_EQ(query_texts(*db, "SELECT name || '|' || ifnull(last_exported_at, 'NULL') || '|' || ifnull(fingerprint, 'NULL') "
                               "FROM encryption_keys"),
              std::vector<std::string>{"k|NULL|NULL"});
    // The 13 old columns and 8 added ones make 21, the same number as in a new database.
    EXPECT_EQ(query_texts(*db, "SELECT count(*) FROM pragma_table_info('profiles')"), std::vector<std::string>{"21"});
}

TEST_F(DbTest, OpenFailsWhenTheDataFolderCannotBeMade) {
    testing::Sandbox::write_file(sandbox().root() / "file", "x");
    // The data home now points at a regular file, so no folder can be created beneath it. The
    // variable has to be set before the open, which must then report an Io error and not a
    // database one.
    sandbox().env().set("XDG_DATA_HOME", (sandbox().root() / "file").string());
    auto db = Database::open();
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is<CoreError::Io>()) << db.error().display();
}

TEST(DbConventionsTest, StatusAndTimestampTexts) {
    // The last three entries are the fallback: an empty text, a wrong capital and an unknown word
    // all read as Pending and not as an error. The match is therefore case-sensitive.
    const std::pair<const char*, RunStatus> statuses[] = {
        {"pending", RunStatus::Pending}, {"running", RunStatus::Running},  {"success", RunStatus::Success},
        {"failed", RunStatus::Failed},   {"skipped", RunStatus::Skipped},  {"cancelled", RunStatus::Cancelled},
        {"", RunStatus::Pending},        {"Running", RunStatus::Pending}, {"done", RunStatus::Pending},
    };
    for (const auto& [text, status] : statuses) EXPECT_EQ(parse_run_status(text), status) << text;
    EXPECT_EQ(run_status_text(RunStatus::Cancelled), "cancelled");

    // 12:00 at +02:00 is 10:00 in UTC. The text is written with +00:00 and not with Z, the form
    // the stored rows are compared in.
    EXPECT_EQ(format_dt(at("2024-05-01T12:00:00+02:00")), "2024-05-01T10:00:00+00:00");
    // The fraction keeps its three digits: .120 is not shortened to .12.
    EXPECT_EQ(format_dt(*parse_dt("2024-05-01T10:00:00.120+00:00")), "2024-05-01T10:00:00.120+00:00");
    auto bad = parse_dt("yesterday");
    ASSERT_FALSE(bad);
    // Wrapping the parse error in a CoreError gives the text a user would see, with its "database
    // error:" prefix. The wording is compared in full, so changing the message breaks this line.
    EXPECT_EQ(CoreError(bad.error()).display(),
              "database error: Conversion error from type Text at index: 0, input contains invalid characters");
}

TEST(DbInMemoryTest, StartsEmptyWithIdsFromOne) {
    auto db = Database::open_in_memory();
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(add_profile_row(*db, "A"), 1);
    EXPECT_EQ(query_texts(*db, "SELECT count(*) FROM pragma_table_info('profiles')"), std::vector<std::string>{"21"});
}

// Gives each test a new database in memory holding two profiles, Docs with id 1 and Photos with id
// 2. Rows are planted by raw SQL where a test needs to choose the start time, which insert_run
// does not take as an argument.
class RunRowsTest : public ::testing::Test {
protected:
    // If the open fails, the ASSERT ends the set-up and the test body is not run, so a body can
    // count on db_ holding a database.
    void SetUp() override {
        auto opened = Database::open_in_memory();
        ASSERT_TRUE(opened);
        db_.emplace(std::move(*opened));
        p1_ = add_profile_row(*db_, "Docs");
        p2_ = add_profile_row(*db_, "Photos");
    }
    Database& db() { return *db_; }
    // Neither the time nor the status is checked here, which lets tests store texts such as
    // "Success" or "not a time". The finish time is left NULL whatever the status.
    void run_row(std::int64_t profile, const char* started, const char* status) {
        exec(db(), std::string("INSERT INTO runs (profile_id, started_at, status) VALUES (") + std::to_string(profile) + ", '" +
                       started + "', '" + status + "')");
    }
    // The display name is built from the kind, so kind "e" becomes "Event e", the text the
    // activity list later shows in place of a profile name.
    void event_row(const char* kind, const char* occurred) {
        exec(db(), std::string("INSERT INTO system_events (kind, display_name, status, occurred_at) VALUES ('") + kind +
                       "', 'Event " + kind + "', 'success', '" + occurred + "')");
    }
    std::optional<Database> db_;
    std::int64_t p1_ = 0, p2_ = 0;
};

TEST_F(RunRowsTest, StartFinishAndRead) {
    auto run = db().insert_run(p1_, RunStatus::Running);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_TRUE(run->is_active());
    // The run handed back by insert_run must equal the one parsed from the stored text, so no part
    // of the start time may be lost in storage.
    EXPECT_EQ(db().get_run(run->id)->started_at, run->started_at);

    auto done = db().finish_run(run->id, RunStatus::Success, std::nullopt, 1234, std::nullopt);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->status, RunStatus::Success);
    EXPECT_TRUE(done->finished_at);
    EXPECT_EQ(done->bytes_uploaded, 1234u);
    EXPECT_FALSE(done->snapshot_id);
    // Values left out are stored as SQL NULL and not as empty texts, which would give an empty
    // string here.
    EXPECT_EQ(query_texts(db(), "SELECT ifnull(error_message, 'NULL') || ifnull(snapshot_id, 'NULL') FROM runs"),
              std::vector<std::string>{"NULLNULL"});
    // Timestamps are stored in the numeric-offset form.
    EXPECT_EQ(query_texts(db(), "SELECT substr(started_at, -6) FROM runs"), std::vector<std::string>{"+00:00"});

    // Asking for a run by an unknown id is an error, and finishing one is too. Neither is a silent
    // success or an empty value.
    EXPECT_EQ(db().get_run(999).error().display(), "database error: Query returned no rows");
    EXPECT_EQ(db().finish_run(999, RunStatus::Failed, std::string("x"), 0, std::nullopt).error().display(),
              "database error: Query returned no rows");
    // No profile has id 4242, so the foreign key refuses the run.
    EXPECT_TRUE(db().insert_run(4242, RunStatus::Running).error().is<CoreError::Database>());
    // SQLite integers are signed and end at 2^63 - 1. A larger count must be refused, since
    // wrapping it round would store -1.
    EXPECT_TRUE(db().finish_run(run->id, RunStatus::Success, std::nullopt, UINT64_MAX, std::nullopt).error().is<CoreError::Database>());
}

TEST_F(RunRowsTest, LatestAndListedRuns) {
    run_row(p1_, "2024-05-01T10:00:00+00:00", "success");
    run_row(p1_, "2024-05-02T10:00:00+00:00", "failed");
    run_row(p1_, "2024-05-03T10:00:00+02:00", "Success");  // not one of the stored texts: reads as pending
    // The newer row spelled "Success" is passed over: the stored text has to match exactly, so the
    // run of 1 May is still the latest success.
    EXPECT_EQ(time::format_rfc3339_z(db().latest_successful_run(p1_)->value().started_at), "2024-05-01T10:00:00Z");
    auto latest = db().latest_run_for_profile(p1_);
    ASSERT_TRUE(latest && *latest);
    EXPECT_EQ((*latest)->status, RunStatus::Pending);
    // 10:00 at +02:00 is 08:00 UTC: the offset in a stored text is honoured when it is read.
    EXPECT_EQ(time::format_rfc3339_z((*latest)->started_at), "2024-05-03T08:00:00Z");
    // A profile without runs is no error: the call succeeds and holds an empty optional, which is
    // what the single unwrapping tests.
    EXPECT_FALSE(*db().latest_run_for_profile(p2_));

    auto listed = db().list_runs_for_profile(p1_, 2);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].status, RunStatus::Pending);
    EXPECT_EQ((*listed)[1].status, RunStatus::Failed);

    run_row(p1_, "not a time", "failed");
    // One row with an unreadable time fails the whole listing; it is not skipped.
    EXPECT_TRUE(db().list_runs_for_profile(p1_, 10).error().is<CoreError::Database>());
}

// After the clock stepped back, a newer run starts "earlier" than older ones: newest means the
// highest id.
TEST_F(RunRowsTest, NewestRunsAfterTheClockSteppedBack) {
    run_row(p1_, "2024-05-10T10:00:00+00:00", "success");
    run_row(p1_, "2024-05-11T10:00:00+00:00", "failed");
    run_row(p1_, "2024-05-01T10:00:00+00:00", "success");  // after the step
    run_row(p1_, "2024-05-02T10:00:00+00:00", "running");
    auto latest = db().latest_run_for_profile(p1_);
    ASSERT_TRUE(latest && *latest);
    // This is the fourth row, started on 2 May, although the second row bears the later date of 11
    // May.
    EXPECT_EQ((*latest)->status, RunStatus::Running);
    // The third row wins over the first in the same way: its id is higher, though 1 May lies
    // before 10 May.
    EXPECT_EQ(time::format_rfc3339_z(db().latest_successful_run(p1_)->value().started_at), "2024-05-01T10:00:00Z");
    auto listed = db().list_runs_for_profile(p1_, 10);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 4u);
    for (std::size_t i = 1; i < listed->size(); ++i) EXPECT_GT((*listed)[i - 1].id, (*listed)[i].id);
    auto unfinished = db().unfinished_runs_for_profile(p1_);
    ASSERT_TRUE(unfinished);
    ASSERT_EQ(unfinished->size(), 1u);
    EXPECT_EQ((*unfinished)[0].id, (*latest)->id);
    // A prune whose cut-off lies after the latest run's start deletes nothing, however old the rest.
    EXPECT_EQ(*db().prune_activity_before(at("2024-05-12T00:00:00Z")),
              std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    // All four starts lie before the cut-off of 12 May, so going by dates alone would have emptied
    // the list.
    EXPECT_EQ(db().list_runs_for_profile(p1_, 10)->size(), 4u);
}

// The runs a restarted service closes: every profile's pending and running runs, by profile name,
// each profile's newest first, whatever lies between them.
TEST_F(RunRowsTest, UnfinishedRunsOfEveryProfile) {
    EXPECT_TRUE(db().unfinished_runs()->empty());
    // Added last, Archive has the highest id but the first name. Its one run has failed, so it
    // must add nothing to the result.
    const std::int64_t p0 = add_profile_row(*db_, "Archive");
    run_row(p2_, "2024-05-01T10:00:00+00:00", "running");
    run_row(p1_, "2024-05-02T10:00:00+00:00", "pending");
    run_row(p1_, "2024-05-03T10:00:00+00:00", "success");
    run_row(p0, "2024-05-04T10:00:00+00:00", "failed");
    run_row(p1_, "2024-05-05T10:00:00+00:00", "running");
    run_row(p2_, "2024-05-06T10:00:00+00:00", "skipped");
    run_row(p1_, "2024-05-07T10:00:00+00:00", "cancelled");
    auto unfinished = db().unfinished_runs();
    ASSERT_TRUE(unfinished);
    std::vector<std::pair<std::int64_t, RunStatus>> got;
    for (const auto& run : *unfinished) got.emplace_back(run.profile_id, run.status);
    // Docs comes before Photos by name, even though the Photos run was inserted first and has the
    // lowest id. Within Docs, the running row was added after the pending one and so leads.
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, RunStatus>>{
                       {p1_, RunStatus::Running}, {p1_, RunStatus::Pending}, {p2_, RunStatus::Running}}));
    EXPECT_EQ(time::format_rfc3339_z((*unfinished)[0].started_at), "2024-05-05T10:00:00Z");
    for (const auto& run : *unfinished) EXPECT_FALSE(run.finished_at);
}

TEST_F(RunRowsTest, ActivityMergesRunsAndEventsNewestFirst) {
    run_row(p1_, "2024-05-01T10:00:00+00:00", "success");
    run_row(p2_, "2024-05-03T10:00:00+00:00", "failed");
    run_row(p1_, "2024-05-05T10:00:00+00:00", "success");
    run_row(p2_, "2024-05-07T10:00:00+00:00", "success");
    run_row(p1_, "2024-05-09T10:00:00+00:00", "running");
    event_row("a", "2024-05-02T10:00:00+00:00");
    event_row("b", "2024-05-04T10:00:00+00:00");
    event_row("c", "2024-05-08T10:00:00+00:00");
    event_row("d", "2024-05-09T10:00:00+00:00");  // same instant as the latest run
    event_row("e", "2024-05-10T10:00:00+00:00");

    // The limit counts the merged list, not each source: event e of 10 May, then the run and event
    // d, both of 9 May at 10:00.
    auto three = db().list_recent_activity(3);
    ASSERT_TRUE(three) << three.error().display();
    ASSERT_EQ(three->size(), 3u);
    EXPECT_TRUE((*three)[0].is_system);
    EXPECT_EQ((*three)[0].system_kind, "e");
    // An event is returned in the shape of a run, so fields it has no value for are filled in:
    // profile id 0, which no profile here has, a finish equal to the start, and no bytes.
    EXPECT_EQ((*three)[0].profile_id, 0);
    EXPECT_EQ((*three)[0].run.finished_at, (*three)[0].run.started_at);
    EXPECT_EQ((*three)[0].run.bytes_uploaded, 0u);
    EXPECT_EQ((*three)[0].profile_name, "Event e");
    EXPECT_FALSE((*three)[1].is_system);  // the run comes before the event of the same instant
    EXPECT_EQ((*three)[1].profile_name, "Docs");
    EXPECT_EQ((*three)[2].system_kind, "d");

    exec(db(), "UPDATE profiles SET name = 'Documents' WHERE id = " + std::to_string(p1_));
    auto all = db().list_recent_activity(100);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 10u);
    // Names are looked up when the list is read, so a rename reaches old entries too. The last
    // entry is the oldest, the Docs run of 1 May.
    EXPECT_EQ(all->back().profile_name, "Documents");
    EXPECT_TRUE(db().list_recent_activity(0)->empty());

    auto pruned = db().prune_activity_before(at("2024-05-05T10:00:00Z"));
    ASSERT_TRUE(pruned);
    // The cut-off is exclusive. The runs of 1 and 3 May and the events of 2 and 4 May go, while
    // the run that started exactly at the cut-off on 5 May stays.
    EXPECT_EQ(*pruned, std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
    EXPECT_EQ(*db().prune_activity_before(at("2000-01-01T00:00:00Z")), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST_F(RunRowsTest, SchedulerSlotsAndRetries) {
    EXPECT_FALSE(*db().scheduler_slot_fired(p1_, "daily:2024-05-01"));
    ASSERT_TRUE(db().record_scheduler_slot(p1_, "daily:2024-05-01"));
    // Recording a slot that is already there succeeds, so a caller may repeat it without asking
    // first.
    ASSERT_TRUE(db().record_scheduler_slot(p1_, "daily:2024-05-01"));
    EXPECT_TRUE(*db().scheduler_slot_fired(p1_, "daily:2024-05-01"));
    // Slot keys are compared by case, so the same date under "DAILY" counts as a slot that has not
    // fired.
    EXPECT_FALSE(*db().scheduler_slot_fired(p1_, "DAILY:2024-05-01"));
    EXPECT_TRUE(db().record_scheduler_slot(4242, "x").error().is<CoreError::Database>());

    ASSERT_TRUE(db().upsert_pending_retry(p1_, at("2024-05-01T10:00:00Z"), std::string("offline")));
    // A profile has one retry at most. The second call replaces the whole entry: the time moves to
    // 11:00 and the earlier reason "offline" is cleared, not kept.
    ASSERT_TRUE(db().upsert_pending_retry(p1_, at("2024-05-01T11:00:00Z"), std::nullopt));
    ASSERT_TRUE(db().upsert_pending_retry(p2_, at("2024-05-01T09:00:00Z"), std::nullopt));
    EXPECT_EQ(query_texts(db(), "SELECT retry_after || '|' || ifnull(reason, 'NULL') FROM pending_retries WHERE profile_id = " +
                                    std::to_string(p1_)),
              std::vector<std::string>{"2024-05-01T11:00:00+00:00|NULL"});
    // A retry is due from its exact instant on, so 11:00:00 includes p1 and one second earlier
    // does not. The earlier retry, p2 at 09:00, comes first despite its higher id.
    EXPECT_EQ(*db().list_due_pending_retries(at("2024-05-01T11:00:00Z")), (std::vector<std::int64_t>{p2_, p1_}));
    EXPECT_EQ(*db().list_due_pending_retries(at("2024-05-01T10:59:59Z")), (std::vector<std::int64_t>{p2_}));
    ASSERT_TRUE(db().clear_pending_retry(p2_));
    // Clearing a retry that no longer exists is not an error.
    ASSERT_TRUE(db().clear_pending_retry(p2_));
    EXPECT_EQ(*db().list_due_pending_retries(at("2030-01-01T00:00:00Z")), (std::vector<std::int64_t>{p1_}));

    // Deleting a profile takes its runs, slots and retry with it.
    ASSERT_TRUE(db().insert_run(p1_, RunStatus::Running));
    // A plain DELETE suffices because the foreign keys cascade, which SQLite does only on a
    // connection that has them switched on.
    exec(db(), "DELETE FROM profiles WHERE id = " + std::to_string(p1_));
    // Three counts joined into one text, one digit each. The retry of the other profile was
    // cleared above, so none may be left in any of the tables.
    EXPECT_EQ(query_texts(db(), "SELECT (SELECT count(*) FROM runs) || (SELECT count(*) FROM scheduler_slots) || (SELECT "
                                "count(*) FROM pending_retries)"),
              std::vector<std::string>{"000"});
}

}  // namespace
}  // namespace corvanta::db

namespace corvanta::db {
namespace {

// Needs the sandbox because the result is handed over as a file in the data folder, which must not
// be the real one.
class InstallResultTest : public testing::SandboxTest {};

TEST_F(InstallResultTest, ActivityListingRecordsTheResultOnce) {
    auto db = Database::open();
    ASSERT_TRUE(db);
    const auto file = paths::data_dir() / "pbs-client-install-result.json";
    testing::Sandbox::write_file(file, R"({"status":"failed","message":"apt-get exited with status 100"})");
    // Listing the activity is what takes the file in: its content becomes a system event and the
    // file is removed, as the checks below show.
    auto first = db->list_recent_activity(10);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(first->size(), 1u);
    const auto& e = first->front();
    EXPECT_TRUE(e.is_system);
    EXPECT_EQ(e.system_kind, "pbs_client_install");
    EXPECT_EQ(e.profile_name, "Proxmox Backup Client");
    EXPECT_EQ(e.run.status, profile::RunStatus::Failed);
    EXPECT_EQ(e.run.error_message, "apt-get exited with status 100");
    EXPECT_FALSE(std::filesystem::exists(file));
    // With the file gone, this entry comes from the stored row. Still one entry means that listing
    // again did not record the result a second time.
    EXPECT_EQ(db->list_recent_activity(10)->size(), 1u);

    testing::Sandbox::write_file(file, R"({"status":"success"})");
    EXPECT_EQ(db->list_recent_activity(0)->size(), 0u);  // ingested even when nothing is listed
    // Both results are kept as separate events, with the later one first. Its JSON had no message,
    // so its error text stays empty and does not take over the one from the earlier failure.
    auto both = db->list_recent_activity(10);
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ(both->front().run.status, profile::RunStatus::Success);
    EXPECT_FALSE(both->front().run.error_message);
}

}  // namespace
}  // namespace corvanta::db
