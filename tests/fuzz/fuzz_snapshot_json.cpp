// Fuzzes the readers of the backup client's JSON answers about snapshots: the snapshot list, the
// files of one snapshot and the answer to a prune. The list comes back newest first with each
// path once, the files sorted with each archive once; nothing the server says crashes the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/client/prune_answer.hpp"
#include "core/client/restore/snapshot_json.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto list = restore::parse_snapshot_list(text, "pc1")) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            FUZZ_CHECK(!(*list)[i].path.empty());
            if (i > 0) FUZZ_CHECK((*list)[i - 1].path > (*list)[i].path);
            FUZZ_CHECK(restore::find_snapshot(*list, (*list)[i].path).has_value());
        }
    } else {
        FUZZ_CHECK(!list.error().display().empty());
    }
    const auto files = restore::parse_snapshot_files_json(text);
    for (std::size_t i = 0; i < files.size(); ++i) {
        FUZZ_CHECK(files[i].ends_with(".pxar"));
        if (i > 0) FUZZ_CHECK(files[i - 1] < files[i]);
    }
    (void)pbs_lifecycle::parse_prune_removed_count(text);
    return 0;
}
