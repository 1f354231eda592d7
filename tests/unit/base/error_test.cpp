/*
 * Pins what a caller sees of a CoreError: the sentence from display(), the structural form from
 * debug(), and whether cause() holds anything. A table runs through errors made by the factories
 * and by wrapping a failure struct. The tests after it tell kinds apart, reach into a wrapped
 * failure and pass an error out through a Result. The expected io texts contain Linux error
 * numbers.
 */
#include "core/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace corvanta {
namespace {

struct DisplayCase {
    const char* name;
    CoreError error;
    std::string display;
    std::string debug;
    bool has_cause;
};

TEST(CoreErrorTest, DisplayDebugAndCause) {
    // display() keeps quotes as they are, while debug() puts the text in quotes and escapes those
    // inside, so a "b" gains backslashes there. Errors that carry only their own text have no
    // cause; the io, json and yaml rows wrap a failure and do.
    const DisplayCase cases[] = {
        {"profile not found", CoreError::profile_not_found(42), "profile not found: 42", "ProfileNotFound(42)", false},
        {"negative id", CoreError::profile_not_found(-7), "profile not found: -7", "ProfileNotFound(-7)", false},
        {"backup in progress", CoreError::backup_in_progress(3), "backup already running for profile 3",
         "BackupInProgress(3)", false},
        {"empty pbs text", CoreError::pbs_command(""), "pbs command failed: ", "PbsCommand(\"\")", false},
        {"pbs text kept", CoreError::pbs_command("a \"b\""), "pbs command failed: a \"b\"",
         "PbsCommand(\"a \\\"b\\\"\")", false},
        {"empty vault text", CoreError::vault(""), "vault error: ", "Vault(\"\")", false},
        {"vault text kept", CoreError::vault("vault key is not a regular file"),
         "vault error: vault key is not a regular file", "Vault(\"vault key is not a regular file\")", false},
        {"vault text quoted", CoreError::vault("a \"b\""), "vault error: a \"b\"", "Vault(\"a \\\"b\\\"\")", false},
        {"client missing", CoreError::pbs_client_missing(),
         "pbs client not found in PATH; install proxmox-backup-client", "PbsClientMissing", false},
        {"os error", CoreError::io_errno(ENOENT), "io error: No such file or directory (os error 2)",
         "Io(Os { code: 2 })", true},
        {"io other", CoreError::io_other("stream did not contain valid UTF-8"),
         "io error: stream did not contain valid UTF-8",
         "Io(Other { message: \"stream did not contain valid UTF-8\" })", true},
        {"json", CoreError(JsonFailure{"missing field `id`", 1, 2}),
         "serialization error: missing field `id` at line 1 column 2",
         "Serialization(Error(\"missing field `id`\", line: 1, column: 2))", true},
        {"yaml", CoreError(YamlFailure{"bad indent"}), "yaml error: bad indent", "Yaml(\"bad indent\")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.cause().has_value(), c.has_cause);
    }
}

TEST(CoreErrorTest, VaultFailureIsItsOwnKind) {
    const CoreError vault = CoreError::vault("vault cipher library could not be initialised");
    // Has to stop the test on failure, since get() is dereferenced below.
    ASSERT_TRUE(vault.is<CoreError::Vault>());
    EXPECT_FALSE(vault.is<CoreError::PbsCommand>());
    EXPECT_EQ(vault.get<CoreError::Vault>()->text, "vault cipher library could not be initialised");
    // Same text, other kind: not the same error.
    EXPECT_FALSE(vault == CoreError::pbs_command("vault cipher library could not be initialised"));
}

TEST(CoreErrorTest, ClientMissingSentenceIsExact) {
    // The part up to the semicolon has 29 characters, the word install with its blanks 9 and the
    // package name 21, which makes 59.
    EXPECT_EQ(CoreError::pbs_client_missing().display().size(), 59u);
}

TEST(CoreErrorTest, WrappedSqliteFailureIsTheCause) {
    // The failure struct converts to a CoreError without a factory call.
    CoreError e = SqliteFailure{5, 5, "database is locked"};
    EXPECT_EQ(e.display(), "database error: database is locked");
    ASSERT_TRUE(e.is<CoreError::Database>());
    EXPECT_EQ(e.get<CoreError::Database>()->failure.code, 5);
    // Compared without unwrapping: an empty cause would not equal the text, so its presence is
    // checked too.
    EXPECT_EQ(e.cause(), "database is locked");
}

// The error is built for no value type in particular and converts to Result<int> on return.
Result<int> fails_with_io() { return fail(IoFailure::from_errno(EACCES)); }

TEST(CoreErrorTest, FailurePassesThroughExpected) {
    auto r = fails_with_io();
    // Stops here before error() is asked of a result that holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "io error: Permission denied (os error 13)");
}

}  // namespace
}  // namespace corvanta
