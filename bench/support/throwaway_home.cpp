/*
 * Isolates a benchmark by making a unique folder tree, redirecting the process environment into it
 * and deleting the tree on destruction. root_ doubles as the ownership mark: empty means there is
 * nothing to delete.
 */
#include "bench/support/throwaway_home.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace corvanta::bench {

namespace fs = std::filesystem;

std::optional<ThrowawayHome> ThrowawayHome::create(std::string_view name) {
    std::string templ = "/tmp/corvanta-" + std::string(name) + "-XXXXXX";
    // mkdtemp() replaces the X's inside templ itself, so templ holds the real path from here on.
    if (::mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    ThrowawayHome home{fs::path(templ)};
    for (const char* d : {"home", "config", "data"}) fs::create_directories(home.root_ / d);
    ::setenv("HOME", (home.root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.root_ / "data").c_str(), 1);
    return home;
}

// A moved-from path has an unspecified value; clearing it keeps the source's destructor from
// deleting the folder the new object now owns.
ThrowawayHome::ThrowawayHome(ThrowawayHome&& other) noexcept : root_(std::move(other.root_)) { other.root_.clear(); }

ThrowawayHome::~ThrowawayHome() {
    if (root_.empty()) return;
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem_error out of the
    // destructor.
    fs::remove_all(root_, ec);
}

void ThrowawayHome::use_fake_client(const fs::path& client) const {
    fs::create_directories(state());
    ::setenv("CORVANTA_PBS_CLIENT", client.c_str(), 1);
    ::setenv("CORVANTA_FAKE_PBS_STATE", state().c_str(), 1);
}

fs::path source_tree_fake_client() {
    return fs::path(CORVANTA_SOURCE_DIR) / "tests" / "fakes" / "pbs" / "proxmox-backup-client";
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

}  // namespace corvanta::bench
