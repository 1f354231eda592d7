// A disk that fails the service while a profile is created, saved or deleted: the database's folder
// or the secret store's (the vault folder) full, read-only, or answering its writes with an
// input/output error. The call is refused with one sentence in the user's language that names what
// could not be written, and nothing is changed: once the disk takes writes again, the profile is
// as it was, and its backup sends its old secret to its old server. The faults are real (a small
// tmpfs of the test's own, a read-only mount of it) or injected into the service's writes (the
// write-fault library), never a stand-in of the code under test.
#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "i18n/i18n.hpp"
#include "tests/integration/backup_fixture.hpp"
#include "tests/integration/write_faults.hpp"
#include "tests/support/language.hpp"
#include "tests/support/small_disk.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

// The secret an update or a create brings in, which must never reach the client.
constexpr const char* kDiskRefusalNewSecret = "3d9a7b1c-5e2f-4a8b-9c0d-6e7f8a9b0c1d";

enum class DiskPlace { Database, SecretStore };
enum class DiskFault { Full, ReadOnly, InputOutput };
enum class DiskCall { Create, Update, Delete };

// Why the disk refused, as the refusal says it (the message ids).
const char* disk_reason_id(DiskFault fault) {
    switch (fault) {
        case DiskFault::Full: return "the disk has no space left";
        case DiskFault::ReadOnly: return "the folder or disk is read-only";
        case DiskFault::InputOutput: return "the disk reported an input/output error";
    }
    return "";
}

struct DiskRow {
    DiskFault fault;
    DiskCall call;
    // A delete on a full disk needs no room: it is made.
    bool refused = true;
    [[nodiscard]] std::string label() const {
        const char* faults[] = {"full", "read-only", "input-output"};
        const char* calls[] = {"create", "update", "delete"};
        return fmt::format("{}-{}", faults[static_cast<int>(fault)], calls[static_cast<int>(call)]);
    }
};

class DiskRefusalTest : public BackupMethodsTest {
protected:
    void SetUp() override {
        BackupMethodsTest::SetUp();
        fake().add_credential("alice@pbs!renamed", kDiskRefusalNewSecret);
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    // The refusal the service says in `language`, from the build's catalogues, for the database
    // file or the vault folder of the environment as it is.
    std::string refusal_in(i18n::UiLanguage language, DiskPlace place, DiskFault fault) {
        LanguageScope scope(sandbox(), language);
        const std::string reason = i18n::tr_fmt(disk_reason_id(fault));
        if (place == DiskPlace::Database) {
            return i18n::tr_fmt("Nothing was changed: the database file {file} could not be written ({reason}).",
                                {{"file", db::database_file().string()}, {"reason", reason}});
        }
        return i18n::tr_fmt("Nothing was changed: the secret store {folder} could not be written ({reason}).",
                            {{"folder", vault::folder_path().string()}, {"reason", reason}});
    }

    profile::NewProfile changed(std::int64_t id, const std::string& name) {
        auto stored = json::from_json<profile::BackupProfile>(
            client().call_string("GetProfile", g_variant_new("(x)", gint64{id})));
        EXPECT_TRUE(stored);
        profile::NewProfile n = stored ? stored->to_new_profile() : profile::NewProfile{};
        n.name = name;
        n.repository = pbs_repository::encode_repository(
            parts("alice", server(), std::string("renamed=") + kDiskRefusalNewSecret, "store1"));
        return n;
    }

    CallReply make_call(DiskCall call, std::int64_t id, const profile::NewProfile& input) {
        const std::string text = json::to_json(input);
        switch (call) {
            case DiskCall::Create: return client().call("CreateProfile", g_variant_new("(s)", text.c_str()));
            case DiskCall::Update:
                return client().call("UpdateProfile", g_variant_new("(xs)", gint64{id}, text.c_str()));
            case DiskCall::Delete: return client().call("DeleteProfile", g_variant_new("(x)", gint64{id}));
        }
        return {};
    }

    std::vector<std::string> listed_names() {
        auto listed = json::from_json<std::vector<profile::BackupProfile>>(client().call_string("ListProfiles"));
        EXPECT_TRUE(listed);
        std::vector<std::string> names;
        if (listed) {
            for (const auto& p : *listed) names.push_back(p.name);
        }
        return names;
    }

    // One row in one language, in folders of its own: a profile stored with its secret, the
    // service started, the fault made, the call, the fault gone, and a new start that finds
    // everything as it was. False when the fault cannot be made here (no right to mount).
    bool run_row(DiskPlace place, const DiskRow& row, i18n::UiLanguage language) {
        stop_daemon();
        const fs::path base = sandbox().root() / fmt::format("{}-{}-{}", place == DiskPlace::Database ? "db" : "store",
                                                             row.label(), i18n::language_code(language).value_or(""));
        const fs::path data = base / "data";
        const fs::path config = base / "config";
        std::optional<SmallDisk> disk;
        if (row.fault != DiskFault::InputOutput) {
            disk.emplace(base / "disk", std::size_t{4} << 20);
            if (!disk->ready()) return false;
            EXPECT_TRUE(disk->bind_view(place == DiskPlace::Database ? data : config, false)) << disk->why_not();
        }
        sandbox().env().set("XDG_DATA_HOME", data.string());
        sandbox().env().set("XDG_CONFIG_HOME", config.string());
        change_settings([&](app_settings::AppSettings& s) {
            s.appearance.language = language;
            // Nothing else of the service writes meanwhile.
            s.notifications.enabled = false;
        });
        const std::int64_t id = seed_profile("Laptop");
        const std::string refusal = refusal_in(language, place, row.fault);

        const fs::path arm = base / "arm";
        const std::string under =
            place == DiskPlace::Database ? paths::data_dir().string() : vault::folder_path().string();
        if (place == DiskPlace::Database && row.fault == DiskFault::ReadOnly) {
            // A folder the service finds read-only at its start: the database is read as it is.
            EXPECT_TRUE(disk->set_view_read_only(true)) << disk->why_not();
        }
        start_daemon(row.fault == DiskFault::InputOutput
                         ? write_fault_env(under, arm, {{"CORVANTA_WRITE_FAULT_ERRNO", "5"}})
                         : std::vector<process::EnvChange>{});
        const profile::NewProfile input = changed(id, row.call == DiskCall::Create ? "Desk" : "Renamed");
        switch (row.fault) {
            case DiskFault::Full: EXPECT_TRUE(disk->fill()); break;
            case DiskFault::ReadOnly:
                if (place == DiskPlace::SecretStore) {
                    EXPECT_TRUE(disk->set_view_read_only(true)) << disk->why_not();
                }
                break;
            case DiskFault::InputOutput: std::ofstream(arm).put('\n'); break;
        }

        const CallReply reply = make_call(row.call, id, input);

        switch (row.fault) {
            case DiskFault::Full: disk->free_up(); break;
            case DiskFault::ReadOnly: EXPECT_TRUE(disk->set_view_read_only(false)) << disk->why_not(); break;
            case DiskFault::InputOutput: fs::remove(arm); break;
        }
        if (row.refused) {
            EXPECT_FALSE(reply.ok());
            EXPECT_EQ(reply.error_message, refusal);
        } else {
            EXPECT_TRUE(reply.ok()) << reply.error_message;
        }
        stop_daemon();
        start_daemon();
        const bool kept = row.refused || row.call != DiskCall::Delete;
        EXPECT_EQ(listed_names(), kept ? std::vector<std::string>{"Laptop"} : std::vector<std::string>{});
        if (kept) {
            const auto env = backup_env(id);
            EXPECT_EQ(env.count("PBS_PASSWORD") ? env.at("PBS_PASSWORD") : "(no client ran)", kSecret);
            EXPECT_EQ(env.count("PBS_REPOSITORY") ? env.at("PBS_REPOSITORY") : "",
                      "alice@pbs!nightly@" + server() + ":store1");
        }
        EXPECT_EQ(daemon_log().find(kDiskRefusalNewSecret), std::string::npos);
        stop_daemon();
        return true;
    }

    void run_table(DiskPlace place, const std::vector<DiskRow>& rows) {
        for (const auto language : {i18n::UiLanguage::English, i18n::UiLanguage::German}) {
            for (const auto& row : rows) {
                SCOPED_TRACE(fmt::format("{} in {}", row.label(), i18n::language_code(language).value_or("")));
                if (!run_row(place, row, language)) GTEST_SKIP() << "no failing disk without the right to mount";
            }
        }
    }
};

// The sentences themselves, in English: what could not be written, and why.
TEST_F(DiskRefusalTest, TheSentenceNamesWhatCouldNotBeWrittenAndWhy) {
    EXPECT_EQ(refusal_in(i18n::UiLanguage::English, DiskPlace::Database, DiskFault::Full),
              "Nothing was changed: the database file " + db::database_file().string() +
                  " could not be written (the disk has no space left).");
    EXPECT_EQ(refusal_in(i18n::UiLanguage::English, DiskPlace::SecretStore, DiskFault::ReadOnly),
              "Nothing was changed: the secret store " + (paths::config_dir() / "vault").string() +
                  " could not be written (the folder or disk is read-only).");
    EXPECT_EQ(refusal_in(i18n::UiLanguage::English, DiskPlace::SecretStore, DiskFault::InputOutput),
              "Nothing was changed: the secret store " + (paths::config_dir() / "vault").string() +
                  " could not be written (the disk reported an input/output error).");
    for (const auto place : {DiskPlace::Database, DiskPlace::SecretStore}) {
        for (const auto fault : {DiskFault::Full, DiskFault::ReadOnly, DiskFault::InputOutput}) {
            EXPECT_NE(refusal_in(i18n::UiLanguage::German, place, fault),
                      refusal_in(i18n::UiLanguage::English, place, fault));
        }
    }
}

// The database's folder: every write of a create, a save and a delete goes there.
TEST_F(DiskRefusalTest, ADatabaseTheDiskRefusesChangesNothing) {
    std::vector<DiskRow> rows;
    for (const auto fault : {DiskFault::Full, DiskFault::ReadOnly, DiskFault::InputOutput}) {
        for (const auto call : {DiskCall::Create, DiskCall::Update, DiskCall::Delete}) rows.push_back({fault, call});
    }
    run_table(DiskPlace::Database, rows);
}

// The secret store's folder: a create and a save with a secret write it, a delete removes from it.
TEST_F(DiskRefusalTest, ASecretStoreTheDiskRefusesChangesNothing) {
    std::vector<DiskRow> rows;
    for (const auto fault : {DiskFault::Full, DiskFault::ReadOnly, DiskFault::InputOutput}) {
        for (const auto call : {DiskCall::Create, DiskCall::Update, DiskCall::Delete}) {
            // A removal takes no room: a full disk deletes the profile with its secret.
            rows.push_back({fault, call, !(fault == DiskFault::Full && call == DiskCall::Delete)});
        }
    }
    run_table(DiskPlace::SecretStore, rows);
}

}  // namespace
}  // namespace corvanta::testing
