#include "gui/profiles/profile_io_model.hpp"

#include <glib.h>

#include <algorithm>
#include <utility>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/secrets/secrets.hpp"
#include "core/store/db/db.hpp"
#include "core/store/profile_yaml/profile_yaml_db.hpp"
#include "gui/widgets/message_model.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::profile_io {

namespace {

dbus_client::DbusClientError failure_of(const CoreError& error) {
    return dbus_client::DbusClientError::failure(error.display());
}

}  // namespace

std::string suggested_file_name(std::string_view profile_name) {
    std::string out;
    const char* p = profile_name.data();
    const char* end = p + profile_name.size();
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        if (next == nullptr) next = end;
        const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(next - p));
        // GLib knows letters (L*) and numbers (N*); the few combining marks that Unicode also counts
        // as alphabetic become "_" like every other mark.
        const bool keep = c < 0x110000 && (c == '-' || g_unichar_isalnum(c));
        if (keep) {
            out.append(p, next);
        } else {
            out += '_';
        }
        p = next;
    }
    return out + ".yaml";
}

dbus_client::Result<bool> export_job(const std::filesystem::path& path, std::int64_t profile_id) {
    auto db = db::Database::open();
    if (!db) return tl::unexpected(failure_of(db.error()));
    auto stored = db->get_profile(profile_id);
    if (!stored) return tl::unexpected(failure_of(stored.error()));
    auto text = profile_yaml::profile_to_yaml(*db, *stored);
    secrets::wipe_text(stored->repository);
    if (!text) return tl::unexpected(failure_of(text.error()));
    // A new file beside the target, flushed and renamed over it: a failed write (a full disk)
    // leaves the chosen file as it was.
    if (auto written = files::write_atomic(path, *text); !written) {
        return tl::unexpected(
            dbus_client::DbusClientError::failure(written.error().cause().value_or(written.error().display())));
    }
    return true;
}

std::optional<std::int64_t> find_same_name(const std::vector<profile::BackupProfile>& profiles, std::string_view name) {
    for (const auto& p : profiles) {
        if (text::iequals_ascii(p.name, name)) return p.id;
    }
    return std::nullopt;
}

dbus_client::Result<ImportReport> import_job(profile_yaml::ProfileYaml record, std::string name) {
    auto proxy = dbus_client::connect();
    if (!proxy) return tl::unexpected(std::move(proxy.error()));
    auto profiles = dbus_client::list_profiles(*proxy);
    if (!profiles) return tl::unexpected(std::move(profiles.error()));
    const std::optional<std::int64_t> match = find_same_name(*profiles, name);
    auto db = db::Database::open();
    if (!db) return tl::unexpected(failure_of(db.error()));

    ImportReport report{ImportReport::Kind::Done, {}, std::move(name), match.has_value(), {}};
    if (match) {
        const auto stored = std::find_if(profiles->begin(), profiles->end(),
                                         [&](const profile::BackupProfile& p) { return p.id == *match; });
        auto merged = profile_yaml::merge_repository_for_update(*match, stored->repository, record.repository,
                                                                stored->server_fingerprint, record.server_fingerprint);
        if (!merged) return tl::unexpected(failure_of(merged.error()));
        record.repository = std::move(*merged);
    }
    auto input = std::move(record).into_new_profile(*db);
    if (!input) return tl::unexpected(failure_of(input.error()));
    auto saved = match ? dbus_client::update_profile(*proxy, *match, profile::normalize_new_profile(*input))
                       : dbus_client::create_profile(*proxy, *input);
    secrets::wipe_text(input->repository);
    if (!saved) return tl::unexpected(std::move(saved.error()));
    return report;
}

dbus_client::Result<ImportReport> import_file(const std::filesystem::path& path) {
    auto bytes = files::read_regular_file(path, kMaxFileBytes, files::FollowLinks::Yes);
    if (!bytes || !text::is_valid_utf8(*bytes)) return ImportReport{ImportReport::Kind::Unreadable, {}, {}, false, {}};
    auto records = profile_yaml::parse_profile_yaml_documents(*bytes);
    if (!records) return ImportReport{ImportReport::Kind::Invalid, records.error().display(), {}, false, {}};
    if (records->size() == 1) {
        std::string name = records->front().name;
        return import_job(std::move(records->front()), std::move(name));
    }
    // Each profile of the file on its own: one that is refused keeps none of the others out.
    ImportReport report{ImportReport::Kind::Several, {}, {}, false, {}};
    for (auto& record : *records) {
        std::string name = record.name;
        auto one = import_job(std::move(record), name);
        if (one) {
            report.each.push_back(ProfileOutcome{std::move(name), one->updated, std::nullopt});
        } else {
            report.each.push_back(ProfileOutcome{std::move(name), false, one.error().display()});
        }
    }
    return report;
}

std::string export_toast(const dbus_client::Result<bool>& outcome) {
    if (outcome) return i18n::tr_fmt("Profile exported.");
    return i18n::tr_fmt("Export failed: {err}", {{"err", message::readable_message(outcome.error().display())}});
}

namespace {

std::string done_text(const std::string& name, bool updated) {
    if (updated) return i18n::tr_fmt("Updated profile {name}.", {{"name", name}});
    return i18n::tr_fmt("Imported profile {name}.", {{"name", name}});
}

}  // namespace

std::string import_toast(const dbus_client::Result<ImportReport>& outcome) {
    if (!outcome) {
        return i18n::tr_fmt("Import failed: {err}", {{"err", message::readable_message(outcome.error().display())}});
    }
    switch (outcome->kind) {
        case ImportReport::Kind::Unreadable: return i18n::tr_fmt("Could not read file.");
        case ImportReport::Kind::Invalid:
            return i18n::tr_fmt("Invalid profile file: {err}", {{"err", outcome->detail}});
        case ImportReport::Kind::Several: {
            std::string out;
            for (const auto& one : outcome->each) {
                if (!out.empty()) out += '\n';
                if (one.error) {
                    out +=
                        i18n::tr_fmt("Profile {name} not imported: {err}",
                                     {{"name", one.name}, {"err", as_sentence(message::readable_message(*one.error))}});
                } else {
                    out += done_text(one.name, one.updated);
                }
            }
            return out;
        }
        case ImportReport::Kind::Done: break;
    }
    return done_text(outcome->name, outcome->updated);
}

std::optional<std::string> import_heading(const dbus_client::Result<ImportReport>& outcome) {
    if (!outcome || outcome->kind != ImportReport::Kind::Several) return std::nullopt;
    const auto refused = static_cast<std::size_t>(std::count_if(
        outcome->each.begin(), outcome->each.end(), [](const ProfileOutcome& o) { return o.error.has_value(); }));
    if (refused == 0) return i18n::tr_fmt("Profiles imported");
    if (refused == outcome->each.size()) return i18n::tr_fmt("No profile was imported");
    return i18n::tr_fmt("Some profiles were not imported");
}

std::string as_sentence(std::string_view reason) {
    std::string out(text::trim_whitespace(reason));
    if (out.empty()) return out;
    if (g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) {
        const char* next = g_utf8_next_char(out.data());
        const auto first_len = static_cast<std::size_t>(next - out.data());
        char upper[6] = {};
        const gint len = g_unichar_to_utf8(g_unichar_toupper(g_utf8_get_char(out.data())), upper);
        out.replace(0, first_len, upper, static_cast<std::size_t>(len));
    }
    for (std::string_view stop : {".", "!", "?", "…"}) {
        if (out.ends_with(stop)) return out;
    }
    return out + ".";
}

bool import_changed_profiles(const dbus_client::Result<ImportReport>& outcome) {
    if (!outcome) return false;
    if (outcome->kind == ImportReport::Kind::Done) return true;
    return outcome->kind == ImportReport::Kind::Several &&
           std::any_of(outcome->each.begin(), outcome->each.end(), [](const ProfileOutcome& o) { return !o.error; });
}

}  // namespace corvanta::profiles::profile_io
