// A fixture for tests of the profile commands run through the fake backup client: a sandbox, the
// fake with one datastore ("store1", namespaces "team" and "team/a") and one login, and a profile
// that logs in with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/profile.hpp"
#include "tests/support/fake_pbs.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::testing {

class ClientTest : public SandboxTest {
protected:
    inline static const std::string kSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";
    // The repository as the client is given it.
    inline static const std::string kRepository = "alice@pbs!nightly@backup-nas:8007:store1";
    inline static const std::string kRepositoryArg = "--repository=" + kRepository;

    void SetUp() override;
    void TearDown() override;

    FakePbs& fake() { return *fake_; }
    const FakePbs& fake() const { return *fake_; }

    // Profile 9, backup id "pc1", logging in as alice@pbs!nightly on store1.
    [[nodiscard]] static profile::BackupProfile make_profile();

    // Stores a key password in the vault and writes the key file "encryption-keys/{id}.json" as the
    // fake client reads it: a key without password protection of its own, with `fingerprint`.
    static void store_key(std::int64_t id, const std::string& fingerprint = "aa:bb");
    // "--keyfile=" and the path of a key stored with store_key().
    [[nodiscard]] static std::string keyfile_arg(std::int64_t id);

    // Adds a snapshot of backup id "pc1" in the root namespace at `time` (seconds) holding
    // `archives_json` (a JSON array text); `extra` members (a JSON object text) are merged in.
    void add_snapshot(std::int64_t time, const std::string& archives_json, const std::string& extra = "{}");

private:
    std::optional<FakePbs> fake_;
};

}  // namespace corvanta::testing
