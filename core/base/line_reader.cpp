/*
 * Cuts a chunked byte stream at each '\n' and hands the lines to the callback through deliver(). A
 * line lying within one chunk is passed on without being gathered first, while one that spans
 * chunks is collected in partial_. finish() must follow the last feed(), or an unterminated last
 * line stays there.
 */
#include "core/base/line_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/base/text.hpp"

namespace corvanta::process {

void LineReader::feed(const char* data, std::size_t len) {
    bytes_read_ += len;
    // The size test comes first so that the subtraction cannot wrap around.
    if (keep_ && raw_.size() < keep_limit_) raw_.append(data, std::min(len, keep_limit_ - raw_.size()));
    if (!callback_) return;
    std::size_t start = 0;
    while (start < len) {
        const void* found = std::memchr(data + start, '\n', len - start);
        if (found == nullptr) {
            partial_.append(data + start, len - start);
            return;
        }
        const auto nl = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        if (partial_.empty()) {
            deliver(std::string_view(data + start, nl - start));
        } else {
            partial_.append(data + start, nl - start);
            deliver(partial_);
            partial_.clear();
        }
        start = nl + 1;
    }
}

void LineReader::finish() {
    if (callback_ && !partial_.empty()) {
        std::string last = std::move(partial_);
        partial_.clear();
        deliver(last);
    }
}

std::string LineReader::take_text() {
    std::string raw = std::exchange(raw_, {});
    if (text::is_valid_utf8(raw)) return raw;
    return text::utf8_lossy(raw);
}

void LineReader::deliver(std::string_view line) {
    // Works on the joined line, so a '\r' that ended the previous chunk is removed too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::is_valid_utf8(line)) {
        callback_(line);
    } else {
        callback_(text::utf8_lossy(line));
    }
}

}  // namespace corvanta::process
