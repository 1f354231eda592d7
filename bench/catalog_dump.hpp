// The generated catalog dump the catalog benchmarks browse, written as the client prints it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

// The fake client's server (server.json in `state`): datastore store1 with one snapshot of pc1,
// whose archive root.pxar has the dump file dump.txt (in `state`) as its catalog; the token
// alice@pbs!nightly has `secret`.
inline void write_catalog_server(const std::filesystem::path& state, std::string_view secret) {
    std::ofstream out(state / "server.json", std::ios::binary);
    out << fmt::format(R"({{"credentials":[{{"auth_id":"alice@pbs!nightly","secret":"{}"}}],
                  "datastores":{{"store1":{{"namespaces":[],"snapshots":[{{"backup-id":"pc1","backup-time":1714557600,
                  "archives":["root.pxar"],"catalog_file":"dump.txt"}}]}}}}}})",
                       secret);
}

}  // namespace corvanta::bench
