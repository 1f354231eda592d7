// Splitting a child program's output stream into lines. The bytes arrive in chunks of any size, so
// a line may be split over several reads; each complete line reaches the callback once, decoded as
// lossy UTF-8, and the raw bytes can be kept alongside for the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvanta::process {

// Called once per complete line of output, without the '\n' and without a '\r' before it.
using LineCallback = std::function<void(std::string_view)>;

// Splits one output stream into lines for its callback and keeps the raw bytes when asked (at
// most `keep_limit` of them, the stream's start). The callback is referred to, not copied: it must
// outlive the reader.
class LineReader {
public:
    LineReader(const LineCallback& callback, bool keep, std::size_t keep_limit = SIZE_MAX)
        : callback_(callback), keep_(keep), keep_limit_(keep_limit) {}

    // The next bytes of the stream; every line they complete goes to the callback.
    void feed(const char* data, std::size_t len);

    // The stream ended (or is no longer read): a last line without '\n' is still a line.
    void finish();

    // The kept bytes as text, handed over without a copy when they are valid UTF-8 already (large
    // outputs would otherwise be held twice at once).
    // The reader keeps nothing afterwards.
    [[nodiscard]] std::string take_text();

    // The bytes fed so far, kept or not.
    [[nodiscard]] std::size_t bytes_read() const { return bytes_read_; }

private:
    void deliver(std::string_view line);

    const LineCallback& callback_;
    bool keep_;
    std::size_t keep_limit_;
    std::size_t bytes_read_ = 0;
    std::string raw_;
    std::string partial_;
};

}  // namespace corvanta::process
