// Semantic versions (SemVer 2.0.0): parsing and ordering, for comparing a release with the program.
// Part of the `updates` module (core/jobs/updates/).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvanta::updates {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers; empty: none
    std::vector<std::string> build;  // dot-separated build-metadata identifiers; empty: none
};

// Parses exactly "MAJOR.MINOR.PATCH[-PRE][+BUILD]": numbers without leading zeros, identifiers of
// ASCII letters, digits and "-", none empty, numeric pre-release identifiers without leading zeros.
// No surrounding white space, no "v". The error describes the first fault.
[[nodiscard]] tl::expected<SemVer, std::string> parse_semver(std::string_view text);

// SemVer precedence (major, minor, patch, then pre-release: a version with one orders before the
// same version without; identifiers compare numerically when both are numbers, numbers before
// words, words by ASCII, a longer list after its prefix). Only when all of that is equal does
// build metadata decide: none before some, then identifier by identifier as for pre-releases.
[[nodiscard]] std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace corvanta::updates
