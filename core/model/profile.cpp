#include "core/model/profile.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/text.hpp"
#include "core/model/auth_id.hpp"
#include "core/model/pbs_repository.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profile {

namespace {

// The trimmed value of an environment variable, when it is set and valid UTF-8.
std::optional<std::string> trimmed_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(text::trim_whitespace(v));
}

}  // namespace

NewProfile BackupProfile::to_new_profile() const {
    NewProfile p;
    p.name = name;
    p.enabled = enabled;
    p.repository = repository;
    p.namespace_ = namespace_;
    p.backup_id = backup_id;
    p.paths = paths;
    p.excludes = excludes;
    p.schedule = schedule;
    p.conditions = conditions;
    p.health_check = health_check;
    p.encryption_key_id = encryption_key_id;
    p.server_fingerprint = server_fingerprint;
    p.pre_backup = pre_backup;
    p.post_backup = post_backup;
    p.retention = retention;
    p.verification = verification;
    return p;
}

std::string default_backup_id() { return default_backup_id("/etc/hostname"); }

std::string default_backup_id(const std::filesystem::path& hostname_file) {
    // A set but blank HOSTNAME skips the lower-case variable and goes to the file.
    if (auto upper = trimmed_env("HOSTNAME")) {
        if (!upper->empty()) return *upper;
    } else if (auto lower = trimmed_env("hostname")) {
        if (!lower->empty()) return *lower;
    }
    std::ifstream in(hostname_file, std::ios::binary);
    if (in) {
        std::ostringstream ss;
        ss << in.rdbuf();
        std::string content = ss.str();
        if (!in.bad() && text::is_valid_utf8(content)) {
            std::string_view name = text::trim_whitespace(content);
            while (!name.empty() && name.front() == '"') name.remove_prefix(1);
            while (!name.empty() && name.back() == '"') name.remove_suffix(1);
            if (!name.empty()) return std::string(name);
        }
    }
    return "localhost";
}

NewProfile normalize_new_profile(NewProfile profile) {
    if (text::trim_whitespace(profile.backup_id).empty()) profile.backup_id = default_backup_id();
    return profile;
}

bool is_valid_backup_id(std::string_view id) {
    const auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    if (id.empty() || !word(id.front())) return false;
    return std::all_of(id.begin() + 1, id.end(), [&](char c) { return word(c) || c == '.' || c == '-'; });
}

std::optional<std::string> backup_id_problem(std::string_view id) {
    if (is_valid_backup_id(id)) return std::nullopt;
    return i18n::tr_fmt(
        "The backup ID «{id}» cannot be used: it may contain only the letters A to Z and a to z, the "
        "digits 0 to 9, \"_\", \".\" and \"-\", and must begin with a letter, a digit or \"_\".",
        {{"id", id}});
}

namespace {

std::optional<std::string> server_names_problem(std::string_view repository, const std::optional<std::string>& ns) {
    if (auto parts = pbs_repository::decode_repository(repository);
        parts && !pbs_repository::is_valid_datastore_name(parts->datastore)) {
        return i18n::tr_fmt(
            "The datastore «{name}» cannot be used: a datastore name has 3 to 32 characters, only the letters A "
            "to Z and a to z, the digits 0 to 9, \"_\", \".\" and \"-\", and begins with a letter, a digit or \"_\".",
            {{"name", parts->datastore}});
    }
    const std::string_view level = ns ? std::string_view(*ns) : std::string_view();
    if (pbs_repository::is_valid_namespace(level)) return std::nullopt;
    return i18n::tr_fmt(
        "The namespace «{ns}» cannot be used: a namespace has at most 7 levels joined by \"/\" and 255 characters in "
        "all, each level only the letters A to Z and a to z, the digits 0 to 9, \"_\", \".\" and \"-\", beginning "
        "with a letter, a digit or \"_\".",
        {{"ns", std::string(level)}});
}

std::optional<std::string> server_texts_problem(std::string_view repository,
                                                const std::optional<std::string>& fingerprint) {
    if (auto bad = pbs_repository::repository_input_problem(repository)) return bad;
    // The user and the token, read once as the server reads them (two tokens named, a user or a
    // token name the server refuses, a secret of another shape).
    if (auto login = auth_id::read_repository_login(repository); login && !*login) return std::move(login->error());
    if (fingerprint) return pbs_repository::fingerprint_problem(*fingerprint);
    return std::nullopt;
}

void canonicalize_server_texts(std::string& repository, std::optional<std::string>& fingerprint) {
    repository = auth_id::with_read_login(pbs_repository::canonical_repository(repository));
    if (fingerprint) {
        if (auto pin = pbs_repository::fingerprint_in_text(*fingerprint)) fingerprint = *pin;
    }
}

}  // namespace

std::optional<std::string> server_names_problem(const NewProfile& input) {
    return server_names_problem(input.repository, input.namespace_);
}

std::optional<std::string> server_texts_problem(const NewProfile& input) {
    return server_texts_problem(input.repository, input.server_fingerprint);
}

std::optional<std::string> connection_problem(std::string_view repository, const std::optional<std::string>& ns,
                                              const std::optional<std::string>& fingerprint) {
    if (auto too_big = server_text_size_problem(repository, ns, fingerprint)) return too_big;
    if (auto bad = server_texts_problem(repository, fingerprint)) return bad;
    return server_names_problem(repository, ns);
}

void canonicalize_server_texts(NewProfile& input) {
    canonicalize_server_texts(input.repository, input.server_fingerprint);
}

void canonicalize_server_texts(CredentialVerifyInput& input) {
    canonicalize_server_texts(input.repository, input.server_fingerprint);
}

std::optional<std::string> folder_names_problem(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        if (!text::contains(path, '\n')) continue;
        // The line break shown as the two characters "\n", so the sentence stays one line.
        std::string shown;
        for (const char c : path) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        return i18n::tr_fmt(
            "The backup folder «{path}» cannot be backed up: its name holds a line break, which the backup client "
            "does not take. Rename the folder, or remove it from the list.",
            {{"path", shown}});
    }
    return std::nullopt;
}

std::optional<std::string> names_problem(const NewProfile& input) {
    if (auto bad_id = backup_id_problem(input.backup_id)) return bad_id;
    if (auto bad_server = connection_problem(input.repository, input.namespace_, input.server_fingerprint)) {
        return bad_server;
    }
    return folder_names_problem(input.paths);
}

namespace {

using text::code_points;

std::string too_long(std::string_view sentence, std::size_t max) {
    const std::string limit = std::to_string(max);
    return i18n::tr_fmt(sentence, {{"max", limit}});
}

bool any_too_long(const std::vector<std::string>& texts, std::size_t max) {
    return std::any_of(texts.begin(), texts.end(), [max](const std::string& t) { return code_points(t) > max; });
}

std::optional<std::string> steps_problem(const std::vector<HookStep>& steps) {
    for (const auto& step : steps) {
        if (code_points(step.command) > kMaxHookCommandChars) {
            return too_long(i18n::N_("A hook command is too long: at most {max} characters are allowed."),
                            kMaxHookCommandChars);
        }
        if (code_points(step.name) > kMaxSettingChars || code_points(step.working_dir.value_or("")) > kMaxPathChars) {
            return too_long(i18n::N_("A hook step's name or folder is too long: at most {max} characters are allowed."),
                            kMaxPathChars);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> server_text_size_problem(std::string_view repository, const std::optional<std::string>& ns,
                                                    const std::optional<std::string>& fingerprint) {
    if (code_points(repository) <= kMaxSettingChars && code_points(ns.value_or("")) <= kMaxSettingChars &&
        code_points(fingerprint.value_or("")) <= kMaxSettingChars) {
        return std::nullopt;
    }
    return too_long(i18n::N_("A server setting is too long: at most {max} characters are allowed."), kMaxSettingChars);
}

std::optional<std::string> name_size_problem(std::string_view name) {
    if (code_points(name) <= kMaxProfileNameChars) return std::nullopt;
    return too_long(i18n::N_("The profile name is too long: at most {max} characters are allowed."),
                    kMaxProfileNameChars);
}

std::optional<std::string> text_size_problem(const NewProfile& input) {
    if (auto name = name_size_problem(input.name)) return name;
    if (input.paths.size() > kMaxPathEntries || input.excludes.size() > kMaxPathEntries) {
        return too_long(i18n::N_("Too many backup paths or exclude patterns: at most {max} of each are allowed."),
                        kMaxPathEntries);
    }
    if (any_too_long(input.paths, kMaxPathChars) || any_too_long(input.excludes, kMaxPathChars)) {
        return too_long(i18n::N_("A backup path or exclude pattern is too long: at most {max} characters are allowed."),
                        kMaxPathChars);
    }
    if (auto server = server_text_size_problem(input.repository, input.namespace_, input.server_fingerprint)) {
        return server;
    }
    if (auto pre = steps_problem(input.pre_backup.steps)) return pre;
    return steps_problem(input.post_backup.steps);
}

}  // namespace corvanta::profile
