#include "core/model/profile.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/text.hpp"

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

}  // namespace corvanta::profile
