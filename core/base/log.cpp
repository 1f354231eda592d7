/*
 * Filters log events by level and target, turns each accepted one into a single line and passes it
 * to a shared spdlog logger. event() asks enabled(), builds the text with format_line() and logs
 * it; the fan-out sink then hands it to standard output, when attached, and to the live
 * CaptureSinks. The shared parts sit in one State made on first use, whose filter is an atomic
 * shared pointer, so init() can replace it while other threads log. A Filter is a list of
 * directives in which the longest matching target decides.
 */
#include "core/base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/base/text.hpp"

namespace corvanta::log {

namespace {

constexpr std::string_view kEnvVar = "CORVANTA_LOG";

// Only ASCII blanks, unlike text::trim_whitespace(): the directive syntax knows no others.
std::string_view trim(std::string_view s) {
    while (!s.empty() && text::is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && text::is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// A level of a directive: a Level, or none for "off". False when the text names no level.
bool parse_directive_level(std::string_view text, std::optional<Level>& out) {
    // "off" is tested apart because parse_level() knows only the five real levels. On failure
    // `out` keeps its old value.
    if (text::iequals_ascii(text, "off")) {
        out = std::nullopt;
        return true;
    }
    auto level = parse_level(text);
    if (!level) return false;
    out = level;
    return true;
}

// Whether a directive for `directive_target` applies to `target`, matching on whole `::` segments.
bool target_covers(std::string_view directive_target, std::string_view target) {
    // A directive without a target is a bare level and applies everywhere.
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    // What follows the prefix must be nothing or a new segment: net covers net and net::http, but
    // not network.
    std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

// The length of the control character starting at s[i]: 1 for C0 and DEL, 2 for a C1 control
// encoded in UTF-8 (U+0080..U+009F), 0 for anything else. `code` receives its code point.
std::size_t control_at(std::string_view s, std::size_t i, unsigned& code) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
        code = c;
        return 1;
    }
    // In UTF-8 these controls are 0xc2 and a second byte equal to the code point, so U+0085 is c2
    // 85. A 0xc2 at the very end of the text is not a control and is copied as it stands.
    if (c == 0xc2 && i + 1 < s.size()) {
        const auto next = static_cast<unsigned char>(s[i + 1]);
        if (next >= 0x80 && next <= 0x9f) {
            code = next;
            return 2;
        }
    }
    return 0;
}

// Appends `s` with its control characters escaped; with `quoted`, '"' and '\' are escaped too.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned code = 0;
        if (const std::size_t len = control_at(s, i, code); len != 0) {
            switch (code) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: fmt::format_to(std::back_inserter(out), "\\u{{{:02x}}}", code); break;
            }
            // Steps over both bytes of a C1 control; stepping by one would leave a stray
            // continuation byte in the line.
            i += len;
            continue;
        }
        const char c = s[i];
        if (quoted && (c == '"' || c == '\\')) out += '\\';
        out += c;
        ++i;
    }
}

bool value_needs_quotes(std::string_view v) {
    // An empty value is written as "" so that it can be seen after the equals sign.
    if (v.empty()) return true;
    for (std::size_t i = 0; i < v.size(); ++i) {
        unsigned code = 0;
        if (control_at(v, i, code) != 0) return true;
        // Blanks and equals signs would otherwise blur where one field ends and the next begins. A
        // backslash alone does not call for quotes and then stays single.
        if (text::is_ascii_space(v[i]) || v[i] == '"' || v[i] == '=') return true;
    }
    return false;
}

// Keys are never quoted, so a byte that would break the key=value form is replaced instead: a b=c
// becomes a_b_c. A two-byte control gives one underscore, and an empty key becomes one as well.
void append_key(std::string& out, std::string_view key) {
    if (key.empty()) {
        out += '_';
        return;
    }
    for (std::size_t i = 0; i < key.size();) {
        unsigned code = 0;
        const std::size_t len = control_at(key, i, code);
        if (len != 0 || text::is_ascii_space(key[i]) || key[i] == '=' || key[i] == '"') {
            out += '_';
            i += len != 0 ? len : 1;
        } else {
            out += key[i++];
        }
    }
}

void append_value(std::string& out, std::string_view value) {
    if (!value_needs_quotes(value)) {
        out += value;
        return;
    }
    out += '"';
    append_escaped(out, value, true);
    out += '"';
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::err;
}

// Events reach the sinks already formatted (see format_line); every sink writes the payload as
// one line.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }
};

}  // namespace

namespace detail {

// Keeps captured lines in memory. base_sink takes mutex_ before it calls sink_it_(), and lines()
// and clear() take the same mutex, so a test thread can read while others log.
class CaptureBackend final : public spdlog::sinks::base_sink<std::mutex> {
public:
    CaptureBackend() : base_sink(std::make_unique<LineFormatter>()) {}

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, made under the lock, which later events do not change.
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The lock is already held here and std::mutex is not recursive, so this method must not
        // call lines() or clear().
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string_view line(buf.data(), buf.size());
        // The formatter ends each line with a newline for streams; a captured line is kept without
        // it.
        if (line.ends_with('\n')) line.remove_suffix(1);
        lines_.emplace_back(line);
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

}  // namespace detail

namespace {

// The process-wide logger: one spdlog logger feeding a fan-out sink, which holds the standard
// output sink (unless the output is CaptureOnly) and every live CaptureSink. The fan-out sink's
// mutex serialises whole lines across all of them.
struct State {
    std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::stdout_sink_mt> stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    std::shared_ptr<spdlog::logger> logger;
    // Readers load their own reference, so a filter that init() replaces lives on until the last
    // of them is done with it.
    std::atomic<std::shared_ptr<const Filter>> filter;
    std::mutex init_mutex;  // serialises init()
    // Guarded by init_mutex, and must agree with whether fanout holds stdout_sink; the constructor
    // attaches it.
    bool stdout_attached = true;
    std::atomic<bool> thread_details{false};

    State() {
        // With spdlog's default pattern the line would get a second timestamp and level in front.
        stdout_sink->set_formatter(std::make_unique<LineFormatter>());
        fanout->add_sink(stdout_sink);
        // Not registered with spdlog's global registry: nothing else can reach or drop it.
        logger = std::make_shared<spdlog::logger>("corvanta", fanout);
        // A new spdlog logger starts at info and would drop debug and trace events that the Filter
        // had let through.
        logger->set_level(spdlog::level::trace);  // filtering is ours
        // In force until init() is called.
        filter.store(std::make_shared<const Filter>(Filter::parse("warn")));
    }
};

// Never destroyed, so events logged while static objects are torn down at exit are still safe.
State& state() {
    // The language runs this initialiser once, even when several threads log for the first time
    // together.
    static State* const s = new State();
    return *s;
}

}  // namespace

// These names also serve parse_level() and Filter::to_string(), so changing one changes the
// directive syntax as well as the log lines.
std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "ERROR";
}

std::optional<Level> parse_level(std::string_view text) {
    for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        if (text::iequals_ascii(text, level_name(l))) return l;
    }
    return std::nullopt;
}

// ---- Filter ----

Filter Filter::parse(std::string_view directives) {
    Filter f;
    while (!directives.empty()) {
        const std::size_t comma = directives.find(',');
        // The result is ignored: a directive that cannot be read is skipped and the others still
        // count.
        f.add_directive(directives.substr(0, comma));
        // Without this break, npos + 1 would wrap to 0, remove nothing and loop for ever.
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    return f;
}

Filter Filter::with_defaults(std::string_view directives, std::string_view defaults) {
    Filter f = parse(directives);
    const Filter d = parse(defaults);
    // Judged against the caller's directives alone, so the order of the defaults does not matter.
    std::vector<Directive> kept;
    for (const auto& dd : d.directives_) {
        // A default is dropped when any of the caller's directives reaches its target. With
        // net=info given and warn,net::http=debug as defaults, warn is kept and net::http is
        // dropped; a bare info given by the caller drops them all.
        if (!f.covers(dd.target)) kept.push_back(dd);
    }
    f.directives_.insert(f.directives_.end(), kept.begin(), kept.end());
    return f;
}

Filter Filter::with_added(std::string_view directives, std::string_view added) {
    Filter f = parse(directives);
    const Filter a = parse(added);
    std::vector<Directive> kept;
    for (const auto& ad : a.directives_) {
        const bool named = std::any_of(f.directives_.begin(), f.directives_.end(), [&](const Directive& d) {
            // A bare added level gives way to a bare level; a target only to a target of its own.
            if (ad.target.empty()) return d.target.empty();
            // The caller's bare level does not count here: info with net=debug added gives
            // info,net=debug. A caller's net=warn, however, keeps out both net=debug and
            // net::http=debug.
            return !d.target.empty() && target_covers(d.target, ad.target);
        });
        if (!named) kept.push_back(ad);
    }
    f.directives_.insert(f.directives_.end(), kept.begin(), kept.end());
    return f;
}

// Adds or replaces one directive, either a bare level or target=level. When it returns false, the
// list has not been touched.
bool Filter::add_directive(std::string_view directive) {
    directive = trim(directive);
    if (directive.empty()) return false;
    std::string_view target;
    std::string_view level_text = directive;
    if (const std::size_t eq = directive.find('='); eq != std::string_view::npos) {
        target = trim(directive.substr(0, eq));
        level_text = trim(directive.substr(eq + 1));
        // An equals sign with nothing before it is refused, not read as a bare level.
        if (target.empty()) return false;
        const bool bad_char =
            std::any_of(target.begin(), target.end(), [](char c) { return text::is_ascii_space(c) || c == ','; });
        if (bad_char) return false;
    }
    std::optional<Level> level;
    if (!parse_directive_level(level_text, level)) return false;

    for (auto& d : directives_) {
        if (d.target == target) {
            // A repeated target takes the later level in its old place, so no target is listed
            // twice and find() never meets a tie.
            d.level = level;
            return true;
        }
    }
    directives_.push_back(Directive{std::string(target), level});
    return true;
}

const Filter::Directive* Filter::find(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // The longest target wins wherever it stands in the list. Under
        // warn,net=info,net::http=off, the target net::http::client is off, net::dns gets info and
        // everything else warn.
        if (target_covers(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
    }
    return best;
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* d = find(target);
    // An event is dropped both when no directive applies and when the chosen one is off. The
    // comparison needs Level to rise from Trace to Error.
    return d != nullptr && d->level.has_value() && level >= *d->level;
}

bool Filter::covers(std::string_view target) const { return find(target) != nullptr; }

// The result can be given back to parse(), which rebuilds the same directives in the same order.
std::string Filter::to_string() const {
    std::string out;
    for (const auto& d : directives_) {
        if (!out.empty()) out += ',';
        if (!d.target.empty()) {
            out += d.target;
            out += '=';
        }
        if (d.level) {
            out += text::lower_ascii(level_name(*d.level));
        } else {
            out += "off";
        }
    }
    return out;
}

// ---- set-up ----

void init(Filter filter, Output output) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.init_mutex);
    // Events already being checked finish with the old filter; later ones see the new one.
    s.filter.store(std::make_shared<const Filter>(std::move(filter)));
    const bool want_stdout = output == Output::Stdout;
    // Acts only on a change, because adding the sink a second time would print each line twice.
    // Capture sinks are not affected.
    if (want_stdout != s.stdout_attached) {
        if (want_stdout) {
            s.fanout->add_sink(s.stdout_sink);
        } else {
            s.fanout->remove_sink(s.stdout_sink);
        }
        s.stdout_attached = want_stdout;
    }
}

Filter filter_from_env(std::string_view default_directives) {
    const char* value = std::getenv(std::string(kEnvVar).c_str());
    // An unset variable counts as an empty one, so all the defaults then apply.
    return Filter::with_defaults(value != nullptr ? std::string_view(value) : std::string_view(), default_directives);
}

Filter filter_from_env_with_added(std::string_view added_directives) {
    const char* value = std::getenv(std::string(kEnvVar).c_str());
    return Filter::with_added(value != nullptr ? std::string_view(value) : std::string_view(), added_directives);
}

// ---- events ----

void set_thread_details(bool on) { state().thread_details.store(on, std::memory_order_relaxed); }

namespace {
// " thread_id=<kernel thread id> thread_name=<name>" for the calling thread.
std::string thread_suffix() {
    char name[32] = "";
    // If the name cannot be had it is left empty, which append_value() shows as "".
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) name[0] = '\0';
    std::string out = fmt::format(" thread_id={} thread_name=", static_cast<long>(::gettid()));
    append_value(out, name);
    return out;
}
}  // namespace

bool enabled(Level level, std::string_view target) noexcept {
    try {
        // Holding the pointer for the whole query keeps the filter alive if init() swaps it
        // meanwhile.
        const std::shared_ptr<const Filter> f = state().filter.load();
        return f->enabled(level, target);
    } catch (...) {
        // An exception may not leave a noexcept function, so a failed check counts as disabled.
        return false;
    }
}

void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) noexcept {
    try {
        // Tested before any formatting, so a filtered event costs little more than the directive
        // search.
        if (!enabled(level, target)) return;
        // Taken once, so the written timestamp and the time given to spdlog agree.
        const auto now = std::chrono::system_clock::now();
        std::string line = format_line(now, level, target, message, fields);
        // Relaxed order is enough, as no other data depends on this flag.
        if (state().thread_details.load(std::memory_order_relaxed)) line += thread_suffix();
        // The line is passed as finished text, not as a format string, so braces in a message come
        // out as they are.
        state().logger->log(now, spdlog::source_loc{}, to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
    } catch (...) {
        // Logging must never take the caller down; a lost line is the lesser harm.
    }
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) noexcept {
    event(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor() rounds down for times before 1970 too, which keeps the time of day from going
    // negative. A time 1.5 seconds after the epoch ends in T00:00:01.500000Z.
    const auto us = floor<microseconds>(time);
    const auto day = floor<days>(us);
    const year_month_day ymd{day};
    const hh_mm_ss<microseconds> hms{us - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields) {
    std::string out;
    // An estimate to spare reallocations; escaping may still make the line longer.
    out.reserve(64 + target.size() + message.size() + fields.size() * 24);
    out += format_timestamp(time);
    // Right-aligned to five characters, the longest level name, so that targets line up.
    fmt::format_to(std::back_inserter(out), " {:>5} ", level_name(level));
    append_escaped(out, target, false);
    out += ": ";
    // A newline in the message becomes the two characters \n, which keeps the event on one line.
    append_escaped(out, message, false);
    for (const Field& f : fields) {
        out += ' ';
        append_key(out, f.key);
        out += '=';
        append_value(out, f.value);
    }
    return out;
}

// ---- capture ----

CaptureSink::CaptureSink() : backend_(std::make_shared<detail::CaptureBackend>()) {
    // Capturing starts here, so earlier events are not seen. The fan-out sink shares ownership of
    // the backend until the destructor removes it.
    state().fanout->add_sink(backend_);
}

CaptureSink::~CaptureSink() {
    try {
        state().fanout->remove_sink(backend_);
    } catch (...) {
    }
}

std::vector<std::string> CaptureSink::lines() const { return backend_->lines(); }

bool CaptureSink::contains(std::string_view text) const {
    // Searches a copy, so logging is not held up meanwhile. The text is matched against whole
    // lines, with timestamp, level and fields.
    const auto all = backend_->lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

void CaptureSink::clear() { backend_->clear(); }

}  // namespace corvanta::log
