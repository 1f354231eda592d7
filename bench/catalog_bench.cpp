// Measures catalog browsing on a large snapshot: a generated dump of 1,000,000 lines (by default)
// served by the fake backup client, browsed the way the desktop program does.
//
//   catalog_bench [LINES] [FAKE_CLIENT]
//
// Prints: the time of the first listing (client run, dump read, catalog built), the peak resident
// memory of this process (after the first listing), the catalog's own size, the time of the whole
// first listing again (refreshed, replacing the cached catalog), and the time of cached listings of
// a folder with 10,000 children (as entries; as entries written to JSON, as the service once
// answered; and as the JSON text it answers with now, written straight from the catalog) and of the
// top folder. Not a test: it asserts nothing about speed.
//
// Everything happens below a throw-away home (bench/support); the fake client only reads files
// there and answers on its standard output.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/catalog_dump.hpp"
#include "bench/support/throwaway_home.hpp"
#include "bench/support/timing.hpp"
#include "core/base/json/json.hpp"
#include "core/base/paths.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "core/client/restore/restore.hpp"
#include "core/model/pbs_repository.hpp"

using namespace corvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using corvanta::bench::ms_since;

constexpr const char* kSecret = "5f2b7c1e-8a9d-4e3f-b6c2-1d0e9f8a7b6c";
constexpr const char* kSnapshot = "host/pc1/2024-05-01T10:00:00Z";

long peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const fs::path fake = argc > 2 ? fs::path(argv[2]) : bench::source_tree_fake_client();

    const auto sandbox = bench::ThrowawayHome::create("catalog-bench");
    if (!sandbox) return 1;
    sandbox->use_fake_client(fake);

    const std::size_t written = bench::write_dump(sandbox->state() / "dump.txt", lines);
    bench::write_catalog_server(sandbox->state(), kSecret);

    profile::BackupProfile profile;
    profile.id = 1;
    profile.backup_id = "pc1";
    profile.repository = pbs_repository::encode_repository({"alice", "backup-nas", std::string("nightly=") + kSecret, "store1"});

    const long rss_before = peak_rss_kib();
    const auto first_start = Clock::now();
    auto top = restore::PbsRestore::list_catalog(profile, {1, kSnapshot, "root.pxar", "", std::nullopt, false});
    const double first_ms = ms_since(first_start);
    if (!top) {
        std::fprintf(stderr, "listing failed: %s\n", top.error().display().c_str());
        return 1;
    }
    const long rss_after = peak_rss_kib();
    std::size_t catalog_lines = 0;
    double catalog_mb = 0;
    if (const auto catalog =
            restore::catalog_cache::lookup(restore::catalog_cache_key(1, kSnapshot, "root.pxar", std::nullopt))) {
        // Only the cache holds it afterwards, so that a refreshed listing frees it as in the service.
        catalog_lines = catalog->size();
        catalog_mb = static_cast<double>(catalog->memory_bytes()) / 1e6;
    }

    // The whole first listing again, replacing the cached catalog, as "Reload file list" does.
    std::vector<double> again_ms;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        auto again = restore::PbsRestore::list_catalog(profile, {1, kSnapshot, "root.pxar", "", std::nullopt, true});
        again_ms.push_back(ms_since(start));
        if (!again) {
            std::fprintf(stderr, "refreshed listing failed: %s\n", again.error().display().c_str());
            return 1;
        }
    }
    std::sort(again_ms.begin(), again_ms.end());

    std::vector<double> big_ms;
    std::size_t big_children = 0;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        auto big = restore::PbsRestore::list_catalog(profile, {1, kSnapshot, "root.pxar", "big", std::nullopt, false});
        big_ms.push_back(ms_since(start));
        if (big) big_children = big->entries.size();
    }
    // The same folder's entries written as JSON by the general writer, the way the service answered
    // before it wrote the text straight from the catalog.
    std::vector<double> entries_json_ms;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        auto big = restore::PbsRestore::list_catalog(profile, {1, kSnapshot, "root.pxar", "big", std::nullopt, false});
        if (big) (void)json::to_json(*big);
        entries_json_ms.push_back(ms_since(start));
    }
    // The same folder as the service answers it: its JSON text written straight from the catalog.
    std::vector<double> answer_ms;
    std::size_t answer_bytes = 0;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        auto big =
            restore::PbsRestore::list_catalog_json(profile, {1, kSnapshot, "root.pxar", "big", std::nullopt, false});
        answer_ms.push_back(ms_since(start));
        if (big) answer_bytes = big->json.size();
    }
    std::vector<double> top_ms;
    std::size_t home_children = 0;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        auto home = restore::PbsRestore::list_catalog(profile, {1, kSnapshot, "root.pxar", "home", std::nullopt, false});
        top_ms.push_back(ms_since(start));
        if (home) home_children = home->entries.size();
    }
    std::sort(big_ms.begin(), big_ms.end());
    std::sort(top_ms.begin(), top_ms.end());
    std::sort(answer_ms.begin(), answer_ms.end());
    std::sort(entries_json_ms.begin(), entries_json_ms.end());

    std::printf("dump lines:                          %zu (%.1f MB)\n", written,
                static_cast<double>(fs::file_size(sandbox->state() / "dump.txt")) / 1e6);
    std::printf("catalog lines:                       %zu\n", catalog_lines);
    std::printf("catalog memory:                      %.1f MB\n", catalog_mb);
    std::printf("first listing (dump, parse, index):  %.0f ms\n", first_ms);
    std::printf("refreshed listing, 3 times:          median %.0f ms, max %.0f ms\n", again_ms[1], again_ms[2]);
    std::printf("peak resident memory:                %.1f MB (%.1f MB before the listing)\n",
                static_cast<double>(rss_after) / 1024.0, static_cast<double>(rss_before) / 1024.0);
    std::printf("cached listing, %zu children:     median %.3f ms, max %.3f ms\n", big_children, big_ms[big_ms.size() / 2],
                big_ms.back());
    std::printf("the same written as JSON from entries: median %.3f ms, max %.3f ms\n",
                entries_json_ms[entries_json_ms.size() / 2], entries_json_ms.back());
    std::printf("the same as the service's answer text: median %.3f ms, max %.3f ms (%.2f MiB)\n",
                answer_ms[answer_ms.size() / 2], answer_ms.back(), static_cast<double>(answer_bytes) / 1048576.0);
    std::printf("cached listing of home, %zu children:  median %.3f ms, max %.3f ms\n", home_children,
                top_ms[top_ms.size() / 2], top_ms.back());
    restore::clear_all_catalog_cache();
    return 0;
}
