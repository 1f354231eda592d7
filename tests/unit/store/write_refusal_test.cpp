// Which failures are the disk's refusal of a write, and the sentence each becomes: the database's
// own (SQLite's codes), and a file's that names its place; any other failure passes unchanged.
#include <sqlite3.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "core/store/write_refusal.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::write_refusal {
namespace {

class WriteRefusalTest : public testing::SandboxTest {};

CoreError refusal_sqlite_error(int code, int extended, const char* message) {
    return CoreError(SqliteFailure{code, extended, message});
}

CoreError refusal_file_error(int err, std::string path) {
    IoFailure failure = IoFailure::from_errno(err);
    failure.path = std::move(path);
    return CoreError(std::move(failure));
}

TEST_F(WriteRefusalTest, EachRefusalOfTheDiskNamesItsPlaceAndWhy) {
    const std::string file = db::database_file().string();
    const std::string vault = vault::folder_path().string();
    const auto in_database = [&](const std::string& why) {
        return "Nothing was changed: the database file " + file + " could not be written (" + why + ").";
    };
    const auto in_vault = [&](const std::string& why) {
        return "Nothing was changed: the secret store " + vault + " could not be written (" + why + ").";
    };
    struct Case {
        const char* what;
        CoreError error;
        std::optional<std::string> sentence;
    };
    const std::vector<Case> cases = {
        {"database full", refusal_sqlite_error(SQLITE_FULL, SQLITE_FULL, "database or disk is full"),
         in_database("the disk has no space left")},
        {"database read-only",
         refusal_sqlite_error(SQLITE_READONLY, SQLITE_READONLY, "attempt to write a readonly database"),
         in_database("the folder or disk is read-only")},
        {"database input/output", refusal_sqlite_error(SQLITE_IOERR, SQLITE_IOERR_WRITE, "disk I/O error"),
         in_database("the disk reported an input/output error")},
        {"database not opened", refusal_sqlite_error(SQLITE_CANTOPEN, SQLITE_CANTOPEN, "unable to open database file"),
         in_database("writing there is not permitted")},
        {"database busy", refusal_sqlite_error(SQLITE_BUSY, SQLITE_BUSY, "database is locked"), std::nullopt},
        {"database constraint", refusal_sqlite_error(SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY"),
         std::nullopt},
        {"vault full", refusal_file_error(ENOSPC, vault), in_vault("the disk has no space left")},
        {"vault over quota", refusal_file_error(EDQUOT, vault), in_vault("the disk has no space left")},
        {"vault read-only", refusal_file_error(EROFS, vault), in_vault("the folder or disk is read-only")},
        {"vault input/output", refusal_file_error(EIO, vault), in_vault("the disk reported an input/output error")},
        {"vault not permitted", refusal_file_error(EACCES, vault), in_vault("writing there is not permitted")},
        {"another file", refusal_file_error(EIO, "/srv/other"),
         "Nothing was changed: /srv/other could not be written (the disk reported an input/output error)."},
        {"a file of no place", CoreError::io_errno(EIO), std::nullopt},
        {"no such file", refusal_file_error(ENOENT, vault), std::nullopt},
        {"a sentence of its own", CoreError::refused("The server address is empty."), std::nullopt},
        {"a client's failure", CoreError::pbs_command("disk I/O error"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(disk_sentence(c.error), c.sentence);
        const CoreError told = nothing_changed(c.error);
        if (c.sentence) {
            ASSERT_TRUE(told.is<CoreError::Refused>());
            EXPECT_EQ(told.display(), *c.sentence);
        } else {
            EXPECT_EQ(told, c.error);
        }
    }
}

// A write of the vault that the disk refuses names the vault folder; the text is as before.
TEST_F(WriteRefusalTest, TheVaultsFailuresNameItsFolder) {
    const CoreError named = vault::detail::at_vault_folder(CoreError::io_errno(EROFS));
    const auto* io = named.get<CoreError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->failure.path, vault::folder_path().string());
    EXPECT_EQ(named.display(), "io error: Read-only file system (os error 30)");
    const CoreError other = vault::detail::at_vault_folder(CoreError::pbs_command("vault decrypt failed"));
    EXPECT_EQ(other, CoreError::pbs_command("vault decrypt failed"));
}

}  // namespace
}  // namespace corvanta::write_refusal
