/*
 * Words the library's failures. The payloads' text() functions give the bare reason; CoreError
 * then visits its variant to add a prefix for people in display(), to show the structure for logs
 * in debug(), or to hand out just the wrapped reason in cause(). All of them only read the error,
 * so they can be called in any order.
 */
#include "core/base/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvanta {

namespace {

// Merges several lambdas into one callable, so std::visit picks the branch by overload resolution
// on the held alternative. Without a catch-all lambda, an alternative that no branch accepts is a
// compile error.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas, whose types cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// For example, ENOENT (2) typically gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the message pointer (possibly not buf).
    const char* msg = strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, err);
}

// The extended code is preferred because it is more specific: code 5 with extended code 517 gives
// "Error code 517", while code 5 with extended code 0 gives "Error code 5".
std::string SqliteFailure::text() const {
    if (!message.empty()) return message;
    return fmt::format("Error code {}", extended_code != 0 ? extended_code : code);
}

IoFailure IoFailure::from_errno(int err) {
    IoFailure f;
    f.os_error = err;
    return f;
}

IoFailure IoFailure::other(std::string message) {
    IoFailure f;
    f.message = std::move(message);
    return f;
}

// An errno wins over the message, even when both are set.
std::string IoFailure::text() const {
    if (os_error) return os_error_text(*os_error);
    return message;
}

std::string JsonFailure::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

// operator== compares this text along with the alternative's index, so a detail dropped from the
// wording here also stops telling two errors apart.
std::string CoreError::display() const {
    return std::visit(
        Overloaded{
            [](const Database& e) { return "database error: " + e.failure.text(); },
            [](const Io& e) { return "io error: " + e.failure.text(); },
            [](const Serialization& e) { return "serialization error: " + e.failure.text(); },
            [](const Yaml& e) { return "yaml error: " + e.failure.text(); },
            [](const ProfileNotFound& e) { return fmt::format("profile not found: {}", e.id); },
            [](const BackupInProgress& e) { return fmt::format("backup already running for profile {}", e.id); },
            [](const PbsClientMissing&) {
                // Every branch must return the same type for std::visit; a bare literal would make
                // this one a const char*.
                return std::string("pbs client not found in PATH; install proxmox-backup-client");
            },
            [](const PbsCommand& e) { return "pbs command failed: " + e.text; },
            [](const Vault& e) { return "vault error: " + e.text; },
            [](const Refused& e) { return e.text; },
        },
        v_);
}

std::string CoreError::debug() const {
    return std::visit(
        Overloaded{
            [](const Database& e) {
                // Doubled braces are fmt's escape for literal ones.
                return fmt::format("Database(SqliteFailure {{ code: {}, extended_code: {}, message: {} }})", e.failure.code,
                                   e.failure.extended_code, text::debug_quote(e.failure.message));
            },
            [](const Io& e) {
                if (e.failure.os_error) return fmt::format("Io(Os {{ code: {} }})", *e.failure.os_error);
                return fmt::format("Io(Other {{ message: {} }})", text::debug_quote(e.failure.message));
            },
            [](const Serialization& e) {
                return fmt::format("Serialization(Error({}, line: {}, column: {}))", text::debug_quote(e.failure.message),
                                   e.failure.line, e.failure.column);
            },
            [](const Yaml& e) { return fmt::format("Yaml({})", text::debug_quote(e.failure.message)); },
            [](const ProfileNotFound& e) { return fmt::format("ProfileNotFound({})", e.id); },
            [](const BackupInProgress& e) { return fmt::format("BackupInProgress({})", e.id); },
            [](const PbsClientMissing&) { return std::string("PbsClientMissing"); },
            [](const PbsCommand& e) { return fmt::format("PbsCommand({})", text::debug_quote(e.text)); },
            [](const Vault& e) { return fmt::format("Vault({})", text::debug_quote(e.text)); },
            [](const Refused& e) { return fmt::format("Refused({})", text::debug_quote(e.text)); },
        },
        v_);
}

// The generic lambda takes the alternatives that wrap no failure; for the four named ones overload
// resolution prefers the non-template lambda. The return types are spelled out because a string
// and nullopt would otherwise deduce differently.
std::optional<std::string> CoreError::cause() const {
    return std::visit(
        Overloaded{
            [](const Database& e) -> std::optional<std::string> { return e.failure.text(); },
            [](const Io& e) -> std::optional<std::string> { return e.failure.text(); },
            [](const Serialization& e) -> std::optional<std::string> { return e.failure.text(); },
            [](const Yaml& e) -> std::optional<std::string> { return e.failure.text(); },
            [](const auto&) -> std::optional<std::string> { return std::nullopt; },
        },
        v_);
}

}  // namespace corvanta
