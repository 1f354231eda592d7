// Fuzzes the streaming catalog dump reader. The input is a dump; its first byte picks how the
// stream is cut into reads. Whatever the text, the catalog read from the stream must be the one
// read from the whole text, sorted with each archive and path once, with a line for every ancestor
// of a line (every prefix that ends before a "/").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/line_reader.hpp"
#include "core/base/text.hpp"
#include "core/client/restore/catalog/catalog.hpp"
#include "core/client/restore/catalog/catalog_store.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using corvanta::restore::Catalog;

Catalog read_streamed(std::string_view text, std::size_t chunk, std::string_view fallback) {
    corvanta::restore::catalog::DumpReader reader(fallback);
    const corvanta::process::LineCallback deliver = [&](std::string_view line) { (void)reader.line(line); };
    corvanta::process::LineReader lines(deliver, false);
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        const std::size_t n = text.size() - at < chunk ? text.size() - at : chunk;
        lines.feed(text.data() + at, n);
    }
    lines.finish();
    return reader.finish();
}

void check_shape(const Catalog& catalog) {
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const auto line = catalog[i];
        FUZZ_CHECK(!line.archive.empty());
        FUZZ_CHECK(!line.path.empty());
        // No path starts with "/"; one ends with it only as the ancestor "a/" of a path "a//b".
        FUZZ_CHECK(line.path.front() != '/');
        FUZZ_CHECK(line.path.back() != '/' || line.path.size() < 2 || line.is_dir);
        if (i > 0) {
            const auto before = catalog[i - 1];
            FUZZ_CHECK(before.archive < line.archive || (before.archive == line.archive && before.path < line.path));
        }
        FUZZ_CHECK(catalog.find(line.archive, line.path) == i);
        // Every ancestor is a line of the same archive (a folder unless the dump named it a file).
        const std::string_view path = line.path;
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            const auto parent = catalog.find(line.archive, path.substr(0, slash));
            FUZZ_CHECK(parent.has_value());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view fallback = (data[0] & 0x40) != 0 ? "" : "home.pxar";
    const Catalog whole = corvanta::restore::catalog::parse_catalog_dump(text, fallback);
    const Catalog streamed = read_streamed(text, chunk, fallback);
    check_shape(streamed);
    // The stream also drops a "\r" before "\n" and decodes lines as lossy UTF-8; on clean text
    // both readings must agree.
    if (text.find('\r') == std::string_view::npos && corvanta::text::is_valid_utf8(text)) FUZZ_CHECK(whole == streamed);
    return 0;
}
