// The failures of the update code. Outside the program only their display texts are seen. Part of
// the `updates` module (core/jobs/updates/).
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "core/base/error.hpp"

namespace corvanta::updates {

class UpdateError {
public:
    struct Network { std::string text; };
    struct Api { std::string text; };
    struct NoSuitableAsset {};
    struct VersionParse { std::string text; };
    struct Download { std::string text; };
    struct ChecksumMismatch { std::string expected; std::string actual; };
    // The release names no digest: its package is never installed unchecked. Its text, "checksum
    // missing", is the one translated here.
    struct ChecksumMissing {};
    struct UnsupportedFormat {};
    struct Install { std::string text; };
    struct Io { IoFailure failure; };
    struct Json { JsonFailure failure; };
    using Variant = std::variant<Network, Api, NoSuitableAsset, VersionParse, Download, ChecksumMismatch,
                                 ChecksumMissing, UnsupportedFormat, Install, Io, Json>;

    // An io error carrying the system's failure (any other failure of the library by its text).
    [[nodiscard]] static UpdateError io(const CoreError& error);

    // Copied and moved out of line: inlined into a caller that returns an error it did not make
    // (io() above), the variant's copy of whichever alternative it holds reads to GCC 12 at -O2
    // as the other alternatives' strings used uninitialized (-Wmaybe-uninitialized).
    UpdateError(const UpdateError& other);
    UpdateError(UpdateError&& other) noexcept;
    UpdateError& operator=(const UpdateError& other);
    UpdateError& operator=(UpdateError&& other) noexcept;
    ~UpdateError();

    template <class T>
        requires std::is_constructible_v<Variant, T>
    UpdateError(T v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

    // "network error: ...", "release API error: ...", "no suitable release package found for this
    // system", "version parse error: ...", ...
    [[nodiscard]] std::string display() const;

    template <class T>
    [[nodiscard]] bool is() const { return std::holds_alternative<T>(v_); }
    [[nodiscard]] const Variant& variant() const { return v_; }

private:
    Variant v_;
};

}  // namespace corvanta::updates
