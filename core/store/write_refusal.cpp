#include "core/store/write_refusal.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <utility>

#include "core/secrets/vault.hpp"
#include "core/store/db/db.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::write_refusal {

namespace {

// Why the disk refused, as the sentence says it; none when the failure is not the disk's.
std::optional<std::string> database_refusal_reason(const SqliteFailure& failure) {
    switch (failure.code) {
        case SQLITE_FULL: return i18n::tr_fmt("the disk has no space left");
        case SQLITE_READONLY: return i18n::tr_fmt("the folder or disk is read-only");
        case SQLITE_IOERR: return i18n::tr_fmt("the disk reported an input/output error");
        case SQLITE_CANTOPEN:
        case SQLITE_PERM: return i18n::tr_fmt("writing there is not permitted");
        default: return std::nullopt;
    }
}

std::optional<std::string> file_refusal_reason(const IoFailure& failure) {
    if (!failure.os_error || failure.path.empty()) return std::nullopt;
    switch (*failure.os_error) {
        case ENOSPC:
        case EDQUOT: return i18n::tr_fmt("the disk has no space left");
        case EROFS: return i18n::tr_fmt("the folder or disk is read-only");
        case EIO: return i18n::tr_fmt("the disk reported an input/output error");
        case EACCES:
        case EPERM: return i18n::tr_fmt("writing there is not permitted");
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> disk_sentence(const CoreError& error) {
    if (const auto* database = error.get<CoreError::Database>()) {
        auto reason = database_refusal_reason(database->failure);
        if (!reason) return std::nullopt;
        return i18n::tr_fmt("Nothing was changed: the database file {file} could not be written ({reason}).",
                            {{"file", db::database_file().string()}, {"reason", *reason}});
    }
    if (const auto* io = error.get<CoreError::Io>()) {
        auto reason = file_refusal_reason(io->failure);
        if (!reason) return std::nullopt;
        if (io->failure.path == vault::folder_path().string()) {
            return i18n::tr_fmt("Nothing was changed: the secret store {folder} could not be written ({reason}).",
                                {{"folder", io->failure.path}, {"reason", *reason}});
        }
        return i18n::tr_fmt("Nothing was changed: {path} could not be written ({reason}).",
                            {{"path", io->failure.path}, {"reason", *reason}});
    }
    return std::nullopt;
}

CoreError nothing_changed(CoreError error) {
    if (auto sentence = disk_sentence(error)) return CoreError::refused(std::move(*sentence));
    return error;
}

}  // namespace corvanta::write_refusal
