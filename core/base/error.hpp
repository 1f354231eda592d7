// The one failure type of the shared library and the payloads it wraps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

namespace corvanta {

// A failure reported by SQLite: its (extended) result code and message.
struct SqliteFailure {
    int code = 0;           // primary result code (SQLITE_BUSY, ...)
    int extended_code = 0;  // extended result code
    std::string message;    // sqlite3_errmsg() or a description of the code

    [[nodiscard]] std::string text() const;
};

// An input/output failure: either an operating-system error number or a kind with a message.
struct IoFailure {
    std::optional<int> os_error;  // errno when the failure came from the system
    std::string message;          // used when there is no errno
    // The file or folder it befell, when the code that met it names it (a refusal can then say
    // what could not be written); text() leaves it out.
    std::string path;

    static IoFailure from_errno(int err);
    static IoFailure other(std::string message);
    [[nodiscard]] std::string text() const;
};

// A failure of the JSON reader or writer, with its position (line 0 = no position).
struct JsonFailure {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    [[nodiscard]] std::string text() const;
};

// A failure of the YAML reader or writer.
struct YamlFailure {
    std::string message;
    [[nodiscard]] std::string text() const { return message; }
};

class CoreError {
public:
    struct Database { SqliteFailure failure; };
    struct Io { IoFailure failure; };
    struct Serialization { JsonFailure failure; };
    struct Yaml { YamlFailure failure; };
    struct ProfileNotFound { std::int64_t id; };
    struct BackupInProgress { std::int64_t id; };
    struct PbsClientMissing {};
    // The general free-text failure: failed client runs, and the sentences of validations and
    // repository texts that the library and the service word themselves.
    struct PbsCommand { std::string text; };
    // A failure of the secret vault's own set-up that is not a file-system error; no client ran.
    // The vault's texts about its key's size and its entries' content stay PbsCommand.
    struct Vault { std::string text; };
    // A text of the caller's refused before anything ran (a repository, a server address, a
    // name): the sentence says what is wrong with it, and stands alone, as no client failed.
    struct Refused {
        std::string text;
    };

    using Variant = std::variant<Database, Io, Serialization, Yaml, ProfileNotFound, BackupInProgress, PbsClientMissing,
                                 PbsCommand, Vault, Refused>;

    // Implicit conversions from the wrapped failures, so a fallible operation can pass them on.
    CoreError(SqliteFailure f) : v_(Database{std::move(f)}) {}        // NOLINT(google-explicit-constructor)
    CoreError(IoFailure f) : v_(Io{std::move(f)}) {}                  // NOLINT(google-explicit-constructor)
    CoreError(JsonFailure f) : v_(Serialization{std::move(f)}) {}     // NOLINT(google-explicit-constructor)
    CoreError(YamlFailure f) : v_(Yaml{std::move(f)}) {}              // NOLINT(google-explicit-constructor)

    static CoreError profile_not_found(std::int64_t id) { return CoreError(ProfileNotFound{id}); }
    static CoreError backup_in_progress(std::int64_t id) { return CoreError(BackupInProgress{id}); }
    static CoreError pbs_client_missing() { return CoreError(PbsClientMissing{}); }
    static CoreError pbs_command(std::string text) { return CoreError(PbsCommand{std::move(text)}); }
    static CoreError vault(std::string text) { return CoreError(Vault{std::move(text)}); }
    static CoreError refused(std::string text) { return CoreError(Refused{std::move(text)}); }
    static CoreError io_errno(int err) { return CoreError(IoFailure::from_errno(err)); }
    static CoreError io_other(std::string message) { return CoreError(IoFailure::other(std::move(message))); }

    // The text people see: "profile not found: 42", "pbs command failed: ...", "vault error: ...", a
    // refusal's sentence as it is.
    [[nodiscard]] std::string display() const;
    // The structural form used in log events: `ProfileNotFound(42)`, `PbsCommand("...")`, `Vault("...")`.
    [[nodiscard]] std::string debug() const;
    // The wrapped failure's own text for the four wrapping variants; none for the others.
    [[nodiscard]] std::optional<std::string> cause() const;

    [[nodiscard]] const Variant& variant() const { return v_; }
    template <class T>
    [[nodiscard]] bool is() const { return std::holds_alternative<T>(v_); }
    template <class T>
    [[nodiscard]] const T* get() const { return std::get_if<T>(&v_); }

    friend bool operator==(const CoreError& a, const CoreError& b) { return a.display() == b.display() && a.v_.index() == b.v_.index(); }

private:
    template <class T>
    explicit CoreError(T v) : v_(std::move(v)) {}
    Variant v_;
};

template <class T>
using Result = tl::expected<T, CoreError>;

// Shorthand for returning an error from a function that returns Result<T>.
inline tl::unexpected<CoreError> fail(CoreError e) { return tl::unexpected<CoreError>(std::move(e)); }

// Early return on failure for functions that return Result<T>. The expression may yield any
// tl::expected whose error converts to CoreError (SqliteFailure, JsonFailure, IoFailure, ...).
//   CORVANTA_TRY(auto row, stmt.step());      CORVANTA_TRY_VOID(stmt.bind(1, id));
#define CORVANTA_CONCAT_INNER(a, b) a##b
#define CORVANTA_CONCAT(a, b) CORVANTA_CONCAT_INNER(a, b)
#define CORVANTA_TRY(decl, expr)                                                                              \
    auto CORVANTA_CONCAT(corvanta_try_, __LINE__) = (expr);                                                  \
    if (!CORVANTA_CONCAT(corvanta_try_, __LINE__))                                                           \
        return ::corvanta::fail(::corvanta::CoreError(std::move(CORVANTA_CONCAT(corvanta_try_, __LINE__).error()))); \
    decl = std::move(*CORVANTA_CONCAT(corvanta_try_, __LINE__))
#define CORVANTA_TRY_VOID(expr)                                                                               \
    do {                                                                                                      \
        auto corvanta_try_void = (expr);                                                                      \
        if (!corvanta_try_void) return ::corvanta::fail(::corvanta::CoreError(std::move(corvanta_try_void.error()))); \
    } while (false)

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace corvanta
