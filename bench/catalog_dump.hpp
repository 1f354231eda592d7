// The generated catalog dump the catalog benchmarks browse, written as the client prints it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"

namespace corvanta::bench {

// Children of the one large folder, "big".
inline constexpr std::size_t kBigFolderChildren = 10'000;

// Numbers 0 .. count-1 in byte order of their decimal digits ("0", "1", "10", "11", ..., "2"),
// the order a folder's entries named by them are listed in.
inline std::vector<std::size_t> in_name_order(std::size_t count) {
    std::vector<std::size_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = i;
    std::sort(out.begin(), out.end(),
              [](std::size_t a, std::size_t b) { return std::to_string(a) < std::to_string(b); });
    return out;
}

// A dump of `lines` lines, in the order the client lists a catalog: the archive's own entry, then
// each folder's entries in byte order of their names, a folder followed by what it holds; files
// with size and modification time after the quoted path. One folder, "big", holds 10,000 files;
// the rest spread over home/user{N}/project{M} folders of 98 files each (in src, which has no line
// of its own), and each user has a file "project1.tar", which comes after everything below
// "project1" in this order but before it in byte order of the whole paths. Returns the lines
// written.
inline std::size_t write_dump(const std::filesystem::path& file, std::size_t lines) {
    std::ofstream out(file, std::ios::binary);
    std::string buf;
    std::size_t written = 0;
    auto line = [&](std::string_view text) {
        buf.append(text);
        buf.push_back('\n');
        ++written;
        if (buf.size() > (1U << 20)) {
            out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            buf.clear();
        }
    };
    line("d \"./root.pxar.didx\"");
    line("d \"./root.pxar.didx/big\"");
    for (std::size_t i = 0; i < kBigFolderChildren && written < lines; ++i) {
        line(fmt::format("f \"./root.pxar.didx/big/Report {:05} final.pdf\" {} 2024-04-30T08:00:00Z", i, 1000 + i));
    }
    line("d \"./root.pxar.didx/home\"");
    constexpr std::size_t kPerUser = 1 + 100 * 99 + 1;
    const std::size_t users = written < lines ? (lines - written + kPerUser - 1) / kPerUser : 0;
    const auto projects = in_name_order(100);
    const auto files = in_name_order(98);
    for (std::size_t user : in_name_order(users)) {
        if (written >= lines) break;
        line(fmt::format("d \"./root.pxar.didx/home/user{}\"", user));
        for (std::size_t project : projects) {
            if (written >= lines) break;
            line(fmt::format("d \"./root.pxar.didx/home/user{}/project{}\"", user, project));
            for (std::size_t f : files) {
                if (written >= lines) break;
                line(fmt::format("f \"./root.pxar.didx/home/user{}/project{}/src/module_{}.cpp\" {} 2024-04-30T08:00:00Z",
                                 user, project, f, 4096 + f));
            }
            if (project == 1 && written < lines) {
                line(fmt::format("f \"./root.pxar.didx/home/user{}/project1.tar\" 1048576 2024-04-30T08:00:00Z", user));
            }
        }
    }
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    return written;
}

// The fake client's server (server.json in `state`): datastore store1 with `snapshots` snapshots
// of pc1, one hour apart, the newest at 2024-05-01T10:00:00Z, whose archive root.pxar has the dump
// file dump.txt (in `state`) as its catalog; the token alice@pbs!nightly has `secret`.
inline void write_catalog_server(const std::filesystem::path& state, std::string_view secret,
                                 std::size_t snapshots = 1) {
    std::string list;
    for (std::size_t i = 0; i < snapshots; ++i) {
        if (i > 0) list.push_back(',');
        list += fmt::format(R"({{"backup-id":"pc1","backup-time":{},"size":{},"archives":["root.pxar"],)"
                            R"("catalog_file":"dump.txt"}})",
                            1714557600 - static_cast<std::int64_t>(i) * 3600, 1048576 + i * 4096);
    }
    std::ofstream out(state / "server.json", std::ios::binary);
    out << fmt::format(R"({{"credentials":[{{"auth_id":"alice@pbs!nightly","secret":"{}"}}],
                  "datastores":{{"store1":{{"namespaces":[],"snapshots":[{}]}}}}}})",
                       secret, list);
}

// Stores the profile "Bench" backing up /home/alice as pc1 into store1 of backup-nas with the token
// alice@pbs!nightly and `secret`, in the current user's database: its id, or none after a message
// on the standard error.
inline std::optional<std::int64_t> insert_catalog_profile(std::string_view secret) {
    auto db = db::Database::open();
    if (!db) {
        std::fprintf(stderr, "database: %s\n", db.error().display().c_str());
        return std::nullopt;
    }
    profile::NewProfile n;
    n.name = "Bench";
    n.enabled = true;
    n.repository =
        pbs_repository::encode_repository({"alice", "backup-nas", "nightly=" + std::string(secret), "store1"});
    n.backup_id = "pc1";
    n.paths = {"/home/alice"};
    auto stored = db->insert_profile(n);
    if (!stored) {
        std::fprintf(stderr, "profile: %s\n", stored.error().display().c_str());
        return std::nullopt;
    }
    return stored->id;
}

}  // namespace corvanta::bench
