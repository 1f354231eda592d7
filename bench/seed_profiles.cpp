// Fills the database of the current user (XDG_DATA_HOME etc.) with N profiles, for the start-up
// benchmark. Usage: seed_profiles N
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/store/db/db.hpp"
#include "core/model/pbs_repository.hpp"

int main(int argc, char** argv) {
    using namespace corvanta;
    const int count = argc > 1 ? std::atoi(argv[1]) : 50;
    auto db = db::Database::open();
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().display().c_str());
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        profile::NewProfile n;
        n.name = "Profile " + std::to_string(i);
        n.enabled = true;
        n.repository = pbs_repository::encode_repository({"alice@pbs", "backup-nas", "", "store1"});
        n.backup_id = "host-" + std::to_string(i);
        n.paths = {"/home/alice/Documents", "/home/alice/Pictures"};
        n.excludes = {"*.tmp"};
        n.schedule.type = profile::ScheduleType::Daily;
        n.schedule.time = "21:00";
        auto r = db->insert_profile(n);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().display().c_str());
            return 1;
        }
        // A finished run each, so the start-up reads real rows.
        if (auto run = db->insert_run(r->id, profile::RunStatus::Running)) {
            (void)db->finish_run(run->id, profile::RunStatus::Success, std::nullopt, 1000, std::string("host/x/2024"));
        }
    }
    return 0;
}
