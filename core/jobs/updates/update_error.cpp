#include "core/jobs/updates/update_error.hpp"

#include <fmt/format.h>

#include "i18n/i18n.hpp"

namespace corvanta::updates {

UpdateError UpdateError::io(const CoreError& error) {
    if (const auto* io = error.get<CoreError::Io>()) return UpdateError(Io{io->failure});
    return UpdateError(Io{IoFailure::other(error.display())});
}

UpdateError::UpdateError(const UpdateError& other) = default;
UpdateError::UpdateError(UpdateError&& other) noexcept = default;
UpdateError& UpdateError::operator=(const UpdateError& other) = default;
UpdateError& UpdateError::operator=(UpdateError&& other) noexcept = default;
UpdateError::~UpdateError() = default;

std::string UpdateError::display() const {
    struct Visitor {
        std::string operator()(const Network& e) const { return "network error: " + e.text; }
        std::string operator()(const Api& e) const { return "release API error: " + e.text; }
        std::string operator()(const NoSuitableAsset&) const { return "no suitable release package found for this system"; }
        std::string operator()(const VersionParse& e) const { return "version parse error: " + e.text; }
        std::string operator()(const Download& e) const { return "download failed: " + e.text; }
        std::string operator()(const ChecksumMismatch& e) const {
            return fmt::format("checksum mismatch (expected {}, got {})", e.expected, e.actual);
        }
        std::string operator()(const ChecksumMissing&) const { return i18n::tr_fmt("checksum missing"); }
        std::string operator()(const UnsupportedFormat&) const { return "unsupported package format"; }
        std::string operator()(const Install& e) const { return "installation failed: " + e.text; }
        std::string operator()(const Io& e) const { return "io error: " + e.failure.text(); }
        std::string operator()(const Json& e) const { return "serialization error: " + e.failure.text(); }
    };
    return std::visit(Visitor{}, v_);
}

}  // namespace corvanta::updates
