// The readers of the backup client's JSON answers about snapshots: the snapshot list and the files
// of one snapshot, as records the rest of the system uses. Free of any process: the answers are
// outside input, and these readers are fuzzed on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/base/json_value.hpp"

namespace corvanta::restore {

// One snapshot of a backup group as the rest of the system sees it.
struct PbsSnapshotInfo {
    // Backup type, backup id and backup time joined by "/", e.g. "host/pc1/2024-05-01T10:00:00Z".
    std::string path;
    // As the server reports it; 0 when unknown.
    std::uint64_t size_bytes = 0;
    // The archive and file names of the snapshot that are worth offering (see parse_snapshot_list).
    std::vector<std::string> archives;
    // Fingerprint of the key the snapshot was encrypted with.
    std::optional<std::string> fingerprint;
    // Whether reading the snapshot needs an encryption key.
    bool encrypted = false;

    friend bool operator==(const PbsSnapshotInfo&, const PbsSnapshotInfo&) = default;
};

// A size-like value: a non-negative integer as it is, a negative one as 0, a text of digits with an
// optional leading "+" that fits 64 bits; none for anything else (fractions, other texts, keep_default).
[[nodiscard]] std::optional<std::uint64_t> json_u64(const json::Value* value);
// A fingerprint given as text or as an object with a "text" member, trimmed; none when blank.
[[nodiscard]] std::optional<std::string> json_fingerprint(const json::Value* value);
// The name of one element of a file list: the first of "filename", "name", "file" that the element
// has, when it is text.
[[nodiscard]] std::optional<std::string> snapshot_file_name(const json::Value& item);
// Whether a listed snapshot needs a key: a fingerprint, a key-like file among its archives, or a
// crypt mode ("crypt-mode", else "crypt_mode") of "encrypt" or "sign-only".
[[nodiscard]] bool snapshot_is_encrypted(const json::Value& item, const std::vector<std::string>& archives,
                                         bool has_fingerprint);
// A file name of the server without the index or blob suffix the server stores it under
// ("root.pxar.didx" is the archive "root.pxar"; ".didx", ".fidx" and ".blob" are removed once).
[[nodiscard]] std::string_view strip_index_suffix(std::string_view name);
// The archive names of a listed snapshot from its "files" member: a text of names, or an array of
// names or of objects with a "filename".
[[nodiscard]] std::vector<std::string> snapshot_item_archives(const json::Value* files);

// One element of the snapshot listing as a record, or none when it names no usable snapshot.
[[nodiscard]] std::optional<PbsSnapshotInfo> parse_snapshot_item(const json::Value& item,
                                                                 std::string_view default_backup_id);
// The output of "snapshot list": the records in descending path order (newest first within a
// group), each path once. Blank output is an empty list; output that is not JSON fails with
// "invalid snapshot list JSON: {reader's message}"; any other shape gives an empty list.
[[nodiscard]] Result<std::vector<PbsSnapshotInfo>> parse_snapshot_list(std::string_view text,
                                                                       std::string_view default_backup_id);
// The ".pxar" archive names in the output of "snapshot files", sorted, each once. Never fails.
[[nodiscard]] std::vector<std::string> parse_snapshot_files_json(std::string_view text);

// The snapshot a caller means by `text`: the exact path first, else (the text trimmed of blanks and
// "/") the first whose path equals it, ends with "/" and it, or has it as its last component.
[[nodiscard]] std::optional<PbsSnapshotInfo> find_snapshot(const std::vector<PbsSnapshotInfo>& snapshots,
                                                           std::string_view text);

}  // namespace corvanta::restore

namespace corvanta::json {

template <>
struct Record<restore::PbsSnapshotInfo> {
    using T = restore::PbsSnapshotInfo;
    static constexpr std::string_view name = "PbsSnapshotInfo";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("path", &T::path, Write::Always, required),
                                              field("size_bytes", &T::size_bytes, Write::Always, keep_default),
                                              field("archives", &T::archives, Write::Always, keep_default),
                                              field("fingerprint", &T::fingerprint, Write::WhenSet, keep_default),
                                              field("encrypted", &T::encrypted, Write::Always, keep_default));
        return t;
    }
};

}  // namespace corvanta::json
