/*
 * Gives each client test the same small world: a sandbox, inside it a fake server with one
 * datastore and one login, and helpers that write profiles, key files and snapshots to match.
 * SetUp() has to run before add_snapshot(), because the fake lives in an optional that is empty
 * until then. The catalog cache is cleared at both ends, so no test sees entries of another.
 */
#include "tests/support/client_fixture.hpp"

#include <stdexcept>

#include "core/base/json_value.hpp"
#include "core/base/paths.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/secrets/vault.hpp"
#include "tests/support/processes.hpp"

namespace corvanta::testing {

// The sandbox comes first: the fake puts its state folder and its environment variables into it.
void ClientTest::SetUp() {
    SandboxTest::SetUp();
    restore::clear_all_catalog_cache();
    fake_.emplace(sandbox());
    fake_->add_datastore("store1", {"team", "team/a"});
    fake_->add_credential("alice@pbs!nightly", kSecret);
}

// Takes things down in reverse, the fake before the sandbox it was built in.
void ClientTest::TearDown() {
    EXPECT_TRUE(child_processes().empty()) << "a child process was left behind";
    restore::clear_all_catalog_cache();
    fake_.reset();
    SandboxTest::TearDown();
}

profile::BackupProfile ClientTest::make_profile() {
    profile::BackupProfile p;
    p.id = 9;
    p.backup_id = "pc1";
    // The third part joins token name and secret, "nightly=" and kSecret, the pair SetUp()
    // registers as alice@pbs!nightly.
    p.repository = pbs_repository::encode_repository({"alice", "backup-nas", "nightly=" + kSecret, "store1"});
    return p;
}

void ClientTest::store_key(std::int64_t id, const std::string& fingerprint) {
    if (!vault::vault_store(vault::SecretKind::EncryptionPassword, id, "pw").has_value()) {
        throw std::runtime_error("could not store a key password");
    }
    json::Value key = json::Value(json::Value::Object{});
    key.set("kdf", json::Value());
    key.set("fingerprint", json::Value(fingerprint));
    Sandbox::write_file(paths::data_dir() / "encryption-keys" / (std::to_string(id) + ".json"), json::to_json(key));
}

std::string ClientTest::keyfile_arg(std::int64_t id) {
    return "--keyfile=" + (paths::data_dir() / "encryption-keys" / (std::to_string(id) + ".json")).string();
}

void ClientTest::add_snapshot(std::int64_t time, const std::string& archives_json, const std::string& extra) {
    auto base = json::parse_value(extra);
    auto archives = json::parse_value(archives_json);
    if (!base || !archives) throw std::runtime_error("bad JSON in test");
    json::Value snap = std::move(*base);
    // Set after `extra` is taken over, so these three members win over the same names in it.
    snap.set("backup-id", json::Value("pc1"));
    snap.set("backup-time", json::Value::from_int(time));
    snap.set("archives", std::move(*archives));
    fake().add_snapshot("store1", json::to_json(snap));
}

}  // namespace corvanta::testing
