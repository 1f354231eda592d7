// Measures the profile file jobs as the desktop program runs them on a worker: the export of one
// profile (database read, YAML text, atomic file replacement) and the import of one file (read,
// parse, ListProfiles, conversion, UpdateProfile or CreateProfile through the running service).
// Run by bench/profile-io-bench.sh, which provides the throw-away home, the bus and the service.
// Not a test: it asserts nothing. Usage: profile_io_bench [ROUNDS=50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/base/files.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"
#include "gui/profiles/profile_io_model.hpp"

using namespace corvanta;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string kSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";

// Runs `one` `rounds` times; prints the median and the slowest round, false at the first failure.
bool measure(const char* label, int rounds, const std::function<bool(int)>& one) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!one(i)) return false;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s median %7.2f ms  slowest %7.2f ms  (%d rounds)\n", label, ms[ms.size() / 2], ms.back(), rounds);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const char* home = std::getenv("HOME");
    if (home == nullptr) return 1;
    const fs::path folder = fs::path(home) / "profile-files";
    fs::create_directories(folder);

    auto db = db::Database::open();
    if (!db) {
        std::fprintf(stderr, "database: %s\n", db.error().display().c_str());
        return 1;
    }
    profile::NewProfile n;
    n.name = "YAML bench";
    n.enabled = true;
    n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "nightly=" + kSecret, "store1"});
    n.backup_id = "bench";
    n.paths = {"/home/alice/Documents", "/home/alice/Pictures"};
    n.excludes = {"*.tmp", "**/node_modules", ".cache"};
    n.schedule.time = "21:00";
    n.pre_backup.steps = {{"dump", "pg_dump -f /tmp/db.sql", std::nullopt}};
    n.retention = {true, 7u, 14u, 8u, 12u, std::nullopt, true};
    auto stored = db->insert_profile(n);
    if (!stored) {
        std::fprintf(stderr, "profile: %s\n", stored.error().display().c_str());
        return 1;
    }
    const fs::path exported = folder / "bench.yaml";
    // What the import spends in the service before its own work: a connection and ListProfiles.
    measure("connect and ListProfiles alone", rounds, [](int) {
        auto proxy = dbus_client::connect();
        return proxy && dbus_client::list_profiles(*proxy).has_value();
    });
    measure("connect and UpdateProfile alone", rounds, [&](int) {
        auto proxy = dbus_client::connect();
        return proxy && dbus_client::update_profile(*proxy, stored->id, n).has_value();
    });
    measure("connect and CreateProfile alone", rounds, [&](int i) {
        auto proxy = dbus_client::connect();
        profile::NewProfile copy = n;
        copy.name = "Created " + std::to_string(i);
        return proxy && dbus_client::create_profile(*proxy, copy).has_value();
    });
    const bool ok = measure("export (one profile)", rounds,
                            [&](int) {
                                auto r = profiles::profile_io::export_job(exported, stored->id);
                                if (!r) std::fprintf(stderr, "export: %s\n", r.error().display().c_str());
                                return r.has_value();
                            }) &&
                    measure("import over the same name", rounds,
                            [&](int) {
                                auto r = profiles::profile_io::import_file(exported);
                                if (!r) std::fprintf(stderr, "import: %s\n", r.error().display().c_str());
                                return r && r->kind == profiles::profile_io::ImportReport::Kind::Done && r->updated;
                            }) &&
                    measure("import as a new profile", rounds, [&](int i) {
                        const fs::path file = folder / ("new-" + std::to_string(i) + ".yaml");
                        std::string text =
                            "name: New " + std::to_string(i) + "\nrepository: alice@pbs@backup-nas!nightly=" + kSecret +
                            "@store1\nbackup_id: bench\npaths: [/home/alice]\nschedule: {type: daily, time: '21:00'}\n";
                        if (!files::write_atomic(file, text)) return false;
                        auto r = profiles::profile_io::import_file(file);
                        if (!r) std::fprintf(stderr, "import: %s\n", r.error().display().c_str());
                        return r && r->kind == profiles::profile_io::ImportReport::Kind::Done && !r->updated;
                    });
    return ok ? 0 : 1;
}
