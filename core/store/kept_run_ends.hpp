// Run ends the database did not take, kept in a file across a stop of the service so that the
// next start can still write them: "unsaved-run-ends.json" in a private folder "corvanta" of the
// user's runtime folder ($XDG_RUNTIME_DIR, memory-backed, so the file can be written while the
// data disk is full or read-only), or in the data folder when no runtime folder is known.
//
// The file holds no secret: run and profile ids, times, the outcome and its texts. It is created
// 0600 from its first byte in a 0700 folder and replaced atomically. It is read as outside input:
// only a regular file of ours (our owner, no permissions for others, not through a symbolic link,
// at most kMaxKeptRunEndsBytes of UTF-8 JSON whose every entry passes its checks) is taken;
// anything else fails as a whole and is set aside by its caller, never half read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json/json.hpp"
#include "core/base/time.hpp"
#include "core/model/profile.hpp"

namespace corvanta::kept_run_ends {

// A few hundred ends at most in practice; a larger file is not ours.
inline constexpr std::size_t kMaxKeptRunEndsBytes = std::size_t{1} << 20;

// One run's end as the database should have stored it.
struct KeptRunEnd {
    std::int64_t run_id = 0;
    std::int64_t profile_id = 0;
    // When the run's row was stored: a run id alone could name another run in a database made anew.
    time::Timestamp started_at{};
    time::Timestamp finished_at{};
    profile::RunStatus status = profile::RunStatus::Failed;
    std::optional<std::string> message;
    std::uint64_t bytes_uploaded = 0;
    std::optional<std::string> snapshot_id;
    // Why the database refused it (its error text).
    std::string reason;
    friend bool operator==(const KeptRunEnd&, const KeptRunEnd&) = default;
};

struct KeptRunEndsFile {
    std::vector<KeptRunEnd> ends;
    friend bool operator==(const KeptRunEndsFile&, const KeptRunEndsFile&) = default;
};

// Where the file is, read from the environment now.
[[nodiscard]] std::filesystem::path file_path();
// Replaces the file with `ends`; removes it when there are none. Every failure is an I/O error.
[[nodiscard]] Result<void> save(const std::vector<KeptRunEnd>& ends);
// The kept ends; none when there is no file. Fails, with a sentence, on a file that is not ours or
// not well formed; nothing of such a file is taken.
[[nodiscard]] tl::expected<std::vector<KeptRunEnd>, std::string> load();
// Moves an unreadable file out of the way (beside it, ".unreadable" appended, replacing an older
// one), so it is neither read again nor lost for a person to look at. Returns the new name.
[[nodiscard]] Result<std::filesystem::path> set_aside();

}  // namespace corvanta::kept_run_ends

namespace corvanta::json {

template <>
struct Record<kept_run_ends::KeptRunEnd> {
    using T = kept_run_ends::KeptRunEnd;
    static constexpr std::string_view name = "KeptRunEnd";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("run_id", &T::run_id, Write::Always, required),
                                              field("profile_id", &T::profile_id, Write::Always, required),
                                              field("started_at", &T::started_at, Write::Always, required),
                                              field("finished_at", &T::finished_at, Write::Always, required),
                                              field("status", &T::status, Write::Always, required),
                                              field("message", &T::message, Write::Always, required),
                                              field("bytes_uploaded", &T::bytes_uploaded, Write::Always, required),
                                              field("snapshot_id", &T::snapshot_id, Write::Always, required),
                                              field("reason", &T::reason, Write::Always, required));
        return t;
    }
};

template <>
struct Record<kept_run_ends::KeptRunEndsFile> {
    using T = kept_run_ends::KeptRunEndsFile;
    static constexpr std::string_view name = "KeptRunEndsFile";
    static const auto& fields() {
        static const auto t = std::make_tuple(field("ends", &T::ends, Write::Always, required));
        return t;
    }
};

}  // namespace corvanta::json
