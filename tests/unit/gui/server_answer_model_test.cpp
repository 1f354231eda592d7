/*
 * Checks the sentence a user reads when a profile's snapshots could not be listed. Both tests
 * build a DbusClientError by hand and pass it to listing_failure with a profile name, a repository
 * string and a time limit, so the wording is tested without a bus or a server. The language is set
 * through a LanguageScope before each call, because the same failure has to come out in the
 * language chosen at that moment. A timeout, a failed client and a missing secret each lead to a
 * different sentence.
 */
#include "gui/state/server_answer_model.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/model/auth_id.hpp"
#include "i18n/i18n.hpp"
#include "tests/support/language.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::server_answer {
namespace {

using dbus_client::DbusClientError;
using std::chrono::milliseconds;

class ServerAnswerTest : public testing::SandboxTest {};

// Why a profile's snapshots were not listed is one sentence in the user's language naming the
// profile and its server: a call given up at its time limit never shows the bus's own words.
TEST_F(ServerAnswerTest, AListingThatFailedIsOneSentenceNamingTheServerInEachLanguage) {
    const auto timeout = DbusClientError::timeout("I/O error: Timeout was reached");
    // Only "Error: connection refused" from this reply may reach the user: the "pbs command
    // failed: " prefix and the usage text after the line break are both dropped.
    const auto refused = DbusClientError::error_reply("org.freedesktop.DBus.Error.Failed",
                                                      "pbs command failed: Error: connection refused\nUsage: x");
    // The user part holds an @ of its own, so the server starts after the last @ and ends before
    // the store name. Cutting at the first @ would yield "pbs!nightly@backup-nas:8007" instead of
    // "backup-nas:8007".
    const std::string repository = "alice@pbs!nightly@backup-nas:8007:store1";
    struct Case {
        i18n::UiLanguage language;
        const char* timed_out;
        const char* failed;
    };
    const Case cases[] = {
        {i18n::UiLanguage::English, "«Slow» was not asked: its server backup-nas:8007 did not answer within 3 seconds.",
         "«Slow» was not asked: its server backup-nas:8007 could not list the snapshots: Error: connection refused"},
        {i18n::UiLanguage::German,
         "«Slow» wurde nicht gefragt: sein Server backup-nas:8007 hat nicht innerhalb von 3 Sekunden geantwortet.",
         "«Slow» wurde nicht gefragt: sein Server backup-nas:8007 konnte die Sicherungen nicht auflisten: Error: "
         "connection refused"},
        {i18n::UiLanguage::French,
         "«Slow» n’a pas été interrogé : son serveur backup-nas:8007 n’a pas répondu dans un délai de 3 secondes.",
         "«Slow» n’a pas été interrogé : son serveur backup-nas:8007 n’a pas pu lister les sauvegardes : Error: "
         "connection refused"},
        {i18n::UiLanguage::Italian,
         "«Slow» non è stato interrogato: il suo server backup-nas:8007 non ha risposto entro 3 secondi.",
         "«Slow» non è stato interrogato: il suo server backup-nas:8007 non ha potuto elencare i backup: Error: "
         "connection refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timed_out);
        testing::LanguageScope scope(sandbox(), c.language);
        // 2500 ms has to read as 3 seconds; plain integer division by 1000 would print 2.
        EXPECT_EQ(listing_failure("Slow", repository, timeout, milliseconds(2500)), c.timed_out);
        EXPECT_EQ(listing_failure("Slow", repository, refused, milliseconds(2500)), c.failed);
    }
    // An exact second stays 1, so the rounding must not add one to whole values, and the unit
    // turns singular.
    testing::LanguageScope english(sandbox(), i18n::UiLanguage::English);
    EXPECT_EQ(listing_failure("Slow", repository, timeout, milliseconds(1000)),
              "«Slow» was not asked: its server backup-nas:8007 did not answer within 1 second.");
}

// A profile without its secret is refused before any client runs: its server was never reached,
// and the sentence says what is missing without naming the server as one that failed.
TEST_F(ServerAnswerTest, AProfileWithoutItsSecretIsNotAskedWithoutBlamingItsServer) {
    const std::string repository = "alice@pbs!nightly@backup-nas:8007:store1";
    for (const auto language : {i18n::UiLanguage::English, i18n::UiLanguage::German}) {
        testing::LanguageScope scope(sandbox(), language);
        const std::string missing = auth_id::secret_missing_sentence();
        // The error name is the same as for a failed client in the test above, so only the message
        // text can tell a missing secret from a server that failed.
        const auto refused = DbusClientError::error_reply("org.freedesktop.DBus.Error.Failed", missing);
        const std::string said = listing_failure("Home", repository, refused, milliseconds(2500));
        SCOPED_TRACE(said);
        // rfind with position 0 can match only at the very start, which makes this a "starts with"
        // check.
        EXPECT_EQ(said.rfind("«Home» ", 0), 0U);
        EXPECT_NE(said.find(missing), std::string::npos);
        EXPECT_EQ(said.find("backup-nas"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvanta::server_answer
