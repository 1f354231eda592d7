/*
 * Writes, checks and moves aside one JSON file of run ends. Saving, loading and setting aside each
 * work out the path afresh, so they meet at the same file only while XDG_RUNTIME_DIR keeps its
 * value. Loading checks the opened file first, then its text, then its entries in order, and the
 * first failure rejects the whole list.
 */
#include "core/store/kept_run_ends.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace corvanta::kept_run_ends {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "unsaved-run-ends.json";

// The runtime folder when the environment names an absolute one.
std::optional<fs::path> runtime_dir() {
    const char* v = std::getenv("XDG_RUNTIME_DIR");
    // An empty or relative value counts as unset, which sends file_path() to the data folder.
    if (v == nullptr || v[0] != '/' || !text::is_valid_utf8(v)) return std::nullopt;
    return fs::path(v);
}

// Why an entry cannot be one this service wrote; none when it can.
std::optional<std::string> entry_problem(const KeptRunEnd& e) {
    if (e.run_id <= 0) return "a run id that is not positive";
    if (e.profile_id <= 0) return "a profile id that is not positive";
    if (profile::is_pending_or_running(e.status)) return "an end whose status is not final";
    // The count is unsigned here but must fit a signed 64-bit integer: 9223372036854775807 passes,
    // one more is refused.
    if (e.bytes_uploaded > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return "a byte count too large to be stored";
    if (e.finished_at < e.started_at) return "an end before its start";
    return std::nullopt;
}

}  // namespace

fs::path file_path() {
    if (auto runtime = runtime_dir()) return *runtime / paths::kAppDirName / kFileName;
    return paths::data_dir() / kFileName;
}

Result<void> save(const std::vector<KeptRunEnd>& ends) {
    const fs::path path = file_path();
    if (ends.empty()) {
        // A file that is already gone counts as removed, so saving an empty list twice in a row
        // succeeds both times.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(CoreError::io_errno(errno));
        return {};
    }
    CORVANTA_TRY_VOID(paths::ensure_private_dir(path.parent_path()));
    return files::write_atomic(path, json::to_json_pretty(KeptRunEndsFile{ends}), 0600);
}

tl::expected<std::vector<KeptRunEnd>, std::string> load() {
    const fs::path path = file_path();
    auto fd = files::open_regular_file(path, files::FollowLinks::No);
    if (!fd) {
        if (files::is_missing_file(fd.error())) return std::vector<KeptRunEnd>{};
        return tl::unexpected(fd.error().display());
    }
    struct stat st {};
    // Owner and mode are taken from the open descriptor, not the path, so they belong to the very
    // file read below even if the path is replaced meanwhile.
    if (::fstat(fd->get(), &st) != 0) return tl::unexpected(CoreError::io_errno(errno).display());
    // The mask 077 covers the group and other bits: 0600 passes, while 0640 leaves 040 and is
    // refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return tl::unexpected(std::string("not a private file of this user"));
    }
    auto text = files::read_capped(fd->get(), kMaxKeptRunEndsBytes);
    if (!text) return tl::unexpected(text.error().display());
    if (!text::is_valid_utf8(*text)) return tl::unexpected(std::string("not UTF-8 text"));
    auto parsed = json::from_json<KeptRunEndsFile>(*text);
    if (!parsed) return tl::unexpected(parsed.error().text());
    std::set<std::int64_t> seen;
    for (const auto& e : parsed->ends) {
        if (auto problem = entry_problem(e)) {
            return tl::unexpected(fmt::format("run {}: {}", e.run_id, *problem));
        }
        // With run ids 4, 7, 4 the third insert reports no new element and the load fails.
        if (!seen.insert(e.run_id).second) return tl::unexpected(fmt::format("run {} given twice", e.run_id));
    }
    return std::move(parsed->ends);
}

Result<fs::path> set_aside() {
    const fs::path path = file_path();
    fs::path aside = path;
    aside += ".unreadable";
    if (::rename(path.c_str(), aside.c_str()) != 0) return fail(CoreError::io_errno(errno));
    return aside;
}

}  // namespace corvanta::kept_run_ends
