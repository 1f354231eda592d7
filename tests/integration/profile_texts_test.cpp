// What a user types or pastes into a profile (its repository, server address, fingerprint,
// namespace, folders), sent over the bus as the editor, an import or a script sends it: each text
// is either taken and reaches the client (the fake, which reads them with the real client's own
// patterns) in the form the client takes, or refused with a sentence of its own, without "pbs
// command failed:" as no client ran, and with the stored profile and secret as they were: the
// next backup still sends the old secret to the old server.
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/backup.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "core/store/profile_yaml/profile_yaml.hpp"
#include "core/store/profile_yaml/profile_yaml_db.hpp"
#include "i18n/i18n.hpp"
#include "tests/integration/backup_fixture.hpp"

namespace corvanta::testing {
namespace {

// Another made-up secret, sent with the texts that name a server of their own.
constexpr const char* kTextsSecret = "5e6f7a8b-1c2d-4e3f-8a9b-0c1d2e3f4a5b";

// Eight pairs written four times over: 32 pairs, 95 characters, in lower case without a label. The
// pasted lines below must come out in exactly this spelling, both in the stored profile and in
// what the client is handed.
constexpr const char* kTextsPairs =
    "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";

// The form a repository is asked for in, and the rules the refusals name.
constexpr const char* kTextsForm = "user@realm!token=SECRET@host:port:datastore";
// Begins with a blank because the tests put "The server address «…»" with the refused text in
// front of it. The datastore and namespace rules are tails of the same kind.
constexpr const char* kTextsHostRule =
    " cannot be used: enter a host name (letters, digits and \"-\", parts joined by \".\", no \"_\" and no \".\" at "
    "the end), an IPv4 address or an IPv6 address, optionally followed by \":\" and the port.";
// A whole sentence, unlike the rules around it: the refusal of a fingerprint does not quote what
// was entered, so the same text fits a part of one, one of 31 pairs and two lines at once.
constexpr const char* kTextsFingerprintRule =
    "The server TLS fingerprint cannot be used: it must be the SHA-256 fingerprint of the server's certificate, 32 "
    "pairs of hexadecimal digits joined by \":\" (ab:cd:…), as \"proxmox-backup-manager cert info\" or the "
    "server's dashboard shows it.";
// The tail after "The namespace «…»". The tests sit on both sides of its limits: seven levels are
// taken and eight refused, and 256 characters are one more than it allows.
constexpr const char* kTextsNamespaceRule =
    " cannot be used: a namespace has at most 7 levels joined by \"/\" and 255 characters in all, each level only "
    "the letters A to Z and a to z, the digits 0 to 9, \"_\", \".\" and \"-\", beginning with a letter, a digit "
    "or \"_\".";

// Adds the steps both kinds of check need: reading profiles back over the bus and running a backup
// to see what the client was really given. The helpers that read or run something ask the service,
// so start_daemon() has to come before their first use.
class ProfileTextsTest : public BackupMethodsTest {
protected:
    // The port is read from the running server, so expected texts that name the server are put
    // together at run time instead of being constants.
    std::string server() const { return "127.0.0.1:" + std::to_string(server_->port()); }
    // What the client must be told for a seeded profile, and for the taken texts that name this
    // same server and datastore. It holds the token's name without its secret, which the client
    // gets apart from it in PBS_PASSWORD.
    std::string stored_repository() const { return "alice@pbs!nightly@" + server() + ":store1"; }

    // An answer that cannot be read is recorded as a failure and gives an empty profile, so the
    // calling loop goes on to its next row instead of ending the test.
    profile::BackupProfile get(std::int64_t id) {
        // g_variant_new takes its values as variable arguments, with no conversion to the type in
        // the format: "x" reads 64 bits, so the id has to be passed as a 64-bit integer.
        auto p = json::from_json<profile::BackupProfile>(client().call_string("GetProfile", g_variant_new("(x)", id)));
        EXPECT_TRUE(p);
        return p ? *p : profile::BackupProfile{};
    }
    // The refusals compare the number of ids before and after a call: a refused create must leave
    // it as it was.
    std::vector<std::int64_t> list_ids() {
        auto all = json::from_json<std::vector<profile::BackupProfile>>(client().call_string("ListProfiles"));
        EXPECT_TRUE(all);
        std::vector<std::int64_t> ids;
        if (all) {
            for (const auto& p : *all) ids.push_back(p.id);
        }
        return ids;
    }
    // Runs a backup of the profile to its end: the client's call for it and the run.
    std::pair<FakePbsCall, profile::BackupRun> backup(std::int64_t id) {
        // The fake keeps its calls from the start of the test, so the new one is told by count:
        // with 4 backup calls before and 5 after, the fifth belongs to this run. final_run() comes
        // before the second count, as the call has to be recorded by then.
        const std::size_t before = fake().calls_of("backup").size();
        run_backup(id);
        const profile::BackupRun run = final_run(id);
        const auto calls = fake().calls_of("backup");
        EXPECT_EQ(calls.size(), before + 1) << run.error_message.value_or("");
        // Without this guard a run that started no client would return the call of an earlier
        // profile, and its values would be checked as this one's; with no calls at all, back() on
        // the empty list would be undefined.
        return {calls.size() > before ? calls.back() : FakePbsCall{}, run};
    }
};

// Gives what follows the prefix in the first argument that has it: "--ns=a/b" with "--ns=" gives
// "a/b". An argument that is absent gives an empty text, which is how a row without a namespace is
// checked.
std::string arg_starting(const FakePbsCall& call, std::string_view prefix) {
    for (const auto& arg : call.args) {
        if (arg.starts_with(prefix)) return arg.substr(prefix.size());
    }
    return {};
}

// Each row gets a seeded profile of its own, and its changed text is sent twice, as an update of
// that profile and as a new one. A refused text is checked by what stayed the same, a taken one by
// the arguments and environment of a real backup run. A last pass over the fake's recorded calls
// looks at where the seeded secret went.
TEST_F(ProfileTextsTest, EachTextReachesTheClientAsItReadsItOrIsRefusedWithNothingChanged) {
    // The seeded profiles log in with kSecret, while the texts that bring a secret bring this one
    // for the same login. The fake has to know it too, or backups of the taken texts would fail
    // for a reason the rows are not about.
    fake().add_credential("alice@pbs!nightly", kTextsSecret);
    // One chain of namespaces down to the seventh level, the deepest the rule allows. The row for
    // seven levels names this datastore so that its backup finds the namespace there.
    fake().add_datastore("store3", {"a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e", "a/b/c/d/e/f", "a/b/c/d/e/f/g"});
    const std::string port = std::to_string(server_->port());
    const std::string with_secret = std::string("nightly=") + kTextsSecret;
    // An empty token stands for nightly with the second secret, so a row can change the datastore
    // alone, as in json_repo(server(), "", "store3"). The user is given as "alice" without a
    // realm, and the taken rows expect the client to log in as alice@pbs.
    const auto json_repo = [&](const std::string& host, const std::string& token = "",
                               const std::string& datastore = "store1") {
        return pbs_repository::encode_repository(
            parts("alice", host, token.empty() ? "nightly=" + std::string(kTextsSecret) : token, datastore));
    };
    const std::string form = kTextsForm;
    const std::string host_rule = kTextsHostRule;
    const std::string fingerprint_rule = kTextsFingerprintRule;
    const std::string namespace_rule = kTextsNamespaceRule;
    // Two rows share this sentence: the user and token fields naming different tokens, and the
    // client's form holding two names. Both spell the same conflict, so both must be told in the
    // same words.
    const std::string two_tokens =
        "The user field names the API token «nightly», the API token field another one, «PBS_PASSWORD». Enter the "
        "secret alone or as nightly=SECRET, or name «PBS_PASSWORD» in the user field to use that token.";
    // The folder really exists with a line break in its name, so the refusal can come from the
    // name and not from a missing folder. In the sentence the break is shown as the two characters
    // \n, which keeps the message on one line.
    const std::filesystem::path broken = sandbox().home() / "line\nbreak";
    // 245 characters still fit into the 255 bytes a file name may have on common Linux file
    // systems, so the folder can be created, although its name is too long to be used unchanged as
    // an archive name on the server.
    const std::filesystem::path long_name = sandbox().home() / std::string(245, 'd');
    std::filesystem::create_directories(broken);
    std::filesystem::create_directories(long_name);
    // The same fingerprint in capitals. The row that uses it expects the lower-case spelling back,
    // so it checks the change of case as well as the removal of the label.
    const std::string upper_pairs = [] {
        std::string s = kTextsPairs;
        // The lambda takes an unsigned char because std::toupper is undefined for negative values
        // other than EOF, which a plain char can hold.
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return s;
    }();

    // An empty refusal makes the row a taken one, and the fields after it are read for taken rows
    // alone. Their defaults mean that nothing special is expected: no pin, no namespace, and a
    // server that answers.
    struct Row {
        const char* what = "";
        // Applied to the profile as the service returned it, so whatever a row does not touch goes
        // back unchanged. Many of these functions hold references to locals of the test, so they
        // must not be kept beyond it.
        std::function<void(profile::NewProfile&)> change;
        std::string refusal;     // empty: taken
        std::string repository;  // taken: the client's --repository=
        bool connects = true;    // taken: the fake's server answers at that address
        // No value means that PBS_FINGERPRINT must be missing from the client's environment. A
        // variable that is present but empty counts as a difference.
        std::optional<std::string> pin;
        std::string ns;
        std::string source;  // taken: a backup source the client gets
    };
    const auto refused = [](const char* what, std::function<void(profile::NewProfile&)> change, std::string refusal) {
        Row row;
        row.what = what;
        row.change = std::move(change);
        row.refusal = std::move(refusal);
        return row;
    };
    // The rows that expect more than a repository set it through the last argument. It is empty by
    // default and is tested before the call, as calling an empty std::function throws.
    const auto taken = [](const char* what, std::function<void(profile::NewProfile&)> change, std::string repository,
                          const std::function<void(Row&)>& more = {}) {
        Row row;
        row.what = what;
        row.change = std::move(change);
        row.repository = std::move(repository);
        if (more) more(row);
        return row;
    };
    const std::vector<Row> rows = {
        // Repository texts.
        refused(
            "the client's form without its datastore",
            [&](profile::NewProfile& n) {
                // With no datastore at the end this text also fits the program's own form
                // user@host!token@datastore: user alice on a server "pbs", with the datastore
                // 127.0.0.1. Read so, the secret would go to the wrong host, hence a refusal that
                // names both possible omissions.
                n.repository = "alice@pbs!nightly=" + std::string(kTextsSecret) + "@127.0.0.1";
            },
            "The repository names no datastore after the server «127.0.0.1», or no realm with the user «alice»: "
            "write it as " +
                form + "."),
        refused(
            "a second server after the datastore",
            [&](profile::NewProfile& n) { n.repository = stored_repository() + "@evil.example:8007"; },
            "The datastore «store1@evil.example:8007» cannot be used: a datastore name has 3 to 32 characters, "
            "only the letters A to Z and a to z, the digits 0 to 9, \"_\", \".\" and \"-\", and begins with a "
            "letter, a digit or \"_\"."),
        refused(
            "no user and token before an IPv6 server",
            [](profile::NewProfile& n) { n.repository = "[::1]:8007:store1"; },
            "The repository names no user and no API token: write it as " + form + "."),
        refused(
            "a datastore alone", [](profile::NewProfile& n) { n.repository = "store1"; },
            "The repository names no user and no API token: write it as " + form + "."),
        taken(
            "the client's form",
            [&](profile::NewProfile& n) { n.repository = "alice@pbs!" + with_secret + "@" + server() + ":store1"; },
            stored_repository()),
        // A user that names its token, beside a token field naming another: which one logs in
        // cannot be told, so neither is stored. The same token, or a bare secret, is taken.
        refused(
            "a pasted environment line beside the user's token",
            [&](profile::NewProfile& n) {
                // PBS_PASSWORD=SECRET has the shape of name=SECRET, so it reads as a token called
                // PBS_PASSWORD, while the user field already names nightly.
                n.repository = pbs_repository::encode_repository(
                    parts("alice@pbs!nightly", server(), std::string("PBS_PASSWORD=") + kTextsSecret, "store1"));
            },
            two_tokens),
        refused(
            "the client's form naming two tokens",
            [&](profile::NewProfile& n) {
                // The same conflict in one line: the part before the last "!" is the user with its
                // token nightly, and PBS_PASSWORD is the second name.
                n.repository =
                    "alice@pbs!nightly!PBS_PASSWORD=" + std::string(kTextsSecret) + "@" + server() + ":store1";
            },
            two_tokens),
        taken(
            "the user's token with its name again",
            [&](profile::NewProfile& n) {
                // Both fields name nightly, so there is nothing to choose between, and the name
                // must appear once in what the client gets: alice@pbs!nightly, not
                // alice@pbs!nightly!nightly.
                n.repository =
                    pbs_repository::encode_repository(parts("alice@pbs!nightly", server(), with_secret, "store1"));
            },
            stored_repository()),
        taken(
            "the user's token with a bare secret",
            [&](profile::NewProfile& n) {
                // The token field holds a secret and no name, so the name has to come from the
                // user field.
                n.repository =
                    pbs_repository::encode_repository(parts("alice@pbs!nightly", server(), kTextsSecret, "store1"));
            },
            stored_repository()),
        // Server addresses.
        taken(
            "the web interface's address",
            [&](profile::NewProfile& n) { n.repository = json_repo("https://127.0.0.1:" + port + "/"); },
            stored_repository()),
        refused(
            "an underscore", [&](profile::NewProfile& n) { n.repository = json_repo("backup_nas"); },
            "The server address «backup_nas»" + host_rule),
        refused(
            "a dot at the end", [&](profile::NewProfile& n) { n.repository = json_repo("backup-nas."); },
            "The server address «backup-nas.»" + host_rule),
        taken(
            "a bare IPv6 address", [&](profile::NewProfile& n) { n.repository = json_repo("fe80::1"); },
            "alice@pbs!nightly@[fe80::1]:8007:store1", [](Row& r) { r.connects = false; }),
        refused(
            "a port past 65535", [&](profile::NewProfile& n) { n.repository = json_repo("127.0.0.1:99999"); },
            "The port «99999» of the server address cannot be used: a port is a number from 1 to 65535 (the "
            "backup server's is 8007)."),
        refused(
            "a blank host", [&](profile::NewProfile& n) { n.repository = json_repo("   "); },
            "The server address is empty: enter the backup server's host name or IP address."),
        // Fingerprints.
        taken(
            "the line cert info prints",
            [&](profile::NewProfile& n) {
                // A pin set is a new target for the secret: it is sent again.
                n.repository = json_repo(server());
                // The label has to be dropped: the pin expected in the client's environment is the
                // bare pairs.
                n.server_fingerprint = std::string("Fingerprint (sha256): ") + kTextsPairs;
            },
            stored_repository(), [](Row& r) { r.pin = kTextsPairs; }),
        taken(
            "the line openssl prints",
            [&](profile::NewProfile& n) {
                n.repository = json_repo(server());
                // Here the label ends in "=" and the digits are capitals. The pin must still equal
                // kTextsPairs, so two spellings of one certificate give the same stored value.
                n.server_fingerprint = "SHA256 Fingerprint=" + upper_pairs;
            },
            stored_repository(), [](Row& r) { r.pin = kTextsPairs; }),
        refused(
            "a part of a fingerprint", [](profile::NewProfile& n) { n.server_fingerprint = "ab:cd:ef"; },
            fingerprint_rule),
        // Namespaces.
        refused(
            "eight levels", [](profile::NewProfile& n) { n.namespace_ = "a/b/c/d/e/f/g/h"; },
            "The namespace «a/b/c/d/e/f/g/h»" + namespace_rule),
        refused(
            "256 characters", [](profile::NewProfile& n) { n.namespace_ = std::string(256, 'n'); },
            "The namespace «" + std::string(256, 'n') + "»" + namespace_rule),
        taken(
            "seven levels",
            [&](profile::NewProfile& n) {
                // The other rows stay on store1; this one needs the datastore that was given the
                // seven-level namespace above. The expected repository therefore ends in store3.
                n.repository = json_repo(server(), "", "store3");
                n.namespace_ = "a/b/c/d/e/f/g";
            },
            "alice@pbs!nightly@" + server() + ":store3", [](Row& r) { r.ns = "a/b/c/d/e/f/g"; }),
        // Folders.
        refused(
            "a folder with a line break", [&](profile::NewProfile& n) { n.paths = {broken.string()}; },
            "The backup folder «" + (sandbox().home() / "line").string() +
                "\\nbreak» cannot be backed up: its name holds a line break, which the backup client does not "
                "take. Rename the folder, or remove it from the list."),
        taken(
            "a plain name too long for the server", [&](profile::NewProfile& n) { n.paths = {long_name.string()}; },
            stored_repository(),
            [&](Row& r) { r.source = pbs::backup_archive_name(long_name.string()) + ":" + long_name.string(); }),
    };

    // One service runs for all the rows. They stay apart because each is tried on a profile seeded
    // for it alone.
    start_daemon();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The row's index makes the name: T0, T1 and so on. The subtraction works because the loop
        // variable is a reference into the vector's contiguous storage; with a copy of the row it
        // would have no meaning.
        const std::int64_t id = seed_profile(fmt::format("T{}", &row - rows.data()));
        // Taken through the service, before any change, so that it can be compared word for word
        // with what the service returns after a refusal.
        const profile::BackupProfile before = get(id);
        profile::NewProfile edit = before.to_new_profile();
        row.change(edit);
        // The update goes first. On a refused row it is also the pass that runs a backup, which
        // shows the stored profile still works before the same text is tried as a new profile.
        for (const bool create : {false, true}) {
            SCOPED_TRACE(create ? "create" : "update");
            const std::size_t count = list_ids().size();
            // A copy, as the create pass changes the name and perhaps the token, while the row's
            // edited text itself must stay the same for both passes.
            profile::NewProfile sent = edit;
            if (create) {
                sent.name = std::string("New ") + row.what;
                // A new profile needs the secret: the texts without one get the one of the server they name.
                auto p = pbs_repository::decode_repository(sent.repository);
                // All three conditions matter. The text must be readable, must lack a secret, and
                // must be in the encoded form, told by its "{". A row that types "store1" or
                // "[::1]:8007:store1" has to be sent as it stands, or the test would mend the very
                // text it wants refused.
                if (p && p->api_token_secret().empty() && text::contains(sent.repository, '{')) {
                    p->token = with_secret;
                    sent.repository = pbs_repository::encode_repository(*p);
                }
            }
            // UpdateProfile takes the id before the text, CreateProfile the text alone. The JSON
            // is a temporary, which is enough here because g_variant_new copies a string given as
            // "s".
            const CallReply reply =
                create ? client().call("CreateProfile", g_variant_new("(s)", json::to_json(sent).c_str()))
                       : client().call("UpdateProfile", g_variant_new("(xs)", gint64{id}, json::to_json(sent).c_str()));
            // Looked at before the two outcomes part, so a refusal that quoted the repository
            // along with its secret would be caught on every row.
            EXPECT_EQ(reply.error_message.find(kTextsSecret), std::string::npos);
            // Each row is told on its own: one that goes wrong does not hide the others.
            if (!row.refusal.empty()) {
                EXPECT_FALSE(reply.ok());
                // A text taken by mistake has already changed what is stored, so the comparisons
                // below would add nothing but failures that follow from this one.
                if (reply.ok()) continue;
                EXPECT_EQ(reply.error_message, row.refusal);
                // Nothing changed: the profile, its secret, and where the next backup sends it.
                EXPECT_EQ(list_ids().size(), count);
                // Comparing the JSON covers the whole profile in one step, including the fields
                // the row did not try to change.
                EXPECT_EQ(json::to_json(get(id)), json::to_json(before));
                // The secret is read from the store itself, since the comparison of profiles would
                // not show that it had been replaced.
                EXPECT_EQ(db::load_stored_api_token(id).value_or(""), kSecret);
                // A refused create leaves no profile of its own to back up, and the seeded one was
                // already run in the update pass.
                if (create) continue;
                const auto [call, run] = backup(id);
                EXPECT_EQ(run.status, profile::RunStatus::Success) << run.error_message.value_or("");
                EXPECT_EQ(call.env.at("PBS_PASSWORD"), kSecret);
                EXPECT_EQ(call.env.at("PBS_REPOSITORY"), stored_repository());
                continue;
            }
            EXPECT_TRUE(reply.ok()) << reply.error_message;
            if (!reply.ok()) continue;
            const gchar* answer = nullptr;
            // "&s" lends a pointer into the reply instead of making a copy: it needs no freeing
            // and is valid as long as the reply's body is held.
            g_variant_get(reply.body.get(), "(&s)", &answer);
            // From here to the end of the loop body this name hides the function that builds the
            // rows. The id is read from the answer because a created profile's id is not known
            // otherwise; for an update it belongs to the seeded profile.
            auto taken = json::from_json<profile::BackupProfile>(answer);
            ASSERT_TRUE(taken);
            const auto [call, run] = backup(taken->id);
            // The client is told the repository twice, as an argument and in its environment, and
            // the two must agree. With kTextsSecret in the text sent, neither may differ from the
            // expected line that has no secret in it.
            EXPECT_EQ(arg_starting(call, "--repository="), row.repository);
            EXPECT_EQ(call.env.at("PBS_REPOSITORY"), row.repository);
            const std::string message = run.error_message.value_or("");
            if (row.connects) {
                // Reaching the fake's server is a stronger proof than the argument alone: the
                // login and the datastore were accepted as well. The row with fe80::1 names an
                // address where that server does not listen, so it can show only that the address
                // was read and tried.
                EXPECT_EQ(run.status, profile::RunStatus::Success) << message;
            } else {
                // The client read the repository and tried the server it names.
                EXPECT_NE(message.find("dns error"), std::string::npos) << message;
            }
            const auto pin = call.env.find("PBS_FINGERPRINT");
            // A missing variable becomes an empty optional before the comparison, so rows without
            // a pin fail if one turns up, just as the fingerprint rows fail if it is missing or
            // spelled differently.
            EXPECT_EQ(pin == call.env.end() ? std::nullopt : std::optional<std::string>(pin->second), row.pin);
            if (row.pin) {
                // The cleaned spelling must also be what was saved: cleaning the pasted line just
                // for the client's call would pass the check above and fail here.
                EXPECT_EQ(get(taken->id).server_fingerprint, row.pin);
            }
            // For rows without a namespace both sides are empty, so this also catches a namespace
            // argument that was not asked for.
            EXPECT_EQ(arg_starting(call, "--ns="), row.ns);
            if (!row.source.empty()) {
                // The whole argument has to match, archive name, ":" and full path. The long
                // folder may get another archive name, but its path must arrive uncut.
                EXPECT_NE(std::find(call.args.begin(), call.args.end(), row.source), call.args.end());
            }
            if (create) {
                // The added profile is removed once it has been checked, so taken rows leave
                // behind just their seeded profile.
                ASSERT_TRUE(client().call("DeleteProfile", g_variant_new("(x)", gint64{taken->id})).ok());
            }
        }
    }
    // No client was handed a second server, and the stored secret went to its own server only.
    for (const auto& call : fake().calls()) {
        // One refused row names evil.example as a second server. This looks through the arguments
        // of the backups and of whatever else the service ran during the test.
        for (const auto& arg : call.args) EXPECT_EQ(arg.find("evil"), std::string::npos) << arg;
        const auto password = call.env.find("PBS_PASSWORD");
        // Calls with the other secret are passed over, as those texts brought a secret for the
        // server they name. What counts here is kSecret, which was saved for one login on one
        // server.
        if (password != call.env.end() && password->second == kSecret) {
            // rfind with position 0 tests for a beginning. The ":" at the end of the expected text
            // closes the port: without it a port 80 would also match an address with port 8007.
            EXPECT_EQ(call.env.at("PBS_REPOSITORY").rfind("alice@pbs!nightly@" + server() + ":", 0), 0u)
                << call.env.at("PBS_REPOSITORY");
        }
    }
    // Covers the refused texts as well as the taken ones, since both kinds were handed to the
    // service with this secret in them.
    EXPECT_EQ(daemon_log().find(kTextsSecret), std::string::npos);
}

// The connection test reads what it is given as a save reads it: each text a save refuses is
// refused by it with the save's sentence, in the language the service speaks, before any login is
// tried, so no server a text does not name as one is contacted.
TEST_F(ProfileTextsTest, EachTextTheSaveRefusesTheConnectionTestRefusesWithTheSavesSentence) {
    // Each row is sent to the service twice, first in a save and then in the connection test, and
    // the two must give the same sentence. The rows then run again in each language.
    const std::string uuid = kTextsSecret;
    const std::string port = std::to_string(server_->port());
    const std::string form = kTextsForm;
    // Unlike the helper of the same name in the test before, this one takes the user field too, as
    // many of these rows are about what that field may hold.
    const auto json_repo = [&](const std::string& user, const std::string& host, const std::string& token,
                               const std::string& datastore = "store1") {
        return pbs_repository::encode_repository(parts(user, host, token, datastore));
    };
    const std::string host_rule = kTextsHostRule;
    const std::string fingerprint_rule = kTextsFingerprintRule;
    const std::string namespace_rule = kTextsNamespaceRule;
    const std::string datastore_rule =
        " cannot be used: a datastore name has 3 to 32 characters, only the letters A to Z and a to z, the digits 0 to "
        "9, \"_\", \".\" and \"-\", and begins with a letter, a digit or \"_\".";
    // Said of a name in the API token field. A name of 40 characters written in the user field
    // gets the sentence about the user field instead, so the reader is sent to the field that has
    // to change.
    const std::string long_name =
        "The API token name is longer than 32 characters: this program keeps token names of at most 32 characters, as "
        "it tells a stored token's name from its secret by their length. Create a token with a shorter name on the "
        "server and enter that name with its secret.";
    // The same split by field: ".nightly" in the token field gives this sentence, and in the
    // client's form, where the name belongs to the user, the one below.
    const std::string name_rule =
        "The API token name cannot be used: the server takes a token name only if it begins with a letter, a digit or "
        "\"_\", followed by letters, digits, \"_\", \".\" and \"-\".";
    const std::string user_token_name_rule =
        "The API token name in the user field cannot be used: a token name has 1 to 32 letters, digits, \"_\", \".\" "
        "and \"-\" and begins with a letter, a digit or \"_\".";
    // For a second "!" after the realm, as in alice@pbs!!tok and alice@pbs!night!ly. A "!" before
    // the "@" is part of the user name and does not count: a!b@pbs!tok names one token.
    const std::string two_tokens_rule =
        "The user field names more than one API token: after user@realm write one \"!\" and the token name, for "
        "example alice@pbs!nightly.";
    const std::string user_name_rule =
        "The user field cannot be used: the user name before \"@\" must not be empty or hold blanks, control "
        "characters, \":\" or \"/\". Write it as user@realm, for example alice@pbs, or user@realm!tokenname.";
    const std::string realm_rule =
        "The user field cannot be used: the realm after \"@\" has 2 to 32 letters, digits, \".\", \"_\" and \"-\" "
        "and begins with a letter, a digit or \"_\". Write it as user@realm, for example alice@pbs.";
    // The row for it has a user name of 53 characters followed by "@pbs!nightly", which has 12: 65
    // in all, one too many, although the user name, realm and token name would each pass alone.
    const std::string too_long_rule =
        "The user and the API token name are too long together: the backup server takes at most 64 characters for "
        "user@realm!tokenname. Use a shorter user name or a token with a shorter name.";
    const std::string secret_form_rule =
        "The API token secret is not in the form PBS gives it: enter the secret PBS showed once when the token was "
        "created, a UUID such as 0d2f5c3a-1b4e-4c6d-8e9f-0a1b2c3d4e5f.";
    const std::string pairs = kTextsPairs;
    // The first three pairs take 8 characters, "ab:cd:ef", so replacing them gives another
    // complete fingerprint of 32 pairs. Two such lines are refused because each would do alone and
    // nothing tells which is meant. Cutting 3 characters instead, "ab:", leaves the 31 pairs of
    // another row.
    const std::string other_pairs = "fe:a2:56" + pairs.substr(8);
    const std::string name40(40, 'n');

    // Holds the input in the shape the connection test takes. The save is filled from the same
    // three values, so both are judged on the same text.
    struct Row {
        const char* what;
        profile::CredentialVerifyInput input;
        std::string sentence;        // in English
        bool save_prefixed = false;  // the save says it behind "pbs command failed: "
        bool translated = true;
    };
    // The namespace and the fingerprint come last because most rows have neither. A missing value
    // is kept apart from an empty text by the optional.
    const auto row = [](const char* what, std::string repository, std::string sentence,
                        std::optional<std::string> ns = std::nullopt,
                        std::optional<std::string> fingerprint = std::nullopt) {
        return Row{what, profile::CredentialVerifyInput{std::move(repository), std::move(ns), std::move(fingerprint)},
                   std::move(sentence)};
    };
    // Completes a line in the client's form after the secret: "alice@pbs!nightly=" + uuid +
    // on_server. It names the fake's real address, so a text wrongly let through would show up
    // there as a login.
    const std::string on_server = "@127.0.0.1:" + port + ":store1";
    // Stays changeable, as two more rows are added after the list.
    std::vector<Row> rows = {
        // The realm read as the server: the client would be sent to "pbs".
        row("the client's form without its datastore", "alice@pbs!nightly=" + uuid + "@127.0.0.1",
            "The repository names no datastore after the server «127.0.0.1», or no realm with the user «alice»: "
            "write it as " +
                form + "."),
        row("the same for a user name holding \"!\"", "a!b@pbs!tok=" + uuid + "@127.0.0.1",
            "The repository names no datastore after the server «127.0.0.1», or no realm with the user «a!b»: "
            "write it as " +
                form + "."),
        row("a blank repository", "   ", "The repository is empty: write it as " + form + "."),
        row("a datastore alone", "store1", "The repository names no user and no API token: write it as " + form + "."),
        row("an IPv6 server and a datastore", "[::1]:8007:store1",
            "The repository names no user and no API token: write it as " + form + "."),
        row("a user and no token", "alice@pbs@127.0.0.1:" + port + ":store1",
            "The repository names no API token: write it as " + form + "."),
        row("a port of 0 in the client's form", "alice@pbs!nightly=" + uuid + "@127.0.0.1:0:store1",
            "The repository cannot be read as the backup client reads it: write it as " + form +
                ", the port a number from 1 to 65535."),
        row("no server in this program's form", "alice@pbs@!nightly=" + uuid + "@store1",
            "The repository names no server: write it as " + form + "."),
        row("a stored form without its datastore",
            R"({"user":"alice","host":"127.0.0.1","token":"nightly=)" + uuid + R"(","datastore":""})",
            "The repository names no datastore: enter the datastore's name."),
        row("a stored form without its token", R"({"user":"alice","host":"127.0.0.1","datastore":"store1"})",
            "The repository cannot be read: it must name the user, server, API token and datastore."),
        row("a second server after the datastore", "alice@pbs!nightly=" + uuid + on_server + "@evil.example:8007",
            "The datastore «store1@evil.example:8007»" + datastore_rule),
        row("a datastore of two letters", json_repo("alice", "127.0.0.1:" + port, "nightly=" + uuid, "st"),
            "The datastore «st»" + datastore_rule),
        row("an underscore in the host", json_repo("alice", "backup_nas", "nightly=" + uuid),
            "The server address «backup_nas»" + host_rule),
        row("a dot after the host", json_repo("alice", "backup-nas.", "nightly=" + uuid),
            "The server address «backup-nas.»" + host_rule),
        row("a port past 65535", json_repo("alice", "127.0.0.1:99999", "nightly=" + uuid),
            "The port «99999» of the server address cannot be used: a port is a number from 1 to 65535 (the backup "
            "server's is 8007)."),
        row("a blank host", json_repo("alice", "   ", "nightly=" + uuid),
            "The server address is empty: enter the backup server's host name or IP address."),
        row("eight namespace levels", "alice@pbs!nightly=" + uuid + on_server,
            "The namespace «a/b/c/d/e/f/g/h»" + namespace_rule, "a/b/c/d/e/f/g/h"),
        row("a namespace of 256 characters", "alice@pbs!nightly=" + uuid + on_server,
            "The namespace «" + std::string(256, 'n') + "»" + namespace_rule, std::string(256, 'n')),
        row("an empty namespace level", "alice@pbs!nightly=" + uuid + on_server,
            "The namespace «a//b»" + namespace_rule, "a//b"),
        row("a part of a fingerprint", "alice@pbs!nightly=" + uuid + on_server, fingerprint_rule, std::nullopt,
            "ab:cd:ef"),
        row("a fingerprint of 31 pairs", "alice@pbs!nightly=" + uuid + on_server, fingerprint_rule, std::nullopt,
            pairs.substr(3)),
        row("two fingerprint lines", "alice@pbs!nightly=" + uuid + on_server, fingerprint_rule, std::nullopt,
            "Fingerprint (sha256): " + other_pairs + "\nFingerprint (sha256): " + pairs),
        row("a secret not in the server's form", "alice@pbs!nightly=newsecret-1234" + on_server, secret_form_rule),
        row("a token name of 40 characters", json_repo("alice", "127.0.0.1", name40 + "=" + uuid), long_name),
        row("a token name beginning with \".\"", json_repo("alice", "127.0.0.1", ".nightly=" + uuid), name_rule),
        // The user field, read as the server reads an auth id: what it refuses is named with the field.
        row("a token name of 40 characters in the user field", json_repo("alice@pbs!" + name40, "127.0.0.1", uuid),
            user_token_name_rule),
        row("a token name of 40 characters in the client's form", "alice@pbs!" + name40 + "=" + uuid + on_server,
            user_token_name_rule),
        row("a token name of 33 characters in the client's form, no secret",
            "alice@pbs!" + std::string(33, 'n') + on_server, user_token_name_rule),
        row("a token name beginning with \".\" in the client's form", "alice@pbs!.nightly=" + uuid + on_server,
            user_token_name_rule),
        row("a token name beginning with \"-\" in the user field", json_repo("alice@pbs!-nightly", "127.0.0.1", uuid),
            user_token_name_rule),
        row("a DEL in the token name", json_repo("alice@pbs!nigh\x7ftly", "127.0.0.1", uuid), user_token_name_rule),
        row("a user name holding \"!\" beside a line naming another token",
            json_repo("a!b@pbs!tok", "127.0.0.1", "PBS_PASSWORD=" + uuid),
            "The user field names the API token «tok», the API token field another one, «PBS_PASSWORD». Enter the "
            "secret alone or as tok=SECRET, or name «PBS_PASSWORD» in the user field to use that token."),
        row("two \"!\" before the token name", json_repo("alice@pbs!!tok", "127.0.0.1", uuid), two_tokens_rule),
        row("a \"!\" inside the token name", json_repo("alice@pbs!night!ly", "127.0.0.1", uuid), two_tokens_rule),
        row("a blank in the user name", json_repo("Alice Smith@pbs!tok", "127.0.0.1", uuid), user_name_rule),
        row("a control character in the user name", json_repo("ali\tce@pbs!tok", "127.0.0.1", uuid), user_name_rule),
        row("a realm of one character", json_repo("alice@p!tok", "127.0.0.1", uuid), realm_rule),
        row("an auth id of 65 bytes", json_repo(std::string(53, 'u') + "@pbs!nightly", "127.0.0.1", uuid),
            too_long_rule),
        row("a pasted token of another user", json_repo("bob@pbs", "127.0.0.1", "alice@pbs!nightly:" + uuid),
            "The API token field holds a token of the user «alice@pbs», the user field names «bob@pbs»: enter the "
            "user the token belongs to, or the token of «bob@pbs»."),
        row("a pasted API header naming no token the server takes",
            json_repo("alice@pbs", "127.0.0.1", "PBSAPIToken=alice@pbs!!x:" + uuid),
            "The API token field names a user or token the backup server does not take: paste the token as PBS "
            "shows it, user@realm!tokenname:SECRET, or enter the secret alone."),
        // A paste whose secret cannot be placed is refused whole, never saved with its secret dropped.
        row("a pasted secret twice", json_repo("alice@pbs", "127.0.0.1", "alice@pbs!nightly:" + uuid + ":" + uuid),
            secret_form_rule),
        row("a note after a pasted token",
            json_repo("alice@pbs", "127.0.0.1", "alice@pbs!nightly:" + uuid + " (copied)"), secret_form_rule),
        row("a pasted secret not shaped like one",
            json_repo("alice@pbs", "127.0.0.1", "alice@pbs!nightly:Hunter2-Hunter2"), secret_form_rule),
        row("a bare secret with a note", json_repo("alice@pbs!nightly", "127.0.0.1", uuid + " (copied)"),
            "The API token field cannot be read: enter the token's name, its secret, name=SECRET or the token as PBS "
            "shows it, user@realm!tokenname:SECRET, with nothing before or after it."),
        row("an environment line beside a user naming no token",
            json_repo("alice@pbs", "127.0.0.1", "PBS_PASSWORD=" + uuid),
            "The API token field holds the backup client's PBS_PASSWORD line, which names no API token: enter the "
            "token as PBS shows it, user@realm!tokenname:SECRET, or name the token in the user field "
            "(user@realm!tokenname)."),
    };
    // A secret with no token name anywhere: refused as the user field's, before any client runs.
    rows.push_back(row("a secret without a token name", json_repo("alice", "127.0.0.1:" + port, uuid),
                       "PBS API token name is required (e.g. 153-Test) \u2014 include it in the username "
                       "(user@pbs!tokenname) or save again after entering the full token"));
    // 4097 characters, one past the limit. They are no fingerprint either, but the expected
    // sentence is the one about size, so the length has to be checked before the form.
    Row too_long =
        row("a fingerprint past the size limit", "alice@pbs!nightly=" + uuid + on_server,
            "A server setting is too long: at most 4096 characters are allowed.", std::nullopt, std::string(4097, 'f'));
    // The save puts its general prefix before this sentence and the connection test does not. The
    // mark tells the loop to take the prefix off before comparing the two.
    too_long.save_prefixed = true;
    rows.push_back(too_long);

    // A folder that exists, so the save has no reason to refuse the profile other than the text of
    // the row.
    const std::filesystem::path docs = sandbox().home() / "Documents-Refused";
    std::filesystem::create_directories(docs);
    const std::string prefix = "pbs command failed: ";
    for (const auto language :
         {i18n::UiLanguage::English, i18n::UiLanguage::German, i18n::UiLanguage::French, i18n::UiLanguage::Italian}) {
        SCOPED_TRACE(std::string(i18n::language_code(language).value_or("")));
        // Written while the service is stopped, so that it starts with the language to be tested.
        // Changing the order would leave the first rows to the language set before.
        change_settings([&](app_settings::AppSettings& s) { s.appearance.language = language; });
        start_daemon();
        for (const auto& r : rows) {
            SCOPED_TRACE(r.what);
            // A complete profile around the row's three values: with a name, backup id or folder
            // missing, the save might refuse it for that and the sentence compared would be the
            // wrong one.
            profile::NewProfile n;
            n.name = r.what;
            n.enabled = true;
            n.repository = r.input.repository;
            n.namespace_ = r.input.namespace_;
            n.server_fingerprint = r.input.server_fingerprint;
            n.backup_id = "pc1";
            n.paths = {docs.string()};
            const CallReply saved = client().call("CreateProfile", g_variant_new("(s)", json::to_json(n).c_str()));
            // Each row is told on its own: one that goes wrong does not hide the others.
            EXPECT_FALSE(saved.ok());
            // A save that went through has no sentence to hold the connection test against.
            if (saved.ok()) continue;
            std::string sentence = saved.error_message;
            if (r.save_prefixed) {
                // An assertion rather than an expectation, because the next line cuts off 20
                // characters on the strength of it.
                ASSERT_TRUE(sentence.starts_with(prefix)) << sentence;
                sentence = sentence.substr(prefix.size());
            }
            // The expected sentences are written out in English alone. In the other languages this
            // step asks just that the text differs from the English one; its exact wording is then
            // compared between the save and the connection test below.
            if (language == i18n::UiLanguage::English || !r.translated) {
                EXPECT_EQ(sentence, r.sentence);
            } else {
                EXPECT_NE(sentence, r.sentence);  // said in the service's language
            }

            // Counted after the save and right before the connection test, so that a login tried
            // in between belongs to this row.
            const std::size_t runs = fake().calls_of("list").size();
            const std::string answer =
                client().call_string("VerifyProfileCredentials", g_variant_new("(s)", json::to_json(r.input).c_str()));
            // Compares the complete answer: not ok, with the save's own sentence in the current
            // language and without the prefix. A differing word or an extra field would fail.
            EXPECT_EQ(answer, json::to_json(profile::CredentialVerifyResult{false, sentence}));
            EXPECT_EQ(fake().calls_of("list").size(), runs) << "a login was tried";
        }
        // Asked before the service stops, as it needs the service to answer. An empty list shows
        // that none of this language's saves stored anything, and the next language starts from
        // the same state.
        EXPECT_EQ(client().call_string("ListProfiles"), "[]");
        stop_daemon();
    }
    // No login was ever tried, and no secret was written to the log.
    EXPECT_TRUE(fake().calls_of("list").empty());
    // The log is read after the last language, so refusals in all four are covered.
    EXPECT_EQ(daemon_log().find(kTextsSecret), std::string::npos);
}

// A user name holding "!" (the token name begins at the last "!" after the last "@", as the server
// reads an auth id) and a token name of 32 characters, in each form a repository is written in:
// the connection test, a backup and an exported profile read back all name the user and token
// the client reads, and the secret goes with that login only.
TEST_F(ProfileTextsTest, AUserNameHoldingABangIsReadAsTheClientReadsIt) {
    const std::string uuid = kTextsSecret;
    // The longest token name that is taken. The test before refuses one of 33 characters, so the
    // two meet at the limit.
    const std::string name32(32, 't');
    // The fake is told the exact logins the cases should end in. A user name cut at its first "!"
    // would ask for the user "a", which is not among them.
    fake().add_credential("a!b@pbs!tok", uuid);
    fake().add_credential("alice@pbs!" + name32, uuid);
    const std::filesystem::path docs = sandbox().home() / "Documents-Bang";
    std::filesystem::create_directories(docs);
    // Several spellings share one expected login, so a difference between the ways of reading them
    // shows up as a wrong auth_id in that case.
    struct Case {
        const char* what;
        std::string repository;
        std::string auth_id;  // what the client logs in as
    };
    // The first four all mean a!b@pbs!tok. In the third the user field is a!b@pbs, whose "!"
    // stands before the "@": it must not be taken for a token, or the name tok in the token field
    // would seem to contradict it.
    const std::vector<Case> cases = {
        {"the client's form", "a!b@pbs!tok=" + uuid + "@" + server() + ":store1", "a!b@pbs!tok"},
        {"the editor's fields", pbs_repository::encode_repository(parts("a!b@pbs!tok", server(), uuid, "store1")),
         "a!b@pbs!tok"},
        {"the token field", pbs_repository::encode_repository(parts("a!b@pbs", server(), "tok=" + uuid, "store1")),
         "a!b@pbs!tok"},
        {"this program's own form", "a!b@pbs@" + server() + "!tok=" + uuid + "@store1", "a!b@pbs!tok"},
        {"a token name of 32 characters", "alice@pbs!" + name32 + "=" + uuid + "@" + server() + ":store1",
         "alice@pbs!" + name32},
    };
    start_daemon();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built without the secret and in the client's form, whatever form the case was written
        // in. The connection test and the backup are both held to it.
        const std::string repository_arg = c.auth_id + "@" + server() + ":store1";
        // The connection test logs in as that user and token, and as nobody else.
        const std::size_t before = fake().calls_of("list").size();
        const std::string input =
            json::to_json(profile::CredentialVerifyInput{c.repository, std::nullopt, std::nullopt});
        // The bare answer: a success that carried a sentence as well would not match.
        EXPECT_EQ(client().call_string("VerifyProfileCredentials", g_variant_new("(s)", input.c_str())),
                  R"({"ok":true})");
        const auto lists = fake().calls_of("list");
        // The connection test may list more than once, so the number is left open and the new
        // calls are checked one by one. At least one is demanded, or the loop below could pass
        // without checking anything.
        ASSERT_GT(lists.size(), before);
        for (std::size_t i = before; i < lists.size(); ++i) {
            EXPECT_EQ(lists[i].env.at("PBS_PASSWORD"), uuid);
            EXPECT_EQ(lists[i].env.at("PBS_REPOSITORY"), repository_arg);
        }

        // Saved, it backs up as that user and token.
        profile::NewProfile n;
        n.name = c.what;
        n.enabled = true;
        // The text as written in the case, not the one the connection test may have made of it:
        // both have to read it on their own.
        n.repository = c.repository;
        n.backup_id = "pc1";
        n.paths = {docs.string()};
        const CallReply created = client().call("CreateProfile", g_variant_new("(s)", json::to_json(n).c_str()));
        ASSERT_TRUE(created.ok()) << created.error_message;
        const gchar* text = nullptr;
        // The text belongs to the reply, so it is parsed while the reply is still held.
        g_variant_get(created.body.get(), "(&s)", &text);
        auto made = json::from_json<profile::BackupProfile>(text);
        ASSERT_TRUE(made);
        const auto [call, run] = backup(made->id);
        EXPECT_EQ(run.status, profile::RunStatus::Success) << run.error_message.value_or("");
        EXPECT_EQ(call.env.at("PBS_REPOSITORY"), repository_arg);
        EXPECT_EQ(arg_starting(call, "--repository="), repository_arg);
        EXPECT_EQ(call.env.at("PBS_PASSWORD"), uuid);

        // Its exported line reads back as the same user, server and token.
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        auto stored = db->get_profile(made->id);
        ASSERT_TRUE(stored) << stored.error().display();
        auto exported = profile_yaml::profile_to_yaml(*db, *stored);
        ASSERT_TRUE(exported) << exported.error().display();
        // The export leaves the secret out, so the checks below compare user, server and token
        // name and cannot ask for the secret back.
        EXPECT_EQ(exported->find(uuid), std::string::npos);
        auto record = profile_yaml::parse_profile_yaml(*exported);
        ASSERT_TRUE(record) << record.error().display();
        auto line = pbs_repository::decode_repository(record->repository);
        ASSERT_TRUE(line) << record->repository;
        // For a!b@pbs!tok the last "!" is at position 7: the user is a!b@pbs and the token tok.
        // Cutting at the first "!", position 1, would give the user "a".
        EXPECT_EQ(line->pbs_user(), c.auth_id.substr(0, c.auth_id.rfind('!'))) << record->repository;
        // Host and port are compared as values, so the exported line is free to write the address
        // in either of the program's forms.
        EXPECT_EQ(line->server_and_port(),
                  (pbs_repository::HostPort{"127.0.0.1", static_cast<std::uint16_t>(server_->port())}))
            << record->repository;
        EXPECT_EQ(pbs_repository::token_id_for_storage(*line), c.auth_id.substr(c.auth_id.rfind('!') + 1))
            << record->repository;
        // Removed before the next case, so each one starts without a profile left by another.
        ASSERT_TRUE(client().call("DeleteProfile", g_variant_new("(x)", gint64{made->id})).ok());
    }
    // Passes over the connection tests and the backups together. Calls without this secret have
    // nothing to show here and are skipped.
    for (const auto& call : fake().calls()) {
        const auto password = call.env.find("PBS_PASSWORD");
        if (password == call.env.end() || password->second != uuid) continue;
        EXPECT_EQ(call.env.at("PBS_REPOSITORY").find("@pbs:"), std::string::npos) << call.env.at("PBS_REPOSITORY");
    }
    EXPECT_EQ(daemon_log().find(kTextsSecret), std::string::npos);
}

}  // namespace
}  // namespace corvanta::testing
