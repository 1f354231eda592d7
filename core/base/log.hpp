// Structured logging shared by the service and the app: one line per event on standard output,
//
//   2026-12-13T18:32:57.123456Z  INFO corvanta::db: database opened path=/tmp/x.db
//
// time (UTC, microseconds), level, target (the module path of the code that logs), message, then the
// named fields in the order given. Which events are written is decided by a Filter of directives
// such as "corvanta=info,corvanta::db=debug", normally read from CORVANTA_LOG (see docs/logging.md).
//
// Until init() is called the filter is the bare level "warn": warnings and errors of every target
// reach standard output, everything else is dropped.
//
// Logging never throws: event() and its shorthands swallow every failure, so they may be called from
// C callbacks, destructors and worker threads alike. Lines of concurrent events never mix.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"

namespace corvanta::log {

// Ordered from the most verbose to the most severe.
enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR" (not padded).
std::string_view level_name(Level level);
// Case-insensitive "trace" ... "error"; none for anything else (including "off").
std::optional<Level> parse_level(std::string_view text);

namespace detail {
template <class T>
inline constexpr bool is_char_type_v =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
}  // namespace detail

// One named value attached to an event. Built from text, numbers, booleans, paths and CoreError:
//   log::info(kTarget, "backup finished", {{"profile", id}, {"bytes", n}, {"dry_run", false}});
// Keys should be plain identifiers; characters that would break the `key=value` form (whitespace,
// '=', '"', control characters) are written as '_'.
struct Field {
    std::string key;
    std::string value;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    Field(std::string_view k, std::string&& v) : key(k), value(std::move(v)) {}
    Field(std::string_view k, const char* v) : key(k), value(v != nullptr ? v : "") {}
    // The native (byte) form of the path, as the file system knows it.
    Field(std::string_view k, const std::filesystem::path& v) : key(k), value(v.native()) {}
    // "true" / "false".
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    // Its structural form, e.g. `ProfileNotFound(42)`.
    Field(std::string_view k, const CoreError& v) : key(k), value(v.debug()) {}

    template <std::integral T>
        requires(!std::is_same_v<T, bool> && !detail::is_char_type_v<T>)
    Field(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}

    // Shortest text that reads back to the same value ("0.5", "1e+20", "inf", "nan").
    template <std::floating_point T>
    Field(std::string_view k, T v) : key(k), value(fmt::format("{}", v)) {}
};

// The same as Field(key, value), for places where a named call reads better than braces.
template <class T>
Field field(std::string_view key, T&& value) {
    return Field(key, std::forward<T>(value));
}

// Which events are written, from directives "target=level" and bare "level".
//
// A target directive applies to that target and to every target below it on whole `::` segments:
// "corvanta" covers "corvanta" and "corvanta::db", never "corvantax". Of the directives that cover
// a target the longest one wins; a bare level covers every target that no target directive covers.
// A target covered by nothing is disabled. Levels: trace, debug, info, warn, error, off (any case).
class Filter {
public:
    // A filter that enables nothing.
    Filter() = default;

    // Comma-separated directives; blanks around items are trimmed, invalid items are skipped.
    static Filter parse(std::string_view directives);

    // `directives` with `defaults` merged in: a default directive is kept only when nothing in
    // `directives` already covers its target (the same target, an enclosing one, or a bare level).
    // Blank `directives` yields the defaults alone.
    static Filter with_defaults(std::string_view directives, std::string_view defaults);

    // `directives` with `added` laid on top: an added target directive is kept unless `directives`
    // name that target or an enclosing one themselves; a bare level in `directives` does not
    // displace it. An added bare level is kept only when `directives` have none. So "warn" with
    // "corvanta=info" added still writes corvanta's info events, while "corvanta=warn" or
    // "corvanta::db=debug" get their way for what they name.
    static Filter with_added(std::string_view directives, std::string_view added);

    // Adds one "target=level" or bare "level" item, replacing an earlier directive for the same
    // target (or the earlier bare level). Returns false, leaving the filter unchanged, when the item
    // is invalid: an unknown level, an empty target, or blanks / ',' inside the target.
    bool add_directive(std::string_view directive);

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;

    // Whether some directive covers `target` (a bare level covers every target).
    [[nodiscard]] bool covers(std::string_view target) const;

    // The directives in the order added, e.g. "corvanta=info,corvanta::db=trace,warn".
    [[nodiscard]] std::string to_string() const;

private:
    struct Directive {
        std::string target;         // empty for the bare level
        std::optional<Level> level;  // the least severe level written; none for "off"
    };
    [[nodiscard]] const Directive* find(std::string_view target) const;

    std::vector<Directive> directives_;
};

// Where init() sends lines.
enum class Output {
    Stdout,       // standard output (and every live CaptureSink)
    CaptureOnly,  // only live CaptureSinks; for tests that must keep standard output quiet
};

// Installs `filter` as the process-wide filter and sets the output. Safe to call again from any
// thread; each call replaces the filter and output of the one before.
void init(Filter filter, Output output = Output::Stdout);

// Appends the calling thread's id and name (" thread_id=... thread_name=...") to every line from
// now on; the desktop program's debug mode turns it on. Safe from any thread.
void set_thread_details(bool on);

// The filter from the environment: the directives in CORVANTA_LOG when it is set and not blank, with
// `default_directives` (e.g. "corvanta=info") merged in as Filter::with_defaults does; only the
// defaults when it is unset or blank.
Filter filter_from_env(std::string_view default_directives);

// The filter from the environment with `added_directives` laid on top as Filter::with_added does:
// the service's own events stay at the level it adds under a bare level such as "warn".
Filter filter_from_env_with_added(std::string_view added_directives);

// Whether an event of `level` for `target` would be written now. Use it to skip building fields
// that are expensive to compute.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

// Writes one event if the filter lets it through. Never throws.
void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) noexcept;
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}) noexcept;

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
    event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
    event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
    event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
    event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) noexcept {
    event(Level::Error, target, message, fields);
}

// The line written for an event, without the trailing newline. Control characters in the target
// and message are escaped (\n \r \t, others \u{xx}); a field value that is empty or holds
// whitespace, '"', '=' or a control character is quoted with \" \\ \n \r \t \u{xx} escapes.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields);

// RFC 3339 UTC time with microseconds, e.g. "2026-12-13T18:32:57.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

namespace detail {
class CaptureBackend;
}

// While alive, every line written (whatever the output) is also kept here, so tests can check what
// was logged and what never was. Several may be alive at once; each sees the lines written during
// its own lifetime.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    // The lines so far, oldest first, without trailing newlines.
    [[nodiscard]] std::vector<std::string> lines() const;
    // Whether some line contains `text`.
    [[nodiscard]] bool contains(std::string_view text) const;
    void clear();

private:
    std::shared_ptr<detail::CaptureBackend> backend_;
};

}  // namespace corvanta::log
