// The generated catalog dump the catalog benchmarks browse, written as the client prints it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/model/pbs_repository.hpp"
#include "core/store/db/db.hpp"

namespace corvanta::bench {

// Children of the one large folder, "big".
inline constexpr std::size_t kBigFolderChildren = 10'000;

// A dump of `lines` lines: the archive's own entry, then folders and files in tree order, files
// with size and modification time after the quoted path. One folder, "big", holds 10,000 files;
// the rest spread over home/user{N}/project{M} folders of 100 files each. Returns the lines written.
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
    for (std::size_t user = 0; written < lines; ++user) {
        line(fmt::format("d \"./root.pxar.didx/home/user{}\"", user));
        for (std::size_t project = 0; project < 100 && written < lines; ++project) {
            line(fmt::format("d \"./root.pxar.didx/home/user{}/project{}\"", user, project));
            for (std::size_t f = 0; f < 98 && written < lines; ++f) {
                line(fmt::format("f \"./root.pxar.didx/home/user{}/project{}/src/module_{}.cpp\" {} 2024-04-30T08:00:00Z",
                                 user, project, f, 4096 + f));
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
