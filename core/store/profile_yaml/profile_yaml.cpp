/*
 * Turns profile records into YAML text and back, with one field table describing the keys. Reading
 * runs in a fixed order: the raw text is scanned for aliases, merge keys and too many nodes,
 * yaml-cpp then builds its tree, a walk over the tree fills a record, and last the repository line
 * is brought into its stored form. The scan has to stay first, since it is what bounds the tree
 * built after it. Refusals by the scan, yaml-cpp's exceptions and the walk's messages come back
 * alike as a YamlFailure.
 */
#include "core/store/profile_yaml/profile_yaml.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/base/text.hpp"
#include "core/model/pbs_repository.hpp"
#include "core/store/profile_yaml/yaml_text.hpp"

namespace corvanta::json {

// A key marked keep_default may be missing, and the member then stays as the default-constructed
// record has it: without "enabled" the initializer's true remains. Changing an initializer in
// ProfileYaml therefore changes what existing documents mean.
template <>
struct Record<profile_yaml::ProfileYaml> {
    using T = profile_yaml::ProfileYaml;
    static constexpr std::string_view name = "ProfileYaml";
    static const auto& fields() {
        // Built on the first call and shared by reference from then on. Keep the entries in the
        // struct's declaration order, which the header names as the order of the written keys.
        static const auto t =
            std::make_tuple(field("name", &T::name, Write::Always, required),
                            field("enabled", &T::enabled, Write::Always, keep_default),
                            field("repository", &T::repository, Write::Always, required),
                            field("namespace", &T::namespace_, Write::WhenSet, keep_default),
                            field("backup_id", &T::backup_id, Write::Always, required),
                            field("paths", &T::paths, Write::Always, required),
                            field("excludes", &T::excludes, Write::Always, keep_default),
                            field("schedule", &T::schedule, Write::Always, required),
                            // No "conditions" key: the struct's conditions, which require no reachable server.
                            field("conditions", &T::conditions, Write::Always, keep_default),
                            field("health_check", &T::health_check, Write::Always, keep_default),
                            field("encryption_key_name", &T::encryption_key_name, Write::WhenSet, keep_default),
                            field("server_fingerprint", &T::server_fingerprint, Write::WhenSet, keep_default),
                            field("pre_backup", &T::pre_backup, Write::WhenInUse, keep_default),
                            field("post_backup", &T::post_backup, Write::WhenInUse, keep_default),
                            field("retention", &T::retention, Write::WhenInUse, keep_default),
                            field("verification", &T::verification, Write::WhenInUse, keep_default));
        return t;
    }
};

}  // namespace corvanta::json

namespace corvanta::profile_yaml {

namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim_whitespace(s)); }

}  // namespace

// The parts are not checked for "@", "!" or ":", so a part holding one of them can make a line
// that reads back differently. A caller that depends on the round trip has to decode the result
// again, as document_repository does.
std::string repository_line(std::string_view user, std::string_view host, std::string_view token,
                            std::string_view datastore) {
    return fmt::format("{}@{}!{}@{}", trimmed(user), trimmed(host), trimmed(token), trimmed(datastore));
}

Result<std::string> write_profile_yaml(const ProfileYaml& record) {
    auto text = yaml::write_document(record);
    if (!text) return fail(YamlFailure{"a text value is not valid UTF-8"});
    return std::move(*text);
}

namespace {

// One document's record; the reader's failure message otherwise.
tl::expected<ProfileYaml, std::string> read_document(const YAML::Node& root) {
    yaml::Walk walk;
    ProfileYaml record;
    if (!yaml::read_value(walk, root, record)) return tl::unexpected(walk.failure());
    auto repository = document_repository(record.repository);
    // Only the text of the failure is kept, because the callers build their own YamlFailure from
    // it and may put the profile's number in front. The cause is preferred; display() serves when
    // there is none.
    if (!repository) return tl::unexpected(repository.error().cause().value_or(repository.error().display()));
    record.repository = std::move(*repository);
    return record;
}

std::string reader_message(const YAML::Exception& e) {
    std::string message = e.msg;
    if (!e.mark.is_null()) message += fmt::format(" at line {} column {}", e.mark.line + 1, e.mark.column + 1);
    return message;
}

}  // namespace

Result<ProfileYaml> parse_profile_yaml(std::string_view text) {
    if (auto refused = yaml::refuse_expansion(text, kMaxDocumentNodes)) return fail(YamlFailure{std::move(*refused)});
    try {
        // YAML::Load reads the first document only, whereas the scan above went through the whole
        // text. An alias in a later document therefore refuses the text too.
        auto record = read_document(YAML::Load(std::string(text)));
        if (!record) return fail(YamlFailure{std::move(record.error())});
        return std::move(*record);
    } catch (const YAML::Exception& e) {
        return fail(YamlFailure{reader_message(e)});
    } catch (const std::exception& e) {
        return fail(YamlFailure{e.what()});
    }
}

Result<std::vector<ProfileYaml>> parse_profile_yaml_documents(std::string_view text) {
    // The limit is spent by all documents of the text together: two documents of 3000 nodes each
    // use 6000 of it.
    if (auto refused = yaml::refuse_expansion(text, kMaxDocumentNodes)) return fail(YamlFailure{std::move(*refused)});
    std::vector<YAML::Node> documents;
    try {
        for (auto& root : YAML::LoadAll(std::string(text))) {
            // Empty documents (a "---" at the end, one with comments only) hold no profile.
            if (!root.IsNull()) documents.push_back(std::move(root));
        }
    } catch (const YAML::Exception& e) {
        return fail(YamlFailure{reader_message(e)});
    } catch (const std::exception& e) {
        return fail(YamlFailure{e.what()});
    }
    // A text without any profile reads as one empty document does: "missing field `name`".
    if (documents.empty()) documents.emplace_back();
    std::vector<ProfileYaml> records;
    records.reserve(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
        // LoadAll's try block has ended by now, so a YAML exception raised while walking a tree
        // needs its own handler.
        try {
            auto record = read_document(documents[i]);
            if (!record) {
                // With a single profile the message goes out without a number, so it reads as it
                // would from parse_profile_yaml.
                if (documents.size() == 1) return fail(YamlFailure{std::move(record.error())});
                return fail(YamlFailure{fmt::format("profile {}: {}", i + 1, record.error())});
            }
            records.push_back(std::move(*record));
        } catch (const YAML::Exception& e) {
            return fail(YamlFailure{reader_message(e)});
        }
    }
    return records;
}

Result<std::string> document_repository(std::string_view line) {
    const std::string_view t = text::trim_whitespace(line);
    auto parts = pbs_repository::decode_repository(t);
    // The JSON form, an unreadable line (refused by the checks that follow) and a line without ":"
    // after its last "@" (the compact form's datastore) stay as written.
    const auto last_at = t.rfind('@');
    // The order of these tests matters: front() needs a non-empty line, and with no "@" at all
    // last_at + 1 would wrap to 0 and search the whole line. For "alice@nas!nightly@store1" the
    // part after the last "@" is "store1", without a ":", so the line is returned untouched,
    // surrounding blanks included.
    if (t.empty() || t.front() == '{' || !parts || last_at == std::string_view::npos ||
        t.substr(last_at + 1).find(':') == std::string_view::npos) {
        return std::string(line);
    }
    if (pbs_repository::is_client_notation(t)) {
        std::string compact = repository_line(parts->user, parts->host, parts->token, parts->datastore);
        // A datastore no server names (one holding ":" or "@") cannot be said again in the compact
        // form: the line stays as written, read the same way the next time, and the checks that
        // follow refuse that datastore by name.
        const auto again = pbs_repository::decode_repository(compact);
        // repository_line trimmed the parts, so the originals are trimmed here as well; compared
        // raw, blanks around a separator would count as a difference.
        const bool same =
            again && again->user == text::trim_whitespace(parts->user) &&
            again->host == text::trim_whitespace(parts->host) && again->token == text::trim_whitespace(parts->token) &&
            again->datastore == text::trim_whitespace(parts->datastore) && !text::contains(again->datastore, ':');
        if (!same) return std::string(line);
        return compact;
    }
    // Reached by a line that decodes and has a ":" after its last "@", yet is not in the client's
    // notation.
    return fail(YamlFailure{
        "repository must be user@realm!token=secret@host:port:datastore or user@host!token=secret@datastore"});
}

}  // namespace corvanta::profile_yaml
