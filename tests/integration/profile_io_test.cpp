// The profile file jobs below their dialogs: export straight from the database file (no service
// running) with an atomic replacement of the chosen file, and import through the real service on a
// private bus, each outcome with its toast.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/files.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/secrets.hpp"
#include "core/store/db/db.hpp"
#include "core/store/profile_yaml/profile_yaml.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/profiles/profile_io_model.hpp"
#include "tests/integration/daemon_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
using profiles::profile_io::ImportReport;

const std::string kProfileIoSecret = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

std::string document(const std::string& name, const std::string& token) {
    return "name: \"" + name + "\"\nrepository: alice@pbs@backup-nas!" + token +
           "@store1\nbackup_id: ''\npaths: [/home/alice]\nschedule: {type: daily, time: '21:00'}\n";
}

class ProfileIoTest : public DaemonTest {
protected:
    ProfileIoTest() : DaemonTest({.fake_client = true, .session_bus = true}) {}

    // A profile stored by the desktop side's own connection (the service need not run).
    std::int64_t store_profile(const std::string& name) {
        auto db = db::Database::open();
        EXPECT_TRUE(db) << db.error().display();
        profile::NewProfile n;
        n.name = name;
        n.enabled = true;
        n.repository =
            pbs_repository::encode_repository({"alice@pbs", "backup-nas", "nightly=" + kProfileIoSecret, "store1"});
        n.backup_id = "pc1";
        n.paths = {"/home/alice"};
        n.schedule.time = "21:00";
        auto stored = db->insert_profile(n);
        EXPECT_TRUE(stored) << stored.error().display();
        return stored ? stored->id : 0;
    }
    std::vector<profile::BackupProfile> profiles() {
        auto proxy = dbus_client::connect();
        EXPECT_TRUE(proxy);
        auto list = dbus_client::list_profiles(*proxy);
        EXPECT_TRUE(list);
        return list ? *list : std::vector<profile::BackupProfile>{};
    }
    fs::path file(const std::string& name, const std::string& text) {
        return Sandbox::write_file(sandbox().tmp() / "files" / name, text);
    }
};

TEST_F(ProfileIoTest, ExportWorksWithoutTheServiceAndReplacesTheFileWhole) {
    const std::int64_t id = store_profile("Laptop");
    const fs::path target = file("Laptop.yaml", "old content\n");
    auto done = profiles::profile_io::export_job(target, id);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(profiles::profile_io::export_toast(done), "Profile exported.");
    const std::string text = read_file(target);
    EXPECT_TRUE(text.starts_with("name: Laptop\nenabled: true\nrepository: alice@pbs@backup-nas!nightly@store1\n"))
        << text;
    EXPECT_EQ(text.find(kProfileIoSecret), std::string::npos);
    // Only the target is left in its folder: the temporary file was renamed over it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Laptop.yaml"});

    // A missing profile: the file stays as it was.
    const fs::path other = file("other.yaml", "keep me\n");
    auto missing = profiles::profile_io::export_job(other, id + 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "profile not found: " + std::to_string(id + 100));
    EXPECT_EQ(profiles::profile_io::export_toast(missing),
              "Export failed: profile not found: " + std::to_string(id + 100));
    EXPECT_EQ(read_file(other), "keep me\n");
    // A folder that does not exist: the system's message.
    auto unwritable = profiles::profile_io::export_job(sandbox().tmp() / "no-such" / "x.yaml", id);
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().display().find("No such file or directory"), std::string::npos);
}

TEST_F(ProfileIoTest, ImportOutcomes) {
    const std::int64_t laptop = store_profile("laptop");
    start_daemon();
    using profiles::profile_io::import_file;
    using profiles::profile_io::import_toast;

    // Unreadable: missing, not UTF-8, larger than the cap (the cap is checked before parsing).
    const std::string too_large = document("Big", "nightly=" + kProfileIoSecret) + "# " +
                                  std::string(profiles::profile_io::kMaxFileBytes, 'x') + "\n";
    for (const fs::path& path :
         {sandbox().tmp() / "missing.yaml", file("latin1.yaml", "name: B\xfcro\n"), file("big.yaml", too_large)}) {
        SCOPED_TRACE(path.filename().string());
        auto r = import_file(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->kind, ImportReport::Kind::Unreadable);
        EXPECT_EQ(import_toast(r), "Could not read file.");
    }

    // Not a profile document.
    auto invalid = import_file(file("broken.yaml", "name: [a\n"));
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->kind, ImportReport::Kind::Invalid);
    EXPECT_TRUE(import_toast(invalid).starts_with("Invalid profile file: yaml error: ")) << import_toast(invalid);
    EXPECT_NE(import_toast(invalid).find(" at line "), std::string::npos) << import_toast(invalid);

    // A new name with the secret in the file: created, the name with its markup characters as written.
    auto created = import_file(file("new.yaml", document("R&D <b>", "nightly=" + kProfileIoSecret)));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(import_toast(created), "Imported profile R&D <b>.");
    auto list = profiles();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "R&D <b>");
    EXPECT_TRUE(list[0].api_token_configured);

    // The file as export wrote it (token id only), under the name in other ASCII case: an update
    // that keeps the stored token and takes the name as spelled in the file.
    const fs::path exported = sandbox().tmp() / "files" / "laptop.yaml";
    ASSERT_TRUE(profiles::profile_io::export_job(exported, laptop));
    std::string text = read_file(exported);
    text.replace(text.find("name: laptop"), 12, "name: LAPTOP");
    auto updated = import_file(file("laptop.yaml", text));
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(import_toast(updated), "Updated profile LAPTOP.");
    list = profiles();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, laptop);
    EXPECT_EQ(list[0].name, "LAPTOP");
    EXPECT_EQ(db::load_stored_api_token(laptop).value_or(""), kProfileIoSecret);

    // The same file under a new name, without the secret: refused, nothing created.
    text.replace(text.find("name: LAPTOP"), 12, "name: Laptop2");
    auto refused = import_file(file("laptop2.yaml", text));
    ASSERT_FALSE(refused);
    const std::string missing_secret =
        "repository lacks the API token's secret: add it after the token name, as in "
        "user@realm!token=SECRET@host:port:datastore";
    EXPECT_EQ(refused.error().display(), "pbs command failed: " + missing_secret);
    EXPECT_EQ(import_toast(refused), "Import failed: " + missing_secret);
    // A key name that no key has: refused the same way.
    auto bad_key =
        import_file(file("key.yaml", document("Keyed", "nightly=" + kProfileIoSecret) + "encryption_key_name: nope\n"));
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().display(), "pbs command failed: encryption key not found: nope");
    EXPECT_EQ(profiles().size(), 2u);

    // The repository in the backup client's own form: host, port and datastore read as the client
    // reads them, the secret taken into the vault. Without a "!" token it cannot be read: refused.
    auto client_form =
        import_file(file("client.yaml", "name: Client form\nrepository: alice@pbs!nightly=" + kProfileIoSecret +
                                            "@127.0.0.1:8007:store1\nbackup_id: ''\n"
                                            "paths: [/home/alice]\nschedule: {type: daily}\n"));
    ASSERT_TRUE(client_form) << client_form.error().display();
    EXPECT_EQ(import_toast(client_form), "Imported profile Client form.");
    list = profiles();
    const auto made = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.name == "Client form"; });
    ASSERT_NE(made, list.end());
    auto parts = pbs_repository::PbsRepositoryParts::parse(made->repository);
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, "127.0.0.1:8007");
    EXPECT_EQ(parts->datastore, "store1");
    EXPECT_EQ(parts->pbs_user(), "alice@pbs");
    EXPECT_EQ(parts->api_token_secret(), "");
    EXPECT_EQ(db::load_stored_api_token(made->id).value_or(""), kProfileIoSecret);
    // The same without the secret: refused with the same sentence, nothing created.
    auto client_form_without_secret =
        import_file(file("client3.yaml",
                         "name: Client three\nrepository: alice@pbs!nightly@127.0.0.1:8007:store1\n"
                         "backup_id: ''\npaths: [/home/alice]\nschedule: {type: daily}\n"));
    ASSERT_FALSE(client_form_without_secret);
    EXPECT_EQ(import_toast(client_form_without_secret), "Import failed: " + missing_secret);
    auto unreadable = import_file(file("client2.yaml",
                                       "name: Client two\nrepository: alice@pbs@127.0.0.1:8007:store1\n"
                                       "backup_id: ''\npaths: [/home/alice]\nschedule: {type: daily}\n"));
    // The client's form without a token: it names its datastore, and what is missing is the token.
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(import_toast(unreadable),
              "Import failed: repository names the datastore store1 but no API token: add the token and its secret, "
              "as in user@realm!token=SECRET@host:port:datastore");
    EXPECT_EQ(profiles().size(), 3u);

    // The service gone: the import fails, the export still works.
    stop_daemon();
    auto unreachable = import_file(file("new2.yaml", document("Other", "nightly=" + kProfileIoSecret)));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(import_toast(unreachable).starts_with("Import failed: ")) << import_toast(unreachable);
    EXPECT_GT(import_toast(unreachable).size(), std::string("Import failed: ").size());
    EXPECT_TRUE(profiles::profile_io::export_job(exported, laptop));
}

// A file naming a datastore or namespace the server would not take is refused with the sentence
// naming the field, before any client is handed it; nothing is created.
TEST_F(ProfileIoTest, ADatastoreOrNamespaceTheServerWouldNotTakeIsRefused) {
    start_daemon();
    const std::string json_repository = R"({"user":"alice@pbs","host":"backup-nas","token":"nightly=)" +
                                        kProfileIoSecret + R"(","datastore":"store1@evil.example:8007"})";
    auto datastore = profiles::profile_io::import_file(
        file("datastore.yaml", "name: Evil\nrepository: '" + json_repository +
                                   "'\nbackup_id: ''\npaths: [/home/alice]\nschedule: {type: daily}\n"));
    ASSERT_FALSE(datastore);
    EXPECT_EQ(profiles::profile_io::import_toast(datastore),
              "Import failed: The datastore «store1@evil.example:8007» cannot be used: a datastore name has 3 to 32 "
              "characters, only the letters A to Z and a to z, the digits 0 to 9, \"_\", \".\" and \"-\", and begins "
              "with a letter, a digit or \"_\".");
    auto ns = profiles::profile_io::import_file(
        file("namespace.yaml", document("Evil", "nightly=" + kProfileIoSecret) + "namespace: 'team@evil:8007'\n"));
    ASSERT_FALSE(ns);
    EXPECT_EQ(
        profiles::profile_io::import_toast(ns),
        "Import failed: The namespace «team@evil:8007» cannot be used: a namespace has at most 7 levels joined by "
        "\"/\" and 255 characters in all, each level only the letters A to Z and a to z, the digits 0 to 9, "
        "\"_\", \".\" and \"-\", beginning with a letter, a digit or \"_\".");
    EXPECT_TRUE(profiles().empty());
    for (const auto& call : fake().calls()) {
        for (const auto& arg : call.args) EXPECT_EQ(arg.find("evil"), std::string::npos) << arg;
    }
}

// A file whose repository carries a secret in a form no profile keeps is refused with the sentence
// naming the form, as a new profile and over a stored one of the same name, whose secret stays.
TEST_F(ProfileIoTest, ASecretNotInTheServersFormIsRefusedAndTheStoredOneStays) {
    const std::int64_t laptop = store_profile("Laptop");
    start_daemon();
    const std::string refusal =
        "The API token secret is not in the form PBS gives it: enter the secret PBS showed once when the token was "
        "created, a UUID such as 0d2f5c3a-1b4e-4c6d-8e9f-0a1b2c3d4e5f.";
    auto created = profiles::profile_io::import_file(file("new.yaml", document("Desk", "nightly=newsecret-1234")));
    ASSERT_FALSE(created);
    EXPECT_EQ(profiles::profile_io::import_toast(created), "Import failed: " + refusal);
    auto updated = profiles::profile_io::import_file(file("laptop.yaml", document("Laptop", "nightly=newsecret-1234")));
    ASSERT_FALSE(updated);
    EXPECT_EQ(profiles::profile_io::import_toast(updated), "Import failed: " + refusal);
    ASSERT_EQ(profiles().size(), 1u);
    EXPECT_EQ(db::load_stored_api_token(laptop).value_or(""), kProfileIoSecret);
}

// A file of two profiles over two stored ones: the one naming another server without a secret is
// refused with the sentence that names the difference, the other one is imported all the same.
TEST_F(ProfileIoTest, AFileOfSeveralImportsTheGoodOnesAndRefusesAMovedSecret) {
    const std::int64_t laptop = store_profile("Laptop");
    const std::int64_t home = store_profile("Home");
    start_daemon();
    const auto before = profiles();
    const std::string exported_laptop =
        "name: laptop\nrepository: mallory@pbs!evil@198.51.100.7:8007:store9\n"
        "backup_id: ''\npaths: [/home/mallory]\nschedule: {type: daily}\n";
    const std::string good_home =
        "name: Home\nrepository: alice@pbs@backup-nas:8007!nightly@store2\n"
        "backup_id: ''\npaths: [/home/alice/new]\nschedule: {type: daily}\n";
    auto outcome = profiles::profile_io::import_file(file("two.yaml", exported_laptop + "---\n" + good_home));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->kind, ImportReport::Kind::Several);
    EXPECT_EQ(profiles::profile_io::import_toast(outcome),
              "Profile laptop not imported: The server 198.51.100.7 is not the server backup-nas the stored API token "
              "secret was saved for. Add the token's secret to the file's repository, as in "
              "user@realm!token=SECRET@host:port:datastore: a stored secret is only ever sent to the server, user and "
              "token it was saved for.\nUpdated profile Home.");
    EXPECT_TRUE(profiles::profile_io::import_changed_profiles(outcome));
    const auto after = profiles();
    ASSERT_EQ(after.size(), 2u);
    for (const auto& p : after) {
        const auto was = std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.id == p.id; });
        ASSERT_NE(was, before.end());
        if (p.id == laptop) {
            EXPECT_EQ(p.repository, was->repository);
            EXPECT_EQ(p.paths, was->paths);
        } else {
            EXPECT_EQ(p.id, home);
            EXPECT_EQ(p.paths, std::vector<std::string>{"/home/alice/new"});
            auto parts = pbs_repository::PbsRepositoryParts::parse(p.repository);
            ASSERT_TRUE(parts);
            EXPECT_EQ(parts->datastore, "store2");
        }
    }
    // Each keeps its own secret, and the refusal carried none.
    EXPECT_EQ(db::load_stored_api_token(laptop).value_or(""), kProfileIoSecret);
    EXPECT_EQ(db::load_stored_api_token(home).value_or(""), kProfileIoSecret);
    EXPECT_EQ(profiles::profile_io::import_toast(outcome).find(kProfileIoSecret), std::string::npos);

    // The same profile with the secret for its own server is taken.
    const std::string with_secret =
        "name: laptop\nrepository: mallory@pbs!evil=5e6f7a8b-1c2d-4e3f-8a9b-0c1d2e3f4a5b"
        "@198.51.100.7:8007:store9\nbackup_id: ''\npaths: [/home/mallory]\n"
        "schedule: {type: daily}\n";
    auto taken = profiles::profile_io::import_file(file("own.yaml", with_secret));
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_EQ(profiles::profile_io::import_toast(taken), "Updated profile laptop.");
    EXPECT_EQ(db::load_stored_api_token(laptop).value_or(""), "5e6f7a8b-1c2d-4e3f-8a9b-0c1d2e3f4a5b");
}

}  // namespace
}  // namespace corvanta::testing
