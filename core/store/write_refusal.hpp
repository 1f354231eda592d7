// What the user is told when the disk refuses a write that changes their data (a profile created,
// saved or deleted): one sentence, in their language, that names what could not be written (the
// database file, or the folder of the secret store) and why, and says that nothing was changed. A
// caller uses it only where the refused write has indeed changed nothing. The failure's own text
// ("disk I/O error", "No space left on device (os error 28)") names no file and is in English.
#pragma once

#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace corvanta::write_refusal {

// The sentence for `error` when it is the disk's refusal of a write: the database's (SQLite's
// input/output, full-disk, read-only and cannot-open failures) or a file's that names its place
// (IoFailure::path, the vault's folder or another; no room, a quota, read-only, an input/output
// error, no permission). None for any other failure.
[[nodiscard]] std::optional<std::string> disk_sentence(const CoreError& error);

// `error` as such a refusal (CoreError::Refused with the sentence), or unchanged when it is no
// refusal of the disk.
[[nodiscard]] CoreError nothing_changed(CoreError error);

}  // namespace corvanta::write_refusal
