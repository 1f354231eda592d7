// Rows an earlier version stored with the API-token secret in the row's token field, in each form
// it kept a pasted token in: one start moves each secret into the vault under the token its form
// names, after which each profile's client gets its own secret under its own token, no reply holds
// it, and no file of the data folder (nor of the configuration folder, the vault's enciphered
// entries aside) holds a byte of it: not the database file, its log or its free pages.
#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/json/codec.hpp"
#include "core/base/paths.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/model/profile.hpp"
#include "core/store/db/db.hpp"
#include "tests/integration/backup_fixture.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

class EarlierRowsTest : public BackupMethodsTest {
protected:
    std::string server() const { return "127.0.0.1:" + std::to_string(server_->port()); }

    // Writes the row's user and token fields as the earlier version left them, over a profile
    // stored without a secret.
    std::int64_t earlier_row(const std::string& name, const std::string& user, const std::string& token) {
        const std::int64_t id = seed_profile(name, {}, {}, "pc1", [&](profile::NewProfile& n) {
            n.repository = pbs_repository::encode_repository(parts("alice@pbs", server(), "placeholder", "store1"));
        });
        auto db = db::Database::open();
        EXPECT_TRUE(db);
        if (!db) return id;
        auto stmt = db->connection().prepare("UPDATE profiles SET repository = ?1 WHERE id = ?2");
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind(1, pbs_repository::encode_repository(parts(user, server(), token, "store1"))));
        EXPECT_TRUE(stmt->bind(2, id));
        EXPECT_TRUE(stmt->execute());
        return id;
    }
};

// Every file below `folder`, as bytes, with its path; the vault's enciphered entries left out when
// asked.
std::vector<std::pair<fs::path, std::string>> files_below(const fs::path& folder, bool without_vault_entries) {
    std::vector<std::pair<fs::path, std::string>> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        if (without_vault_entries && entry.path().parent_path().filename() == "vault" &&
            entry.path().extension() == ".enc") {
            continue;
        }
        out.emplace_back(entry.path(), read_file(entry.path()));
    }
    return out;
}

TEST_F(EarlierRowsTest, EachSecretAnEarlierVersionKeptInARowIsMovedAndNoByteOfItStays) {
    struct Row {
        const char* form;
        std::string user;
        std::string token_name;
        std::string secret;
        std::string field;  // the token field as the earlier version kept it
    };
    const auto secret = [](char c) { return fmt::format("{0}{0}{0}{0}{0}{0}{0}{0}-1d2f-4a7e-9b8c-{0}d4f3e2a1b0c", c); };
    std::vector<Row> rows = {
        {"the API header's form", "alice@pbs", "t1", secret('a'), ""},
        {"the auth id and the secret after \"@\"", "alice", "t2", secret('b'), ""},
        {"the name and the secret after \":\"", "alice@pbs", "t3", secret('c'), ""},
        {"the header with its =", "alice@pbs", "t4", secret('d'), ""},
        {"name=secret", "alice@pbs", "t5", secret('e'), ""},
        {"the user naming its token, the secret alone", "alice@pbs!t6", "t6", secret('f'), ""},
    };
    rows[0].field = "alice@pbs!t1:" + rows[0].secret;
    rows[1].field = "alice@pbs!t2@" + rows[1].secret;
    rows[2].field = "t3:" + rows[2].secret;
    rows[3].field = "PBSAPIToken=alice@pbs!t4:" + rows[3].secret;
    rows[4].field = "t5=" + rows[4].secret;
    rows[5].field = rows[5].secret;
    // A row the reading of a save refuses (a token of another user): kept as it was, and its
    // secret shown in no reply.
    const std::string kept_secret = secret('9');
    const std::string kept_field = "alice@pbs!t7:" + kept_secret;

    std::vector<std::int64_t> ids;
    for (const auto& row : rows) {
        fake().add_credential("alice@pbs!" + row.token_name, row.secret);
        ids.push_back(earlier_row(row.form, row.user, row.field));
    }
    const std::int64_t kept = earlier_row("kept", "bob@pbs", kept_field);

    start_daemon();

    // Afterwards: no file of either folder holds any part of a moved secret.
    const auto search = [&](const char* when) {
        SCOPED_TRACE(when);
        auto files = files_below(paths::data_dir(), false);
        for (auto& more : files_below(paths::config_dir(), true)) files.push_back(std::move(more));
        for (const auto& row : rows) {
            SCOPED_TRACE(row.form);
            for (const std::string& piece : {row.secret, row.secret.substr(0, 8), row.secret.substr(24)}) {
                for (const auto& [path, bytes] : files) {
                    EXPECT_EQ(bytes.find(piece), std::string::npos) << path;
                }
            }
        }
    };
    search("after the start");

    const std::string listed = client().call_string("ListProfiles");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].form);
        const std::string got = client().call_string("GetProfile", g_variant_new("(x)", ids[i]));
        auto profile = json::from_json<profile::BackupProfile>(got);
        ASSERT_TRUE(profile);
        EXPECT_TRUE(profile->api_token_configured);
        EXPECT_EQ(profile->repository,
                  pbs_repository::encode_repository(parts("alice@pbs", server(), rows[i].token_name, "store1")));
        const auto env = backup_env(ids[i]);
        EXPECT_EQ(env.at("PBS_PASSWORD"), rows[i].secret);
        EXPECT_EQ(env.at("PBS_REPOSITORY"), "alice@pbs!" + rows[i].token_name + "@" + server() + ":store1");
        for (const std::string& reply : {listed, got}) {
            EXPECT_EQ(reply.find(rows[i].secret), std::string::npos) << reply;
        }
    }
    search("after the backups");

    // The row the reading refuses is there as it was, its secret in no reply and not in the log.
    {
        auto db = db::Database::open();
        ASSERT_TRUE(db);
        auto row = db->get_profile_row(kept);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->repository, pbs_repository::encode_repository(parts("bob@pbs", server(), kept_field, "store1")));
    }
    EXPECT_EQ(listed.find(kept_secret), std::string::npos) << listed;
    EXPECT_EQ(client().call_string("GetProfile", g_variant_new("(x)", kept)).find(kept_secret), std::string::npos);
    const std::string log = daemon_log();
    EXPECT_NE(log.find("cannot be read as a login"), std::string::npos) << log;
    EXPECT_EQ(log.find(kept_secret), std::string::npos);
    for (const auto& row : rows) EXPECT_EQ(log.find(row.secret), std::string::npos) << row.form;
}

}  // namespace
}  // namespace corvanta::testing
