/*
 * Checks the path from the editor's text rows to a profile that can be saved. collect_credentials
 * trims the server fields, decides whether the token text is a name, a secret or both, and joins
 * the result into a repository string; assemble_profile adds the remaining rows and reports the
 * first failing check. stored_secret_change tells beforehand whether a stored secret may still
 * fill an empty token field, and has to agree with collect_credentials on that. Other helpers
 * write tested credentials back, match hook steps, compare a saved profile with the one sent, and
 * choose keys. Tests start from full_fields or valid_input and alter their own copy.
 */
#include "gui/profiles/editor_save_model.hpp"

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/api_token_secret.hpp"
#include "core/model/pbs_repository.hpp"
#include "gui/profiles/editor_form_model.hpp"

namespace corvanta::profiles::editor {
namespace {

// The hyphenated form matters: text in this form is taken as a secret even without a name in
// front, while a word such as "nightly" is read as a token name.
constexpr const char* kSecret = "7c4e1b2a-9d3f-4a6e-8b5c-0f1e2d3c4b5a";

// Complete fields that pass collection. The spaces around them make the tests depend on trimming,
// and the user has no realm, so "@pbs" in later expectations is added during collection.
CredentialFields full_fields() {
    return {" pbs.lan ", " alice ", std::string("nightly=") + kSecret, " store1 ", "", ""};
}

// A repository that does not parse is recorded as a failure and gives empty parts, so the caller's
// comparisons still run instead of reading a missing value.
pbs_repository::PbsRepositoryParts parts_of(const std::string& repository) {
    auto parts = pbs_repository::PbsRepositoryParts::parse(repository);
    EXPECT_TRUE(parts);
    return parts ? *parts : pbs_repository::PbsRepositoryParts{};
}

// The token rows depend on what is stored. A bare name with a stored text that is itself only the
// name is refused, since no secret can be found, while the same bare name with nothing stored is
// collected. An empty field is filled from a stored text that does hold a secret.
TEST(EditorSaveModel, CredentialCollectionTable) {
    struct Case {
        const char* what;
        std::function<void(CredentialFields&)> change;
        std::optional<std::string> stored_id;
        std::optional<std::string> stored_secret;
        std::optional<std::string> message;  // none: collected
    };
    // Rows change the complete fields, so only the named field can be at fault. Clearing them all
    // shows that the hostname is checked first. The datastore length counts after trimming: " ab "
    // has two characters and fails, "abc" passes.
    const std::vector<Case> cases{
        {"all empty", [](CredentialFields& f) { f = {}; }, {}, {}, "PBS hostname is required."},
        {"no user", [](CredentialFields& f) { f.username = "  "; }, {}, {}, "PBS username is required."},
        {"no datastore", [](CredentialFields& f) { f.datastore = ""; }, {}, {}, "Datastore is required."},
        {"short datastore",
         [](CredentialFields& f) { f.datastore = " ab "; },
         {},
         {},
         "Datastore name must be at least 3 characters (required by PBS)."},
        {"three characters", [](CredentialFields& f) { f.datastore = "abc"; }, {}, {}, std::nullopt},
        // A whole string moved in: the literal assigned in place reads to GCC 12 at -O3 as a copy of
        // any length (-Wstringop-overflow).
        {"no token", [](CredentialFields& f) { f.api_token = std::string(" "); }, {}, {}, "API token is required."},
        {"bare token id, stored secret without one", [](CredentialFields& f) { f.api_token = "nightly"; }, "nightly",
         "nightly", "API token is required."},
        {"bare token id of a new profile", [](CredentialFields& f) { f.api_token = "nightly"; }, {}, {}, std::nullopt},
        {"stored secret used", [](CredentialFields& f) { f.api_token = ""; }, "nightly",
         std::string("nightly=") + kSecret, std::nullopt},
        // A line pasted from an environment beside a user that names its token.
        {"another token beside the user's",
         [](CredentialFields& f) {
             f.username = "alice@pbs!nightly";
             // Whatever stands before the equals sign is read as the token name, so this text
             // names a token "PBS_PASSWORD" that contradicts "nightly" in the user field. The
             // refusal must name both and leave out the secret.
             f.api_token = std::string("PBS_PASSWORD=") + kSecret;
         },
         "nightly", std::string("nightly=") + kSecret,
         "The user field names the API token «nightly», the API token field another one, «PBS_PASSWORD». Enter the "
         "secret alone or as nightly=SECRET, or name «PBS_PASSWORD» in the user field to use that token."},
        {"the user's token again",
         [](CredentialFields& f) {
             // The name may appear in both fields as long as it is the same one.
             f.username = "alice@pbs!nightly";
             f.api_token = std::string("nightly=") + kSecret;
         },
         {},
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        CredentialFields f = full_fields();
        c.change(f);
        // The stored repository and fingerprint are left unset, so no row here is refused for a
        // changed server; that check has its own tests below.
        auto got = collect_credentials(f, {c.stored_id, c.stored_secret, std::nullopt, std::nullopt});
        if (c.message) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), *c.message) << c.what;
        } else {
            // The error is read only on failure, since a collected result holds none.
            EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.error());
        }
    }
}

// A secret typed alone has no name, so the stored token ID supplies it and the repository gets
// "nightly=" in front of the secret.
TEST(EditorSaveModel, CollectedCredentialsJoinABareSecretToTheStoredTokenName) {
    CredentialFields f = full_fields();
    f.api_token = kSecret;
    f.namespace_ = " team ";
    auto got = collect_credentials(f, {std::string("nightly"), std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(got);
    const auto parts = parts_of(got->repository);
    EXPECT_EQ(parts.host, "pbs.lan");
    EXPECT_EQ(parts.datastore, "store1");
    EXPECT_EQ(parts.token, std::string("nightly=") + kSecret);
    EXPECT_EQ(got->namespace_, "team");
    EXPECT_EQ(got->server_fingerprint, std::nullopt);
    // Writing back needs both a profile to write to and a secret in the tested credentials. The
    // next line lacks the profile, the bare name further down lacks the secret.
    EXPECT_TRUE(save_back_wanted(3, *got));
    EXPECT_FALSE(save_back_wanted(std::nullopt, *got));
    f.api_token = "nightly";
    auto bare = collect_credentials(f, {});
    ASSERT_TRUE(bare);
    EXPECT_FALSE(save_back_wanted(3, *bare));
}

// The stored secret fills in for an empty token field only where it was saved for: another server,
// port, user or token name needs the secret typed again, anything else keeps it.
TEST(EditorSaveModel, TheStoredSecretGoesOnlyWhereItWasSavedFor) {
    // The secret is stored without its name and the repository holds only the name, so the
    // comparison has to take server, user and token from the repository and the token ID.
    const StoredCredentials stored{std::string("nightly"), std::string(kSecret),
                                   pbs_repository::encode_repository({"alice@pbs", "pbs.lan", "nightly", "store1"}),
                                   std::nullopt};
    const std::string again =
        "Enter the API token's secret again: a stored secret is only ever sent to the server, user and token it was "
        "saved for.";
    struct Case {
        const char* what;
        std::function<void(CredentialFields&)> change;
        std::optional<std::string> message;  // none: collected, with the stored secret unless one was typed
    };
    // Values are compared by meaning, not by spelling: "pbs.lan" equals "PBS.lan" and
    // "pbs.lan:8007", because 8007 is the default port, and "alice" equals "alice@pbs". Port 8008
    // or user "mallory" is a real change, and the message names both the new and the old value.
    const std::vector<Case> cases{
        {"nothing changed", [](CredentialFields&) {}, std::nullopt},
        {"another datastore and namespace",
         [](CredentialFields& f) {
             // Neither value is part of where the secret goes, so both may change without typing
             // it again.
             f.datastore = "store2";
             f.namespace_ = "team";
         },
         std::nullopt},
        {"default port written", [](CredentialFields& f) { f.host = "pbs.lan:8007"; }, std::nullopt},
        {"host in other case", [](CredentialFields& f) { f.host = "PBS.lan"; }, std::nullopt},
        {"user with its token name", [](CredentialFields& f) { f.username = "alice@pbs!nightly"; }, std::nullopt},
        {"another host", [](CredentialFields& f) { f.host = "198.51.100.7"; },
         "The server 198.51.100.7 is not the server pbs.lan the stored API token secret was saved for. " + again},
        {"another port", [](CredentialFields& f) { f.host = "pbs.lan:8008"; },
         "The port 8008 is not the port 8007 the stored API token secret was saved for. " + again},
        {"another user", [](CredentialFields& f) { f.username = "mallory"; },
         "The user mallory@pbs is not the user alice@pbs the stored API token secret was saved for. " + again},
        {"another token in the user field", [](CredentialFields& f) { f.username = "alice@pbs!evil"; },
         "The API token evil is not the token nightly the stored secret was saved for. " + again},
        {"another token name typed", [](CredentialFields& f) { f.api_token = "evil"; },
         "The API token evil is not the token nightly the stored secret was saved for. " + again},
        {"another host with its own secret",
         [](CredentialFields& f) {
             // A new host is accepted here because a secret is typed along with it; the stored one
             // is not used.
             f.host = "198.51.100.7";
             f.api_token = "0000aaaa-9d3f-4a6e-8b5c-0f1e2d3c4b5a";
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CredentialFields f = full_fields();
        // Emptied before the row's change runs, because some rows type a token name or secret of
        // their own that must survive.
        f.api_token = "";
        c.change(f);
        auto got = collect_credentials(f, stored);
        // The check that only asks about the change and the one that collects must give the same
        // answer; otherwise the editor could stay silent about a secret that Save then refuses.
        EXPECT_EQ(stored_secret_change(f, stored).has_value(), c.message.has_value());
        if (c.message) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.message);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        const auto parts = parts_of(got->repository);
        // A typed secret wins over the stored one; the stored one is expected only where the field
        // stayed empty.
        const std::string want = f.api_token.empty() ? kSecret : f.api_token;
        EXPECT_EQ(parts.api_token_secret(), want);
    }
    // A new profile, or one without a stored secret, has nothing to keep.
    CredentialFields f = full_fields();
    f.host = "198.51.100.7";
    f.api_token = "";
    EXPECT_FALSE(stored_secret_change(f, {}));
    // The host differs from the stored repository, but without a stored secret there is nothing to
    // hold back, so no change is reported.
    EXPECT_FALSE(stored_secret_change(f, {stored.token_id, std::nullopt, stored.repository, std::nullopt}));
}

// The certificate fingerprint pinned for the server is part of where the stored secret may go: a
// pin set or changed needs the secret typed again, one removed or written otherwise does not.
TEST(EditorSaveModel, TheStoredSecretGoesOnlyWithTheCertificateItWasSavedWith) {
    // Whole SHA-256 fingerprints, as Save and the connection test take no other.
    const auto pairs = [](const std::string& last) {
        // 31 pairs plus the one passed in make the 32 bytes of a SHA-256 fingerprint, so two
        // results differ only in their last pair.
        std::string out;
        for (int i = 0; i < 31; ++i) out += (i % 2 == 0 ? "AA:" : "BB:");
        return out + last;
    };
    // Messages show fingerprints in lower case, so the expected texts are built from the same
    // form.
    const auto pinned = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const std::string pin = pairs("DD");
    // The same pin in lower case without colons, for the row where only the writing differs.
    std::string in_a_row;
    for (const char c : pinned(pin)) {
        if (c != ':') in_a_row += c;
    }
    // Replaces the first two pairs, five characters with their colon, so the length stays that of
    // a whole fingerprint.
    const std::string set = "11:22" + pin.substr(5);
    const std::string changed = pairs("DE");
    const std::string repository = pbs_repository::encode_repository({"alice@pbs", "pbs.lan", "nightly", "store1"});
    // Begins with a space because it is appended directly to the end of the first sentence.
    const std::string again =
        " Enter the API token's secret again: a stored secret is only ever sent to the server, user and token it was "
        "saved for.";
    struct Case {
        const char* what;
        std::optional<std::string> stored_pin;
        std::string typed_pin;
        std::optional<std::string> message;  // none: collected with the stored secret
    };
    const std::vector<Case> cases{
        {"no pin before or after", std::nullopt, "", std::nullopt},
        {"the same pin", pin, pin, std::nullopt},
        {"the same pin written otherwise", pin, " " + in_a_row + " ", std::nullopt},
        {"the pin removed", pin, "", std::nullopt},
        {"a pin set", std::nullopt, set,
         "The server's certificate fingerprint " + pinned(set) +
             " was not pinned when the stored API token secret was saved." + again},
        {"the pin changed", pin, changed,
         "The certificate fingerprint " + pinned(changed) + " is not the fingerprint " + pinned(pin) +
             " the stored API token secret was saved with." + again},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StoredCredentials stored{std::string("nightly"), std::string(kSecret), repository, c.stored_pin};
        CredentialFields f = full_fields();
        f.api_token = "";
        f.fingerprint = c.typed_pin;
        auto got = collect_credentials(f, stored);
        // The question about the change and the collection must agree for pins as they do for
        // servers and users.
        EXPECT_EQ(stored_secret_change(f, stored).has_value(), c.message.has_value());
        if (c.message) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.message);
            // With the secret typed again the new pin is taken.
            f.api_token = "0000aaaa-9d3f-4a6e-8b5c-0f1e2d3c4b5a";
            auto own = collect_credentials(f, stored);
            ASSERT_TRUE(own) << own.error();
            // The pin is kept as it was typed, upper case and colons included, although the
            // message shows it in lower case.
            EXPECT_EQ(own->server_fingerprint, c.typed_pin);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(parts_of(got->repository).api_token_secret(), kSecret);
    }
}

// The row asks for the secret again after a change of server: what is typed there is that secret
// when the user field names the token (as the editor shows a stored profile's user), and is taken
// when it has the form the server gives a secret in, else refused with the sentence naming that
// form; where the text can only be a token name, the refusal says so.
TEST(EditorSaveModel, ATypedSecretIsTakenAsOneOrTheRefusalSaysWhatItWasTakenFor) {
    // The stored secret belongs to "pbs.lan", and the fields below name another host, so it cannot
    // fill in. What happens then depends only on how the typed text is read.
    const StoredCredentials stored{std::string("nightly"), std::string(kSecret),
                                   pbs_repository::encode_repository({"alice@pbs", "pbs.lan", "nightly", "store1"}),
                                   std::nullopt};
    CredentialFields f = full_fields();
    f.host = "198.51.100.7";
    // With the token named here, text in the token field can only be meant as the secret.
    f.username = "alice@pbs!nightly";
    f.api_token = " newsecret-1234 ";
    // No change is reported because something was typed as a secret; the text is refused
    // afterwards for its form, with a different message.
    EXPECT_FALSE(stored_secret_change(f, stored));
    auto short_secret = collect_credentials(f, stored);
    ASSERT_FALSE(short_secret);
    EXPECT_EQ(short_secret.error(), api_token_secret::form_sentence());
    const std::string typed = "0000aaaa-9d3f-4a6e-8b5c-0f1e2d3c4b5a";
    f.api_token = " " + typed + " ";
    EXPECT_FALSE(stored_secret_change(f, stored));
    auto got = collect_credentials(f, stored);
    // Trimmed and in the expected form, the typed secret is joined to the name from the user field
    // and sent to the new host.
    ASSERT_TRUE(got) << got.error();
    const auto parts = parts_of(got->repository);
    EXPECT_EQ(parts.host, "198.51.100.7");
    EXPECT_EQ(parts.pbs_auth_id(), "alice@pbs!nightly");
    EXPECT_EQ(parts.api_token_secret(), typed);
    // The same text as at the start, so the different refusal below comes from the user field
    // alone.
    f.api_token = " newsecret-1234 ";

    // The user field names no token: the text is read as a token name, and the refusal says so.
    f.username = "alice";
    auto refused = collect_credentials(f, stored);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The server 198.51.100.7 is not the server pbs.lan the stored API token secret was saved for. Enter the "
              "API token's secret again: a stored secret is only ever sent to the server, user and token it was saved "
              "for. The API token field was read as a token name, not as a secret: enter the secret as name=SECRET, "
              "or put the token name into the user field (user@realm!name) and the secret alone here.");
    // The refusal must not repeat the typed text: it was read as a name, but the user may have
    // meant it as a secret.
    EXPECT_EQ(refused.error().find("newsecret-1234"), std::string::npos);
    // Written as the sentence says, it is taken.
    f.api_token = "nightly=" + typed;
    auto joined = collect_credentials(f, stored);
    ASSERT_TRUE(joined) << joined.error();
    // The user field still names no token; the name in front of the equals sign is enough.
    EXPECT_EQ(parts_of(joined->repository).api_token_secret(), typed);
}

// The tested repository, namespace and fingerprint replace the stored ones as a set. Values the
// test ran without are cleared, not kept: otherwise the profile would combine the new server with
// the old namespace or pin.
TEST(EditorSaveModel, SaveBackKeepsEverythingButTheCredentials) {
    profile::BackupProfile stored;
    stored.id = 5;
    stored.name = "Docs";
    stored.repository = pbs_repository::encode_repository({"alice@pbs", "old", "nightly", "store1"});
    stored.namespace_ = "old-ns";
    stored.server_fingerprint = "aa";
    stored.paths = {"/x"};
    profile::CredentialVerifyInput tested;
    // The token part holds the secret without a name. The name has to come from the stored
    // repository, which gives "nightly=" and the secret in the result.
    tested.repository = pbs_repository::encode_repository({"alice@pbs", "new", kSecret, "store1"});
    const auto out = save_back_profile(stored, tested);
    EXPECT_EQ(out.name, "Docs");
    EXPECT_EQ(out.paths, std::vector<std::string>{"/x"});
    EXPECT_EQ(parts_of(out.repository).token, std::string("nightly=") + kSecret);
    EXPECT_EQ(parts_of(out.repository).host, "new");
    EXPECT_EQ(out.namespace_, std::nullopt);
    EXPECT_EQ(out.server_fingerprint, std::nullopt);
    // No backup ID was set on the stored profile, yet the result must have one.
    EXPECT_FALSE(out.backup_id.empty());
}

// Commands are matched after trimming and each stored step is used at most once, in stored order.
// The first "echo" takes "twice" with its folder, the second takes "again", and the third finds
// none left and gets an empty name and no folder. The result follows the order typed, blank
// commands drop out, and a stored step without a matching command disappears.
TEST(EditorSaveModel, StepsKeepTheStoredNameAndFolderOfAnUnchangedCommand) {
    const std::vector<profile::HookStep> stored{{"dump", "pg_dump a", std::string("/srv")},
                                                {"twice", "echo", std::string("/one")},
                                                {"again", "echo", std::string("/two")},
                                                {"gone", "rm -rf /tmp/x", std::nullopt}};
    const auto steps =
        steps_from_commands({" echo ", "pg_dump a", "  ", "new && true > /dev/null", "echo", "echo"}, stored);
    const std::vector<profile::HookStep> expected{{"twice", "echo", std::string("/one")},
                                                  {"dump", "pg_dump a", std::string("/srv")},
                                                  {"", "new && true > /dev/null", std::nullopt},
                                                  {"again", "echo", std::string("/two")},
                                                  {"", "echo", std::nullopt}};
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(steps_from_commands({}, stored).empty());
}

// Input that passes all checks of assemble_profile. Name and backup ID carry spaces to exercise
// trimming; time and cron stay empty, which the chosen schedule has to cope with.
SaveInput valid_input() {
    SaveInput in;
    in.name = "  Docs ";
    in.credentials = full_fields();
    in.backup_id = " pc1 ";
    in.paths = {"/home/a"};
    in.time = "";
    in.cron = "";
    return in;
}

TEST(EditorSaveModel, SaveChecksInOrderAndReportsOnlyTheFirstFailure) {
    // Each row breaks one more check than the row below it, so only the earliest shows.
    using Change = std::function<void(SaveInput&)>;
    // The order of the rows is the order of the checks. Moving a check in assemble_profile means
    // moving its row, and a new check needs a row at its place.
    const std::vector<std::pair<Change, std::string>> breaks{
        {[](SaveInput& in) { in.name = "   "; }, "Profile name is required."},
        {[](SaveInput& in) { in.credentials.host = ""; }, "PBS hostname is required."},
        // Read with the server texts, as the connection test reads them.
        {[](SaveInput& in) { in.credentials.namespace_ = "team//alice"; },
         "The namespace «team//alice» cannot be used: a namespace has at most 7 levels joined by \"/\" and 255 "
         "characters in all, each level only the letters A to Z and a to z, the digits 0 to 9, \"_\", \".\" and "
         "\"-\", beginning with a letter, a digit or \"_\"."},
        {[](SaveInput& in) { in.paths.clear(); }, "At least one backup path is required."},
        {[](SaveInput& in) { in.schedule = 4; }, "Cron schedule is required for advanced mode."},
        {[](SaveInput& in) {
             // 6 is one below the warning value of 7; equal values are allowed, as the table test
             // further down shows.
             in.warn_days = 7;
             in.critical_days = 6;
         },
         "Critical threshold must be greater than or equal to the warning threshold."},
        {[](SaveInput& in) {
             in.retention_enabled = true;
             in.prune_refused = true;
         },
         "Snapshot retention cannot be enabled: the PBS API user is not allowed to prune this datastore."},
        {[](SaveInput& in) { in.retention = tl::unexpected(std::string("keep rules broken")); }, "keep rules broken"},
        {[](SaveInput& in) {
             // The position counts in both lists, whose first entry stands for no key: position 1
             // is key 4, which has no password.
             in.key_ids = {std::nullopt, 4};
             in.key_has_password = {true, false};
             in.key_position = 1;
         },
         "The selected encryption key has no stored password. Open Encryption in the sidebar and tap Store password."},
        // What the service would refuse too, said without sending the profile.
        {[](SaveInput& in) { in.backup_id = "pc 1"; },
         "The backup ID «pc 1» cannot be used: it may contain only the letters A to Z and a to z, the digits 0 to 9, "
         "\"_\", \".\" and \"-\", and must begin with a letter, a digit or \"_\"."},
    };
    for (std::size_t first = 0; first < breaks.size(); ++first) {
        SaveInput in = valid_input();
        // Applies this row and the rows after it. With first at 3, the paths are cleared and the
        // later rows broken too, but only the message about the paths may appear; the last round
        // breaks the backup ID alone.
        for (std::size_t i = first; i < breaks.size(); ++i) breaks[i].first(in);
        auto got = assemble_profile(in);
        ASSERT_FALSE(got) << first;
        EXPECT_EQ(got.error(), breaks[first].second) << first;
    }
    // The unbroken input must pass, or the failures above would prove nothing.
    EXPECT_TRUE(assemble_profile(valid_input()));
}

// Covers how row values become profile values, including rows that do not apply to the chosen
// schedule. The same input is reused and altered, so later parts still carry the earlier settings.
TEST(EditorSaveModel, AssembledProfileTable) {
    SaveInput in = valid_input();
    // The blank command is dropped, leaving one step, and that step switches the hook on although
    // the switch below is off.
    in.pre_commands = {" ", "a"};
    in.pre_enabled = false;
    // Spin rows give fractional numbers: 120.9 is cut to 120, and the negative value below becomes
    // 0 instead of wrapping around to a large unsigned number.
    in.pre_timeout = 120.9;
    in.post_timeout = -3;
    in.post_when = 2;
    in.schedule = 2;
    // Position 0 is Monday, stored as 1.
    in.weekday = 0;
    in.warn_days = 7;
    in.critical_days = 7;
    // Position 2 in the preset limits, after no limit and 512, is 1024.
    in.bandwidth = 2;
    in.bandwidth_limits = bandwidth_choices(std::nullopt).limits;
    // Position 0 means any network, so 2 is the second choice, "Office".
    in.network = 2;
    in.network_choices = {{"Home"}, {"Office"}};
    // The host is selected but not available, so the profile must fall back to the desktop
    // context.
    in.execution = 1;
    in.host_cli_available = false;
    auto p = assemble_profile(in);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->name, "Docs");
    EXPECT_EQ(p->backup_id, "pc1");
    EXPECT_TRUE(p->pre_backup.enabled);
    ASSERT_EQ(p->pre_backup.steps.size(), 1u);
    EXPECT_EQ(p->pre_backup.timeout_secs, 120u);
    EXPECT_EQ(p->post_backup.timeout_secs, 0u);
    EXPECT_EQ(p->post_backup.when, profile::PostBackupWhen::Always);
    EXPECT_EQ(p->schedule.type, profile::ScheduleType::Weekly);
    // The time row was empty, so a weekly schedule gets noon.
    EXPECT_EQ(p->schedule.time, "12:00");
    EXPECT_EQ(p->schedule.weekday, 1);
    EXPECT_EQ(p->schedule.cron_expr, std::nullopt);
    EXPECT_EQ(p->conditions.bandwidth_limit_kib_s, 1024u);
    EXPECT_EQ(p->conditions.require_network, std::vector<std::string>{"Office"});
    EXPECT_EQ(p->conditions.execution_context, profile::ExecutionContext::Desktop);

    // Hourly. The weekday row still holds its value, but time and weekday must be left out of the
    // stored schedule.
    in.schedule = 1;
    in.execution = 1;
    in.host_cli_available = true;
    p = assemble_profile(in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->schedule.time, std::nullopt);
    EXPECT_EQ(p->schedule.weekday, std::nullopt);
    EXPECT_EQ(p->conditions.execution_context, profile::ExecutionContext::HostCli);

    in.schedule = 4;
    in.cron = " 0 3 * * * ";
    // A blank backup ID is not a failure: assembly fills one in, unlike the blank name, which is
    // refused.
    in.backup_id = " ";
    p = assemble_profile(in);
    ASSERT_TRUE(p);
    // The cron text is trimmed and kept only for the advanced schedule; the weekly run above
    // stored none.
    EXPECT_EQ(p->schedule.cron_expr, "0 3 * * *");
    EXPECT_EQ(p->schedule.time, std::nullopt);
    EXPECT_FALSE(p->backup_id.empty());
}

// Before the lists arrive, the rows cannot show the stored key or context. Saving what the rows
// show at that moment would remove the encryption key or move the backup to the desktop, so the
// stored values win until then.
TEST(EditorSaveModel, StoredKeyAndContextAreKeptUntilTheirListsHaveLoaded) {
    SaveInput in = valid_input();
    in.stored_key_id = 9;
    in.keys_loaded = false;
    in.stored_host_cli = true;
    in.host_cli_known = false;
    auto p = assemble_profile(in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->encryption_key_id, 9);
    EXPECT_EQ(p->conditions.execution_context, profile::ExecutionContext::HostCli);
    in.keys_loaded = true;  // loaded, and the key is gone: "(No encryption)" is what the user sees
    // Now the rows decide, and nothing is selected in them, so both stored values are given up.
    in.host_cli_known = true;
    p = assemble_profile(in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->encryption_key_id, std::nullopt);
    EXPECT_EQ(p->conditions.execution_context, profile::ExecutionContext::Desktop);
}

// A check is due only when commands were sent. The fetched profile is then compared by command
// text, and a missing pre-backup command is reported before a missing post-backup one.
TEST(EditorSaveModel, HookCheckComparesTrimmedCommandsPreFirst) {
    profile::NewProfile sent;
    EXPECT_FALSE(hook_check_due(sent));
    sent.pre_backup.steps = {{"", "a", std::nullopt}};
    sent.post_backup.steps = {{"", "b", std::nullopt}};
    EXPECT_TRUE(hook_check_due(sent));
    profile::BackupProfile fetched;
    // Both hooks are missing in the fetched profile here. The search at position 0 gives 0 only
    // when the message begins with this sentence, so the rest of its wording is left open.
    EXPECT_EQ(hooks_not_persisted(sent, fetched)->rfind("Pre-backup commands were not saved.", 0), 0u);
    // Another name, a folder and spaces around the command do not count as a difference, so the
    // report moves on to the post-backup hook.
    fetched.pre_backup.steps = {{"n", " a ", std::string("/w")}};
    EXPECT_EQ(hooks_not_persisted(sent, fetched)->rfind("Post-backup commands were not saved.", 0), 0u);
    fetched.post_backup.steps = {{"", "b", std::nullopt}};
    EXPECT_EQ(hooks_not_persisted(sent, fetched), std::nullopt);
}

TEST(EditorSaveModel, KeyChoicesAndCallouts) {
    encryption::EncryptionKey a;
    a.id = 3;
    a.name = "Main";
    a.password_configured = true;
    encryption::EncryptionKey b;
    b.id = 8;
    b.name = "Old <b>";
    // "(No encryption)" takes position 0 and the keys follow, so key 8 is selected at position 2.
    // Its name is expected in the label as it is, markup characters included.
    const auto choices = key_choices({a, b}, 8);
    EXPECT_EQ(choices.labels, (std::vector<std::string>{"(No encryption)", "Main", "Old <b> (password missing)"}));
    EXPECT_EQ(choices.selected, 2u);
    // A stored key that is no longer in the list selects no encryption instead of another key.
    EXPECT_EQ(key_choices({a, b}, 99).selected, 0u);
    EXPECT_EQ(key_choices({a, b}, std::nullopt).selected, 0u);
    // Any real key brings the restore callout; the password callout is added only when the key has
    // no stored password. Position 0 brings neither.
    const auto none = key_callouts(0, choices.ids, choices.has_password);
    EXPECT_FALSE(none.restore);
    EXPECT_FALSE(none.password);
    const auto main = key_callouts(1, choices.ids, choices.has_password);
    EXPECT_TRUE(main.restore);
    EXPECT_FALSE(main.password);
    const auto old = key_callouts(2, choices.ids, choices.has_password);
    EXPECT_TRUE(old.restore);
    EXPECT_TRUE(old.password);
    // A position past the three entries is treated like no key and must not read beyond the lists.
    EXPECT_FALSE(key_callouts(7, choices.ids, choices.has_password).restore);
}

// A new profile starts on the newest key: the latest created, the higher id of two created together,
// whatever order the list (sorted by name) has.
TEST(EditorSaveModel, TheNewestKeyIsTheLatestCreated) {
    // Sets just the two fields that decide which key is newest.
    const auto key = [](std::int64_t id, std::int64_t created) {
        encryption::EncryptionKey k;
        k.id = id;
        k.created_at = time::Timestamp{created, 0};
        return k;
    };
    struct Case {
        const char* name;
        std::vector<encryption::EncryptionKey> keys;
        std::optional<std::int64_t> newest;
    };
    // The creation time outranks the id: key 3, created at 200, beats key 7, created at 100. The
    // id decides only a tie, where 8 wins from the middle of the list, so neither the first nor
    // the last entry can pass by chance.
    const std::vector<Case> cases = {
        {"no keys", {}, std::nullopt},
        {"one key", {key(4, 100)}, 4},
        {"created later, listed first", {key(9, 300), key(2, 100), key(5, 200)}, 9},
        {"created later with a lower id", {key(7, 100), key(3, 200)}, 3},
        {"the same second", {key(6, 100), key(8, 100), key(1, 100)}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(newest_key_id(c.keys), c.newest);
    }
}

}  // namespace
}  // namespace corvanta::profiles::editor
