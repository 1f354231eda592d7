// Key records and inputs, key files, and the key commands run through the real `script` and the
// fake client: making a key, checking a password on a private copy, reading a fingerprint.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/client/encryption_keys.hpp"
#include "core/secrets/vault.hpp"
#include "tests/support/client_fixture.hpp"
#include "tests/support/language.hpp"
#include "tests/support/processes.hpp"

namespace corvanta::encryption {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::FakePbs;
using corvanta::testing::read_file;
using corvanta::testing::Sandbox;

// Checks the life of an encryption key, from the text helpers and JSON records up to the commands
// that create, verify, import, install and delete it. The KeyTexts and KeyRecords cases are plain
// functions on strings and objects. The KeyCommandTest cases run the fake client, often through a
// terminal, and then look at four places: the recorded calls, the key folder, the secret store and
// the temporary folder. Rules added to the fake replace its normal answers, and recorded calls
// pile up until cleared, so tests clear either one where a later check depends on it.
TEST(KeyTexts, ShellQuoting) {
    EXPECT_EQ(shell_escape_single(""), "''");
    EXPECT_EQ(shell_escape_single("/a b/c"), "'/a b/c'");
    // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote is
    // added and the quoting is opened again.
    EXPECT_EQ(shell_escape_single("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_escape_single("$(x) `y` \"z\""), "'$(x) `y` \"z\"'");
    EXPECT_EQ(if_empty_then("", "fallback"), "fallback");
    // The fallback replaces an empty text only; a single blank counts as content and stays.
    EXPECT_EQ(if_empty_then(" ", "fallback"), " ");
}

TEST(KeyTexts, Fingerprints) {
    struct Case {
        std::string text;
        std::optional<std::string> found;
    };
    // A found value is reduced to lower-case hex digits, so AB:cd:01 gives abcd01. The label must
    // be spelled with a capital F, but blanks, a tab, a second colon and a carriage return around
    // it do no harm. "none" is refused as a word: keeping just its hex digits would leave "e". A
    // line without a usable value does not end the search, so 12:34 on the next line is still
    // found.
    const std::vector<Case> cases = {
        {"┌──────┐\n│ x │\nFingerprint: AB:cd:01\n└──────┘\n", "abcd01"},
        {"Fingerprint:none\nFingerprint: 12:34\n", "1234"},
        {"Fingerprint: none\n", std::nullopt},
        {"  Fingerprint :: ef:01  \r\n", "ef01"},
        {"Fingerprint\t0a0b\n", "0a0b"},
        {"fingerprint: ab\n", std::nullopt},
        {"Path: /k\nKDF: scrypt\n", std::nullopt},
        {"Fingerprint: zz\nFingerprint: 99\n", "99"},  // no digit at all is no fingerprint
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_fingerprint_from_key_show_text(c.text), c.found) << c.text;

    // Case and separators are ignored on both sides before comparing.
    EXPECT_TRUE(fingerprints_match("AB:CD:EF", "abcdef"));
    EXPECT_TRUE(fingerprints_match("ab cd", "AB-CD"));
    // Two empty texts do not match, or any two keys without a fingerprint would pass as the same
    // key.
    EXPECT_FALSE(fingerprints_match("", ""));
    EXPECT_FALSE(fingerprints_match("", "ab"));
    // The whole value has to agree; a shared beginning is not enough.
    EXPECT_FALSE(fingerprints_match("ab", "abc"));
}

// A fingerprint a caller names is only digits and colons, of bounded length; the first key it
// matches is the one.
TEST(KeyTexts, FingerprintTextsAndTheKeyTheyName) {
    // Exactly as long as allowed, with its one digit at the very end. It must pass, while the same
    // text with one more character must not.
    const std::string longest = std::string(kMaxFingerprintText - 1, ':') + "a";
    // This is stricter than fingerprints_match, which ignores blanks and dashes: here "ab cd" and
    // "ab-cd" are refused, and so is a text shaped like a command option. Colons alone do not pass
    // either, since at least one digit is needed.
    const std::vector<std::pair<std::string, bool>> texts = {
        {"ab:CD:01", true},     {"abcd01", true}, {"7", true},      {longest, true},   {"", false},
        {":::", false},         {"ab cd", false}, {"ab-cd", false}, {"ab\ncd", false}, {"--keyfile=/x", false},
        {longest + "b", false}, {"ab;cd", false},
    };
    for (const auto& [text, ok] : texts) EXPECT_EQ(is_fingerprint_text(text), ok) << text;

    // A key without a fingerprint stands first in the list on purpose: neither a search for a real
    // value nor one for an empty text may stop at it.
    EncryptionKey none;
    none.id = 1;
    EncryptionKey first;
    first.id = 2;
    first.fingerprint = "abcd01";
    EncryptionKey second = first;
    second.id = 3;
    const std::vector<EncryptionKey> keys = {none, first, second};
    // Keys 2 and 3 share the same fingerprint, and the earlier one in the list is returned.
    EXPECT_EQ(key_id_for_fingerprint(keys, "AB:CD:01"), 2);
    EXPECT_EQ(key_id_for_fingerprint(keys, "abcd02"), std::nullopt);
    EXPECT_EQ(key_id_for_fingerprint(keys, ""), std::nullopt);
    EXPECT_EQ(key_id_for_fingerprint({}, "abcd01"), std::nullopt);
}

TEST(KeyTexts, TheEchoedPasswordIsRemoved) {
    struct Case {
        std::string text, secret, without_echo;
    };
    // The secret is removed together with its line break when it stands directly before one.
    // "Prompt: pw1" and its break therefore shrink to "Prompt: ", and the following text moves up.
    // In "aaa" with the secret "a" just the last letter goes, leaving "aa". An empty secret
    // changes nothing.
    const std::vector<Case> cases = {
        {"pw1\r\npw1\r\nPrompt: ", "pw1", "Prompt: "},
        {"Prompt: pw1\nnext", "pw1", "Prompt: next"},
        {"a pw1 b\n", "pw1", "a pw1 b\n"},  // not an echoed line
        {"New Password: \r\n", " ", "New Password:"},
        {"anything\r\n", "", "anything\r\n"},
        {"aaa\n", "a", "aa"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::without_echo(c.text, c.secret), c.without_echo) << c.text;
    // A message that contains the secret is dropped as a whole rather than cut, which leaves an
    // empty text for the caller to replace with a general one.
    EXPECT_EQ(detail::withhold_secret("Error: bad s3cret", "s3cret"), "");
    EXPECT_EQ(detail::withhold_secret("Error: bad", "s3cret"), "Error: bad");
    EXPECT_EQ(detail::withhold_secret("Error: bad", ""), "Error: bad");
}

TEST(KeyRecords, JsonForms) {
    EncryptionKey k;
    k.id = 4;
    k.name = "Laptop";
    k.key_file = "encryption-keys/4.json";
    // 1704164645 seconds are 2024-01-02T03:04:05Z, the time expected in both JSON texts.
    k.created_at = {1704164645, 0};
    // Optional values that are not set and empty lists are left out, while in_use is written even
    // when false.
    EXPECT_EQ(json::to_json(k), R"({"id":4,"name":"Laptop","key_file":"encryption-keys/4.json",)"
                                R"("created_at":"2024-01-02T03:04:05Z","in_use":false})");
    k.password_hint = "blue";
    k.last_exported_at = time::Timestamp{1704164646, 0};
    k.fingerprint = "abcd";
    // "B" before "a" shows that the profiles keep the order they were given in and are not sorted.
    // A count of 0 snapshots is still written.
    k.profile_usage = {{"B", true, 0}, {"a", false, 3}};
    k.profiles_using = {"B", "a"};
    k.password_configured = true;
    k.in_use = true;
    EXPECT_EQ(json::to_json(k),
              R"({"id":4,"name":"Laptop","key_file":"encryption-keys/4.json","password_hint":"blue",)"
              R"("created_at":"2024-01-02T03:04:05Z","last_exported_at":"2024-01-02T03:04:06Z","fingerprint":"abcd",)"
              R"("profiles_using":["B","a"],"profile_usage":[{"profile_name":"B","assigned":true,"encrypted_snapshots":0},)"
              R"({"profile_name":"a","assigned":false,"encrypted_snapshots":3}],"password_configured":true,"in_use":true})");
}

TEST(KeyRecords, InputsAreReadFromObjectsAndArrays) {
    // The unknown member x is passed over, and null means the same as no hint.
    auto c = json::from_json<CreateEncryptionKeyInput>(R"({"name":"n","password":"p","password_hint":null,"x":1})");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->name, "n");
    EXPECT_EQ(c->password, "p");
    EXPECT_FALSE(c->password_hint.has_value());
    // In an array the position decides the field. All three places must be filled, even that of
    // the optional hint, which is given as null when there is none.
    c = json::from_json<CreateEncryptionKeyInput>(R"(["n","p","h"])");
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ(c->password_hint, "h");
    c = json::from_json<CreateEncryptionKeyInput>(R"(["n","p",null])");
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->password_hint.has_value());
    // The import has four places: name, source path, password and hint.
    auto i = json::from_json<ImportEncryptionKeyInput>(R"(["n","/k.json","p",null])");
    ASSERT_TRUE(i.has_value());
    EXPECT_EQ(i->source_path, "/k.json");

    struct Case {
        std::string text;
        std::string message;
    };
    // A repeated name is an error instead of the later value winning. Arrays that are too short
    // and too long fail with different messages: two elements are reported as a wrong length, a
    // fourth one as trailing characters.
    const std::vector<Case> cases = {
        {R"({"name":"n"})", "missing field `password`"},
        {R"({"name":"n","password":"p","name":"m"})", "duplicate field `name`"},
        {R"("n")", "invalid type: string \"n\", expected struct CreateEncryptionKeyInput"},
        {R"(3)", "invalid type: integer `3`, expected struct CreateEncryptionKeyInput"},
        {R"(["n","p"])", "invalid length 2, expected struct CreateEncryptionKeyInput with 3 elements"},
        {R"(["n","p",null,1])", "trailing characters"},
        {R"(["n",1,null])", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& t : cases) {
        auto r = json::from_json<CreateEncryptionKeyInput>(t.text);
        ASSERT_FALSE(r.has_value()) << t.text;
        EXPECT_EQ(r.error().message, t.message) << t.text;
    }
    auto bad = json::from_json<ImportEncryptionKeyInput>("null");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message.find("struct ImportEncryptionKeyInput"), std::string::npos);
}

// Adds to the client fixture what the key tests share: making a key file, looking into the secret
// store and listing what is left in the temporary folder.
class KeyCommandTest : public corvanta::testing::ClientTest {
protected:
    // A key file made by the fake client itself, protected by `password` (none when empty).
    static fs::path make_key(const fs::path& path, const std::string& password) {
        // The two kinds of key are made in different ways: one with a password by the fake's own
        // helper, one without by running "key create" with --kdf=none. Tests that count calls
        // clear the recorded ones after using this.
        if (!password.empty()) {
            FakePbs::make_key(path, password);
            return path;
        }
        process::Command cmd(FakePbs::client_path().string(), {"key", "create", path.string(), "--kdf=none"});
        auto out = process::run(cmd);
        // An EXPECT rather than an ASSERT, because an ASSERT returns without a value and cannot be
        // used in a function that returns a path.
        EXPECT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().display());
        return path;
    }
    static std::optional<std::string> stored_password(std::int64_t id) {
        // A failing store and a store without this password both give nullopt here.
        auto r = vault::vault_load(vault::SecretKind::EncryptionPassword, id);
        return r ? *r : std::nullopt;
    }
    // Whatever the key commands left in the temporary folder.
    std::vector<fs::path> temp_leftovers() {
        // Looking at the top level is enough, since the private folders of the key commands are
        // created directly in the temporary folder.
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(sandbox().tmp())) out.push_back(e.path());
        return out;
    }
};

TEST_F(KeyCommandTest, CreateThroughScript) {
    // The blanks around name and hint are there to be followed: the record gets the name trimmed
    // but the hint as typed, while the client is given the hint trimmed. The apostrophe also has
    // to survive the shell line that starts the client.
    CreateEncryptionKeyInput in{"  Laptop key  ", "correct horse", std::string(" it's blue ")};
    auto r = create_encryption_key_record(5, in);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->id, 5);
    EXPECT_EQ(r->name, "Laptop key");
    // The record holds the path relative to the data folder, not the full path.
    EXPECT_EQ(r->key_file, "encryption-keys/5.json");
    EXPECT_EQ(r->password_hint, " it's blue ");
    // Creating a key directly does not read its fingerprint, unlike prepare_new_encryption_key
    // further below.
    EXPECT_FALSE(r->fingerprint.has_value());
    EXPECT_TRUE(r->password_configured);
    EXPECT_FALSE(r->in_use);
    const fs::path key = paths::data_dir() / "encryption-keys" / "5.json";
    EXPECT_TRUE(fs::is_regular_file(key));
    EXPECT_EQ(stored_password(5), "correct horse");
    // The key folder is open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(key.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    const auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"key", "create", key.string(), "--hint=it's blue"}));
    EXPECT_TRUE(calls[0].stdin_tty) << "the password goes through a terminal";
    // On the terminal way the password must not travel in the environment as well.
    EXPECT_EQ(calls[0].env.count("PBS_ENCRYPTION_PASSWORD"), 0u);
    // The key opens with the password it was made with.
    EXPECT_TRUE(verify_key_unlocks(key, "correct horse").has_value());
}

TEST_F(KeyCommandTest, CreateRefusals) {
    // Seven characters, one below the minimum of eight; the later calls use eight and get past
    // this check.
    auto r = create_encryption_key_record(1, {"k", "1234567", std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption password must be at least 8 characters");
    EXPECT_FALSE(fs::exists(paths::data_dir())) << "nothing is made before the checks";
    r = create_encryption_key_record(1, {" \t ", "12345678", std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: key name is required");

    // Name and password are valid this time, so the existing file is the one reason left for
    // refusing. Going on would replace a key that backups may depend on.
    Sandbox::write_file(paths::data_dir() / "encryption-keys" / "2.json", "{}");
    r = create_encryption_key_record(2, {"k", "12345678", std::nullopt});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption key file already exists");
    // Covers all three refusals above: none of them started the client.
    EXPECT_TRUE(fake().calls().empty());
}

TEST_F(KeyCommandTest, CreateFallsBackToADirectCallThatNeedsATerminal) {
    // The terminal attempt leaves no key file. The direct call hands the password over in the
    // environment, but the client takes a new key's password only from a terminal, so it fails
    // with the client's own words and nothing is stored.
    fake().add_rule(R"({"command":"key create","times":1,"read_lines":2,"exit":1})");
    // The rule counts for one call, so it shapes the terminal attempt alone and the direct call
    // gets the fake's normal answer.
    log::CaptureSink sink;
    // The sink has to exist before the call, because the log lines of the call itself are checked
    // below.
    auto r = create_encryption_key_record(3, {"k", "12345678", std::string("  ")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "pbs command failed: could not create encryption key: Error: unable to read passphrase - no tty");
    EXPECT_TRUE(sink.contains("script key create did not produce a key file, trying direct PBS call"));
    const auto calls = fake().calls();
    // The first call is the one through the terminal, the second the direct one.
    ASSERT_EQ(calls.size(), 2u);
    const fs::path key = paths::data_dir() / "encryption-keys" / "3.json";
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"key", "create", key.string()}));  // a blank hint is not passed
    EXPECT_FALSE(calls[1].stdin_tty);
    EXPECT_EQ(calls[1].env.at("PBS_ENCRYPTION_PASSWORD"), "12345678");
    EXPECT_FALSE(fs::exists(key));
    EXPECT_FALSE(stored_password(3).has_value());
    // The password was handed to two runs of the client and must not show up in any log line of
    // either.
    for (const auto& line : sink.lines()) EXPECT_EQ(line.find("12345678"), std::string::npos) << line;
}

TEST_F(KeyCommandTest, CreateFailureTexts) {
    struct Case {
        const char* rule;
        std::string text;
    };
    // These rules have no "times" limit and so answer the terminal attempt and the direct one
    // alike. Error output is trimmed and shown. The third row repeats the password in it, so the
    // whole text is withheld and the user reads the same advice as for a client that said nothing.
    const std::vector<Case> cases = {
        {R"({"command":"key create","read_lines":2,"stderr":["  Error: disk full  "],"exit":255})",
         "pbs command failed: could not create encryption key: Error: disk full"},
        {R"({"command":"key create","read_lines":2,"exit":1})",
         "pbs command failed: could not create encryption key: no TTY — create the key in a terminal and use Import"},
        {R"({"command":"key create","read_lines":2,"stderr":["Error: rejected 12345678"],"exit":1})",
         "pbs command failed: could not create encryption key: no TTY — create the key in a terminal and use Import"},
    };
    for (const auto& c : cases) {
        fake().clear_rules();
        fake().add_rule(c.rule);
        auto r = create_encryption_key_record(4, {"k", "12345678", std::nullopt});
        ASSERT_FALSE(r.has_value()) << c.rule;
        EXPECT_EQ(r.error().display(), c.text);
        // A password is stored only for a key that was really made.
        EXPECT_FALSE(stored_password(4).has_value());
    }
}

TEST_F(KeyCommandTest, PasswordCheckRunsOnAPrivateCopy) {
    // The key lies outside the temporary folder, so that folder can be expected to be empty at the
    // end.
    const fs::path key = make_key(sandbox().root() / "user-key.json", "right-pass");
    const std::string before = read_file(key);
    fake().clear_calls();

    EXPECT_TRUE(verify_key_unlocks(key, "right-pass").has_value());
    auto wrong = verify_key_unlocks(key, "wrong-pass");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "pbs command failed: encryption password is incorrect");
    auto empty = verify_key_unlocks(key, "");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "pbs command failed: encryption password is required for this key");

    EXPECT_EQ(read_file(key), before) << "the key itself is never rewritten";
    const auto calls = fake().calls();
    // Three checks but two calls: the empty password is refused without asking the client.
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) {
        ASSERT_EQ(call.args.size(), 3u);
        EXPECT_EQ(call.command(), "key change-passphrase");
        // The third argument is the file the client works on. Changing the passphrase rewrites
        // that file, which is why it has to be a copy.
        const fs::path copy = call.args[2];
        EXPECT_NE(copy, key);
        // The copy sits in a folder of its own, whose name starts with "corvanta-key-" and which
        // lies directly in the temporary folder.
        EXPECT_EQ(copy.parent_path().parent_path(), sandbox().tmp());
        EXPECT_EQ(copy.parent_path().filename().string().rfind("corvanta-key-", 0), 0u);
        EXPECT_TRUE(call.stdin_tty);
        EXPECT_EQ(call.env.count("PBS_ENCRYPTION_PASSWORD"), 0u);
    }
    // Both the successful and the failed check remove their private folder.
    EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(KeyCommandTest, InheritedClientVariablesDoNotReachTheClient) {
    const fs::path key = make_key(sandbox().root() / "k.json", "right-pass");
    auto& env = sandbox().env();
    // Set after the key was made, so these variables are in place for the checks below and not for
    // making the key.
    env.set("PBS_PASSWORD_FILE", "/nonexistent/secret");
    env.set("PBS_ENCRYPTION_PASSWORD_FD", "7");
    env.set("PBS_REPOSITORY", "mallory@pbs@elsewhere:store9");
    // The typed password decides, whatever this process inherited.
    env.set("PBS_ENCRYPTION_PASSWORD", "wrong-pass");
    // The variable holds the wrong password and the typed one is right, then the other way round.
    // Were the variable used, both answers would be reversed.
    EXPECT_TRUE(verify_key_unlocks(key, "right-pass").has_value());
    env.set("PBS_ENCRYPTION_PASSWORD", "right-pass");
    EXPECT_FALSE(verify_key_unlocks(key, "wrong-pass").has_value());
    const auto calls = fake().calls();
    ASSERT_FALSE(calls.empty());
    for (const auto& call : calls) {
        for (const auto& [name, value] : call.env) {
            // The password variable is passed over because the two checks above already show that
            // its inherited value decides nothing.
            if (name == "LANGUAGE" || name == "PBS_ENCRYPTION_PASSWORD") continue;
            ADD_FAILURE() << "inherited " << name << " reached the client";
        }
    }
}

TEST_F(KeyCommandTest, PasswordCheckAnswers) {
    const fs::path key = make_key(sandbox().root() / "k.json", "right-pass");
    struct Case {
        const char* rule;
        std::string text;
    };
    // The typed password is correct in every row, so the answer comes from the rule alone.
    // Repeated "Error:" prefixes are stripped, and when nothing is left the general sentence is
    // used. It is used as well when the client's text contains the password. "wrong password" is
    // recognised on standard output too.
    const std::vector<Case> cases = {
        {R"({"command":"key change-passphrase","read_lines":3,"stderr":["Error:Error: key is damaged"],"exit":255})",
         "pbs command failed: key is damaged"},
        {R"({"command":"key change-passphrase","read_lines":3,"stderr":["Error:"],"exit":255})",
         "pbs command failed: could not verify encryption password"},
        {R"({"command":"key change-passphrase","read_lines":3,"exit":1})", "pbs command failed: could not verify encryption password"},
        {R"({"command":"key change-passphrase","read_lines":3,"stderr":["Error: right-pass is not accepted"],"exit":1})",
         "pbs command failed: could not verify encryption password"},
        {R"({"command":"key change-passphrase","read_lines":3,"stdout":["wrong password"],"exit":1})",
         "pbs command failed: encryption password is incorrect"},
    };
    for (const auto& c : cases) {
        fake().clear_rules();
        fake().add_rule(c.rule);
        auto r = verify_key_unlocks(key, "right-pass");
        ASSERT_FALSE(r.has_value()) << c.rule;
        EXPECT_EQ(r.error().display(), c.text) << c.rule;
    }
    fake().clear_rules();

    // A key without a password opens with anything and runs no client.
    fake().clear_calls();
    // A kdf of null and no kdf member at all both mean that the key has no password.
    for (const std::string text : {R"({"kdf":null,"data":"x"})", R"({"data":"x"})"}) {
        const fs::path open = Sandbox::write_file(sandbox().root() / "open.json", text);
        EXPECT_TRUE(verify_key_unlocks(open, "").has_value());
        EXPECT_TRUE(verify_key_unlocks(open, "anything").has_value());
    }
    EXPECT_TRUE(fake().calls().empty());
    const fs::path broken = Sandbox::write_file(sandbox().root() / "broken.json", "{");
    auto r = verify_key_unlocks(broken, "x");
    ASSERT_FALSE(r.has_value());
    // Compares the beginning only, since the rest is the JSON reader's own description of the
    // error.
    EXPECT_EQ(r.error().display().rfind("pbs command failed: invalid encryption key JSON: ", 0), 0u);
    // A file that cannot be read is reported as an Io error, not as a failed client command.
    EXPECT_TRUE(verify_key_unlocks(sandbox().root() / "missing.json", "x").error().is<CoreError::Io>());
}

TEST_F(KeyCommandTest, ImportChecksACopyAndInstallsIt) {
    // The password has seven characters, one fewer than a new key needs, and the file name
    // contains a blank that must survive the way to the client.
    const fs::path source = make_key(sandbox().root() / "exported key.json", "seven77");
    const std::string bytes = read_file(source);
    fake().clear_calls();

    // The path is padded with blanks, which are trimmed before the file is looked up.
    ImportEncryptionKeyInput wrong{"Imported", "  " + source.string() + " ", "not-it", std::nullopt};
    auto r = import_encryption_key_record(6, wrong);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption password is incorrect");
    const fs::path dest = paths::data_dir() / "encryption-keys" / "6.json";
    // A wrong password leaves neither a key file nor a stored password, so the same id can be used
    // again below.
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(stored_password(6).has_value());
    auto calls = fake().calls();
    ASSERT_EQ(calls.size(), 1u);
    // The copy is named after the id the key is to get.
    EXPECT_EQ(fs::path(calls[0].args[2]).filename(), "corvanta-key-verify-6.json");
    EXPECT_NE(fs::path(calls[0].args[2]).parent_path(), sandbox().tmp()) << "in a private folder of its own";

    // No minimum length applies to an import.
    ImportEncryptionKeyInput right{" Imported ", source.string(), "seven77", std::string("hint")};
    r = import_encryption_key_record(6, right);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->name, "Imported");
    EXPECT_EQ(r->key_file, "encryption-keys/6.json");
    EXPECT_EQ(r->password_hint, "hint");
    // The key is installed byte for byte, without the changes that the password check made to its
    // own copy.
    EXPECT_EQ(read_file(dest), bytes);
    // Readable and writable by the owner alone, mode 0600.
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(source), bytes);
    EXPECT_EQ(stored_password(6), "seven77");
    EXPECT_TRUE(temp_leftovers().empty());
    for (const auto& call : fake().calls()) EXPECT_NE(call.args[2], source.string());

    auto missing = import_encryption_key_record(7, {"x", "  /no/such/key.json ", "p", std::nullopt});
    ASSERT_FALSE(missing.has_value());
    // The message shows the path after trimming.
    EXPECT_EQ(missing.error().display(), "pbs command failed: key file not found: /no/such/key.json");
    const fs::path huge = sandbox().root() / "huge.json";
    // The file is stretched to 2 MiB while its content stays an unfinished JSON object. The
    // message about the size therefore shows that the size is checked before the content is
    // judged.
    fs::resize_file(Sandbox::write_file(huge, "{"), 2 * 1024 * 1024);
    auto too_large = import_encryption_key_record(7, {"x", huge.string(), "p", std::nullopt});
    ASSERT_FALSE(too_large.has_value());
    EXPECT_EQ(too_large.error().display(),
              "pbs command failed: key file is too large to be an encryption key: " + huge.string());
    // A valid source file, so the blank name is the reason for the refusal.
    auto unnamed = import_encryption_key_record(7, {" ", source.string(), "p", std::nullopt});
    ASSERT_FALSE(unnamed.has_value());
    EXPECT_EQ(unnamed.error().display(), "pbs command failed: key name is required");
}

TEST_F(KeyCommandTest, Fingerprints) {
    const fs::path key = make_key(sandbox().root() / "k.json", "right-pass");
    // The key file names its own fingerprint, which gives a value to compare with that does not
    // come from the function under test.
    auto shown = json::parse_value(read_file(key));
    ASSERT_TRUE(shown.has_value());
    const std::string expected = normalize_fingerprint(*shown->get("fingerprint")->as_str());
    // 64 hex digits are 32 bytes. Checking this first keeps an empty or cut value from being
    // accepted as the expected one.
    ASSERT_EQ(expected.size(), 64u);
    auto fp = read_key_fingerprint(key, "right-pass");
    ASSERT_TRUE(fp.has_value()) << fp.error().display();
    EXPECT_EQ(*fp, expected);

    // Without a fingerprint in the JSON answer, the text form is read.
    fake().add_rule(R"({"command":"key show","args_contain":["--output-format=json"],"stdout":["{\"fingerprint\":\"None\"}"],"exit":0})");
    fake().add_rule(R"({"command":"key show","stdout":["+-----+","Fingerprint: AA:BB:cc"],"exit":0})");
    fp = read_key_fingerprint(key, "right-pass");
    ASSERT_TRUE(fp.has_value()) << fp.error().display();
    EXPECT_EQ(*fp, "aabbcc");

    // The rules above have no "times" limit and would go on answering "key show".
    fake().clear_rules();
    fake().add_rule(R"({"command":"key show","stderr":["  Error: unable to read key  "],"exit":255})");
    fp = read_key_fingerprint(key, "right-pass");
    ASSERT_FALSE(fp.has_value());
    // The error text is trimmed but keeps its "Error:", unlike the messages of the password check.
    EXPECT_EQ(fp.error().display(), "pbs command failed: Error: unable to read key");
    fake().clear_rules();
    fake().add_rule(R"({"command":"key show","exit":1})");
    fp = read_key_fingerprint(key, "right-pass");
    ASSERT_FALSE(fp.has_value());
    EXPECT_EQ(fp.error().display(), "pbs command failed: could not read encryption key fingerprint");
    // The password only ever travels in the environment.
    for (const auto& call : fake().calls()) {
        // Looks at every call of this test, including those that failed.
        for (const auto& arg : call.args) EXPECT_EQ(arg.find("right-pass"), std::string::npos);
    }
}

// The sentences refusing what the client's terminal reader would not take as given.
const std::string kTooLong = "The key password is too long: it may have at most 1024 bytes.";
const std::string kControl =
    "The key password must not contain tabs, line breaks or control characters such as Delete, Ctrl+C or Ctrl+D: "
    "the backup client cannot read them as typed.";
const std::string kHintLines = "The password hint must be a single line.";
const std::string kHintLength = "The password hint may have at most 64 characters.";
const std::string kHintControl = "The password hint must not contain tabs or other control characters.";

// The sentence of a check's refusal, without the "pbs command failed: " in front; "<accepted>" when
// it passed.
std::string sentence_of(const Result<void>& r) {
    if (r) return "<accepted>";
    // Other kinds of error have no such sentence of their own, so their full text is returned and
    // a comparison shows it.
    const auto* words = r.error().get<CoreError::PbsCommand>();
    return words != nullptr ? words->text : r.error().display();
}

TEST_F(KeyCommandTest, PasswordsAndHintsTheClientCannotTakeAreRefusedFirst) {
    // Uses a valid key, so that an import can be refused for its password or hint and not for its
    // file.
    const fs::path source = make_key(sandbox().tmp() / "mine.json", "right-pass");
    // No file exists for this record. Saving a password for it would fail for that reason too, so
    // the expected sentence shows that the password is checked first.
    EncryptionKey record;
    record.id = 9;
    record.key_file = "encryption-keys/9.json";
    struct Case {
        std::string password;
        std::optional<std::string> hint;
        std::optional<std::string> refusal;  // none: the checks pass
    };
    // The password limit counts bytes: 1024 pass and 1025 do not. The hint limit counts characters
    // after trimming: 64 letters between blanks pass, and so do 32 letters followed by 16 tabs. A
    // line break is refused even at the end, where trimming would have removed it.
    const std::vector<Case> cases = {
        {"tab\there-pass", std::nullopt, kControl},
        {"del\x7fhere-pass", std::nullopt, kControl},
        {"ctrl-c\x03-pass", std::nullopt, kControl},
        {"ctrl-d\x04-pass", std::nullopt, kControl},
        {"line\nbreak-pass", std::nullopt, kControl},
        {"carriage\rreturn", std::nullopt, kControl},
        {std::string(1025, 'p'), std::nullopt, kTooLong},
        {std::string(1024, 'p'), std::nullopt, std::nullopt},
        {"Grüße-aus-Zürich €", std::nullopt, std::nullopt},
        {"right-pass", std::string("two\nlines"), kHintLines},
        {"right-pass", std::string("ends with a break\r"), kHintLines},
        {"right-pass", std::string(65, 'h'), kHintLength},
        {"right-pass", "  " + std::string(64, 'h') + "  ", std::nullopt},  // the client gets it trimmed
        {"right-pass", std::string(32, 'h') + std::string(16, '\t'), std::nullopt},
        // The client refuses a tab (any control character) inside the hint it gets.
        {"right-pass", std::string("tab\tinside"), kHintControl},
        {"right-pass", std::string("bell\x07"), kHintControl},
        {"right-pass",
         [] {
             std::string h;
             // Built in a loop because "ä" takes two bytes and does not fit into one char. The 64
             // letters are 128 bytes and still pass, which shows that characters are counted.
             for (int i = 0; i < 64; ++i) h += "ä";
             return h;
         }(),
         std::nullopt},
        {"right-pass",
         [] {
             std::string h;
             // One letter more than the row before, and now over the limit.
             for (int i = 0; i < 65; ++i) h += "ä";
             return h;
         }(),
         kHintLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.password) + " " + ::testing::PrintToString(c.hint));
        const auto password = check_key_password(c.password);
        const auto hint = check_key_hint(c.hint);
        // The password is judged first, so a hint is reported only when the password itself is
        // acceptable.
        const std::optional<std::string> refusal = !password ? std::optional<std::string>(sentence_of(password))
                                                   : !hint   ? std::optional<std::string>(sentence_of(hint))
                                                             : std::nullopt;
        EXPECT_EQ(refusal, c.refusal);
        // Rows that pass end here; the calls below expect a refusal.
        if (!c.refusal) continue;
        // Every way a password or hint reaches the client is refused before any client runs and
        // before anything is written.
        const std::string shown = "pbs command failed: " + *c.refusal;
        fake().clear_calls();
        auto created = create_encryption_key_record(1, {"k", c.password, c.hint});
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().display(), shown);
        auto prepared = prepare_new_encryption_key({"k", c.password, c.hint});
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().display(), shown);
        auto imported = import_encryption_key_record(2, {"k", source.string(), c.password, c.hint});
        ASSERT_FALSE(imported.has_value());
        EXPECT_EQ(imported.error().display(), shown);
        auto prepared_import = prepare_imported_encryption_key({"k", source.string(), c.password, c.hint});
        ASSERT_FALSE(prepared_import.has_value());
        EXPECT_EQ(prepared_import.error().display(), shown);
        // Saving a password takes no hint, so rows refused for their hint have nothing to check
        // here.
        if (!password) {
            auto saved = save_encryption_key_password(record, c.password);
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error().display(), shown);
        }
        EXPECT_TRUE(fake().calls().empty());
        // The folder itself must be absent, not just the key file, since creating it would already
        // be a write.
        EXPECT_FALSE(fs::exists(paths::data_dir() / "encryption-keys"));
    }
}

TEST_F(KeyCommandTest, TheKeyRefusalsInEveryLanguage) {
    struct Case {
        i18n::UiLanguage language;
        // The order must match the four checks in the loop below, because the lists are compared
        // place by place.
        std::vector<std::string> sentences;  // too long, control characters, hint lines, hint length
    };
    const std::vector<Case> cases = {
        {i18n::UiLanguage::English, {kTooLong, kControl, kHintLines, kHintLength}},
        {i18n::UiLanguage::German,
         {"Das Schlüsselpasswort ist zu lang: Es darf höchstens 1024 Bytes haben.",
          "Das Schlüsselpasswort darf keine Tabulatoren, Zeilenumbrüche oder Steuerzeichen wie Entf, Strg+C oder Strg+D "
          "enthalten: Das Sicherungsprogramm kann sie nicht so lesen, wie sie eingegeben wurden.",
          "Der Passwort-Hinweis muss aus einer einzigen Zeile bestehen.",
          "Der Passwort-Hinweis darf höchstens 64 Zeichen haben."}},
        {i18n::UiLanguage::French,
         {"Le mot de passe de la clé est trop long : il peut compter au plus 1024 octets.",
          "Le mot de passe de la clé ne doit contenir ni tabulations, ni sauts de ligne, ni caractères de contrôle comme "
          "Suppr, Ctrl+C ou Ctrl+D : le client de sauvegarde ne peut pas les lire tels qu’ils ont été saisis.",
          "L’indice du mot de passe doit tenir sur une seule ligne.",
          "L’indice du mot de passe peut compter au plus 64 caractères."}},
        {i18n::UiLanguage::Italian,
         {"La password della chiave è troppo lunga: può avere al massimo 1024 byte.",
          "La password della chiave non deve contenere tabulazioni, a capo o caratteri di controllo come Canc, Ctrl+C o "
          "Ctrl+D: il client di backup non può leggerli così come sono stati digitati.",
          "Il suggerimento per la password deve stare su una sola riga.",
          "Il suggerimento per la password può avere al massimo 64 caratteri."}},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that the language holds for one row and ends with it.
        testing::LanguageScope language(sandbox(), c.language);
        std::vector<std::string> got;
        // Each input breaks exactly one rule: 2000 bytes, a tab, a line break, and 70 characters.
        for (const auto& r : {check_key_password(std::string(2000, 'p')), check_key_password("a\tb"),
                              check_key_hint(std::string("a\nb")), check_key_hint(std::string(70, 'h'))}) {
            got.push_back(sentence_of(r));
        }
        EXPECT_EQ(got, c.sentences);
    }
}

TEST_F(KeyCommandTest, PasswordsStoredDeletedAndRedacted) {
    EncryptionKey record;
    record.id = 8;
    record.key_file = "encryption-keys/8.json";
    const fs::path key = paths::data_dir() / "encryption-keys" / "8.json";
    auto r = save_encryption_key_password(record, "right-pass");
    ASSERT_FALSE(r.has_value());
    // The relative path of the record is resolved against the data folder, and the message names
    // the full path.
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption key file missing: " + key.string());

    // The folder has to exist before the key is made in it, since no earlier step of this test has
    // created it.
    fs::create_directories(key.parent_path());
    make_key(key, "right-pass");
    r = save_encryption_key_password(record, "wrong-pass");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: encryption password is incorrect");
    // The same record gives false here and true after the password is saved: the flag follows what
    // the secret store holds for this id.
    EXPECT_FALSE(redact_encryption_key(record).password_configured);
    ASSERT_TRUE(save_encryption_key_password(record, "right-pass").has_value());
    EXPECT_EQ(stored_password(8), "right-pass");
    EXPECT_TRUE(redact_encryption_key(record).password_configured);

    // Removes the key file and the stored password together, so that neither is left without the
    // other.
    ASSERT_TRUE(delete_encryption_key_files(record).has_value());
    EXPECT_FALSE(fs::exists(key));
    EXPECT_FALSE(stored_password(8).has_value());
    EXPECT_FALSE(redact_encryption_key(record).password_configured);
    ASSERT_TRUE(delete_encryption_key_files(record).has_value()) << "nothing left to delete is fine";

    // A record naming a file outside the key folder never deletes that file.
    const fs::path outside = Sandbox::write_file(sandbox().root() / "mine.json", "{}");
    // An absolute path outside the key folder. The call still succeeds, but the file it names is
    // left alone.
    record.key_file = outside.string();
    ASSERT_TRUE(delete_encryption_key_files(record).has_value());
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(KeyCommandTest, KeyCommandsHaveATimeLimit) {
    using namespace std::chrono_literals;
    const fs::path key = make_key(sandbox().root() / "k.json", "right-pass");
    fake().clear_calls();
    fake().add_rule(R"({"command":"key show","sleep":60,"exit":0})");
    // The direct way of running a key command. The fake sleeps for 60 seconds, so only the 3
    // second limit can end it in time; the password does not matter.
    auto r = detail::run_pbs_command(FakePbs::client_path(), {"key", "show", key.string()}, "pw", 3s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: PBS key command timed out after 3 seconds");
    ASSERT_EQ(fake().calls().size(), 1u);
    // The client is a direct child here, so it has to be gone as soon as the call returns.
    EXPECT_TRUE(corvanta::testing::process_gone(fake().calls()[0].pid));

    fake().clear_calls();
    fake().add_rule(R"({"command":"key change-passphrase","sleep":60,"exit":0})");
    // This text is a shell command line, so both paths are quoted; the direct call above takes a
    // list and needs no quoting.
    const std::string line = shell_escape_single(FakePbs::client_path().string()) + " key change-passphrase " +
                             shell_escape_single(key.string());
    r = detail::run_script_with_password_lines(line, {"a", "b", "c"}, 3s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: PBS key command timed out after 3 seconds");
    ASSERT_EQ(fake().calls().size(), 1u);
    // The client under the terminal goes with it.
    const pid_t client = fake().calls()[0].pid;
    // This client was started by the script program and not by the test's own process, so its end
    // may follow a little later; up to 10 seconds are allowed.
    EXPECT_TRUE(corvanta::testing::eventually([&] { return corvanta::testing::process_gone(client); }, 10s));
}

TEST_F(KeyCommandTest, TheClientMustExist) {
    EXPECT_EQ(existing_pbs_client(), FakePbs::client_path());
    // Without the variable an installed client would be found by its program name, and the refusal
    // below could not be seen on such a host.
    if (paths::find_executable(paths::kPbsClientProgram)) GTEST_SKIP() << "a client is installed on this host";
    sandbox().env().unset("CORVANTA_PBS_CLIENT");
    auto r = existing_pbs_client();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "pbs command failed: proxmox-backup-client not found — install the PBS client on "
                                   "this host or set CORVANTA_PBS_CLIENT to its path");
    auto created = create_encryption_key_record(9, {"k", "12345678", std::nullopt});
    ASSERT_FALSE(created.has_value());
    // Creating a key passes the same error on unchanged, so the user learns that the client is
    // absent and not just that a key could not be made.
    EXPECT_EQ(created.error(), r.error());
}

// Keys made or checked before their record exists: the client works only on private copies, and
// nothing reaches the key folder or the secret store until the key is installed under its id.
TEST_F(KeyCommandTest, PreparedKeysAreInstalledUnderTheirId) {
    // A key prepared ahead of its record follows the same rule of at least eight characters, and
    // the client is not started for one that breaks it.
    auto refused = prepare_new_encryption_key({"k", "1234567", std::nullopt});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "pbs command failed: encryption password must be at least 8 characters");
    EXPECT_TRUE(fake().calls().empty());

    auto made = prepare_new_encryption_key({"  Travel ", "correct horse", std::string("blue")});
    ASSERT_TRUE(made.has_value()) << made.error().display();
    EXPECT_EQ(made->name, "Travel");
    ASSERT_TRUE(made->fingerprint.has_value());
    // Normalising once more changes nothing, so the value is already in the plain form that is
    // stored and compared.
    EXPECT_EQ(*made->fingerprint, normalize_fingerprint(*made->fingerprint));
    EXPECT_FALSE(fs::exists(paths::data_dir() / "encryption-keys")) << "nothing is installed yet";
    EXPECT_FALSE(stored_password(4).has_value());
    // The finished key is carried in the returned object, so the private folder it was made in can
    // go at once.
    EXPECT_TRUE(temp_leftovers().empty());

    // This step writes the key file and stores the password, using just the prepared object and
    // the id.
    auto installed = install_prepared_encryption_key(4, *made);
    ASSERT_TRUE(installed.has_value()) << installed.error().display();
    const fs::path key = paths::data_dir() / "encryption-keys" / "4.json";
    EXPECT_EQ(installed->key_file, "encryption-keys/4.json");
    EXPECT_EQ(installed->fingerprint, made->fingerprint);
    EXPECT_EQ(installed->password_hint, "blue");
    EXPECT_TRUE(installed->password_configured);
    EXPECT_EQ(read_file(key), made->key_text);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(stored_password(4), "correct horse");
    // The installed text still opens with the password it was made with.
    EXPECT_TRUE(verify_key_unlocks(key, "correct horse").has_value());

    // A file already there is never replaced, and no password is stored for it.
    auto again = install_prepared_encryption_key(4, *made);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "pbs command failed: encryption key file already exists");

    // An import is checked on a private copy of the user's bytes, which stay untouched.
    const fs::path source = make_key(sandbox().root() / "exported key.json", "seven77");
    const std::string bytes = read_file(source);
    auto wrong = prepare_imported_encryption_key({"Imported", source.string(), "not-it", std::nullopt});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "pbs command failed: encryption password is incorrect");
    auto missing = prepare_imported_encryption_key({"Imported", " /no/such.json ", "x", std::nullopt});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "pbs command failed: key file not found: /no/such.json");
    // Leaves just the calls of the next import for the check of their file arguments.
    fake().clear_calls();
    auto checked = prepare_imported_encryption_key({" Imported ", " " + source.string(), "seven77", std::nullopt});
    ASSERT_TRUE(checked.has_value()) << checked.error().display();
    // The exact bytes of the source are kept, not those of the copy that the password check worked
    // on.
    EXPECT_EQ(checked->key_text, bytes);
    EXPECT_TRUE(checked->fingerprint.has_value());
    for (const auto& call : fake().calls()) EXPECT_NE(call.args[2], source.string());
    EXPECT_EQ(read_file(source), bytes);
    EXPECT_TRUE(temp_leftovers().empty());
    // The import was prepared but never installed, so nothing was stored under the id it might
    // have received.
    EXPECT_FALSE(stored_password(5).has_value());
}

}  // namespace
}  // namespace corvanta::encryption
