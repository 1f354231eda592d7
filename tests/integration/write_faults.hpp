// The service with the write-fault library preloaded (tests/fakes/preload/write_fault.cpp): the
// environment that loads it and names the writes it counts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/base/process.hpp"

namespace corvanta::testing {

// Counted are the writes to files under `under` (path prefixes joined by ':') made while the file
// `arm` exists; `settings` adds what the library does at them (CORVANTA_WRITE_FAULT_AT, _LOG,
// _ERRNO). The library comes before the sanitizer's runtime, which is told to let it.
inline std::vector<process::EnvChange> write_fault_env(const std::string& under, const std::filesystem::path& arm,
                                                       std::vector<process::EnvChange> settings) {
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    std::vector<process::EnvChange> env = {{"LD_PRELOAD", CORVANTA_WRITE_FAULT_LIBRARY},
                                           {"ASAN_OPTIONS", asan},
                                           {"CORVANTA_WRITE_FAULT_UNDER", under},
                                           {"CORVANTA_WRITE_FAULT_ARM", arm.string()}};
    for (auto& setting : settings) env.push_back(std::move(setting));
    return env;
}

}  // namespace corvanta::testing
