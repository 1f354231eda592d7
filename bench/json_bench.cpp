// Measures the JSON reader on arrays of profile records: about 20 MB of JSON text, read several
// times; prints the throughput in MB/s. Not a test: it asserts nothing about speed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/model/profile.hpp"

using namespace corvanta;

namespace {

profile::BackupProfile make_profile(int i) {
    profile::BackupProfile p;
    p.id = i;
    p.name = "Profile " + std::to_string(i) + " – Dokumente & Fotos";
    p.enabled = i % 3 != 0;
    p.repository = "alice@pbs!nightly@backup-nas.example.org:8007:store" + std::to_string(i % 7);
    p.api_token_configured = i % 2 == 0;
    if (i % 4 == 0) p.namespace_ = "team/desktop/" + std::to_string(i);
    p.backup_id = "workstation-" + std::to_string(i % 13);
    p.paths = {"/home/alice/Documents", "/home/alice/Pictures/Urlaub 2024", "/home/alice/.config",
               "/srv/data/projects/" + std::to_string(i)};
    p.excludes = {"*.tmp", "**/node_modules", "/home/alice/.cache", "*.iso"};
    p.schedule.type = i % 2 ? profile::ScheduleType::Weekly : profile::ScheduleType::Custom;
    p.schedule.time = "21:30";
    p.schedule.weekday = static_cast<std::uint8_t>(1 + i % 7);
    if (i % 2 == 0) p.schedule.cron_expr = "0 */4 * * *";
    p.conditions.require_network = {"Home Wi-Fi", "Office LAN"};
    p.conditions.bandwidth_limit_kib_s = 4096;
    if (i % 5 == 0) p.encryption_key_id = i / 5;
    p.server_fingerprint = "64:d3:ff:3a:50:38:53:5a:9c:80:c1:f5:2b:96:3c:3f:1b:2e:7c:1e:9a:c8:0f:2d:50:5f:e6:0a:e7:30:aa:bb";
    p.pre_backup.enabled = true;
    p.pre_backup.steps = {{"dump database", "pg_dump -Fc mydb > \"$CORVANTA_STAGING_DIR/db.dump\"", "/tmp"},
                          {"list packages", "dpkg --get-selections > packages.txt", std::nullopt}};
    p.post_backup.steps = {{"notify", "notify-send \"Backup done\"", std::nullopt}};
    p.retention = {true, 3, 7, 4, 6, 1, true};
    p.verification.enabled = true;
    p.created_at = time::Timestamp{1714557600 + i, 0};
    p.updated_at = time::Timestamp{1714557600 + i * 60, 123000000};
    return p;
}

}  // namespace

int main() {
    constexpr std::size_t kTargetBytes = 20u * 1000u * 1000u;
    constexpr int kPerArray = 50;
    std::vector<std::string> arrays;
    std::size_t total = 0;
    int next_id = 1;
    while (total < kTargetBytes) {
        std::vector<profile::BackupProfile> batch;
        for (int k = 0; k < kPerArray; ++k) batch.push_back(make_profile(next_id++));
        arrays.push_back(json::to_json(batch));
        total += arrays.back().size();
    }

    std::vector<double> read_rates;
    std::size_t records = 0;
    for (int round = 0; round < 7; ++round) {
        records = 0;
        auto start = std::chrono::steady_clock::now();
        for (const auto& text : arrays) {
            auto r = json::from_json<std::vector<profile::BackupProfile>>(text);
            if (!r) {
                std::fprintf(stderr, "read failed: %s\n", r.error().text().c_str());
                return 1;
            }
            records += r->size();
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        read_rates.push_back(static_cast<double>(total) / 1e6 / secs);
    }

    std::vector<double> write_rates;
    for (int round = 0; round < 3; ++round) {
        auto parsed = json::from_json<std::vector<profile::BackupProfile>>(arrays.front());
        auto start = std::chrono::steady_clock::now();
        std::size_t written = 0;
        for (std::size_t k = 0; k < arrays.size(); ++k) written += json::to_json(*parsed).size();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        write_rates.push_back(static_cast<double>(written) / 1e6 / secs);
    }

    std::sort(read_rates.begin(), read_rates.end());
    std::sort(write_rates.begin(), write_rates.end());
    std::printf("input: %.1f MB in %zu arrays, %zu profile records (%.0f bytes each)\n", static_cast<double>(total) / 1e6,
                arrays.size(), records, static_cast<double>(total) / static_cast<double>(records));
    std::printf("read:  median %.0f MB/s, best %.0f MB/s\n", read_rates[read_rates.size() / 2], read_rates.back());
    std::printf("write: median %.0f MB/s, best %.0f MB/s\n", write_rates[write_rates.size() / 2], write_rates.back());
    return 0;
}
