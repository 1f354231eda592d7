#include "core/client/pbs/client_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/json/json.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/model/api_token_secret.hpp"

namespace corvanta::pbs {

namespace fs = std::filesystem;
using pbs_repository::PbsRepositoryParts;

// ---- client environment and client file --------------------------------------------------------

std::optional<std::string> format_server_fingerprint_for_env(std::string_view fingerprint) {
    return pbs_repository::pinned_fingerprint(fingerprint);
}

void apply_pbs_client_env(process::Command& cmd, const PbsRepositoryParts& parts, std::string_view repository,
                          std::string_view secret, const std::optional<std::string>& server_fingerprint) {
    const auto host_port = parts.server_and_port();
    cmd.set_env("PBS_PASSWORD", std::string(secret));
    cmd.set_env("PBS_REPOSITORY", std::string(repository));
    cmd.set_env("PBS_HOST", host_port.host);
    cmd.set_env("PBS_PORT", std::to_string(host_port.port));
    cmd.set_env("PBS_DATASTORE", parts.datastore);
    if (server_fingerprint) {
        if (auto fp = format_server_fingerprint_for_env(*server_fingerprint)) cmd.set_env("PBS_FINGERPRINT", *fp);
    }
}

Result<ClientFrame> ClientFrame::for_profile(const profile::BackupProfile& profile) {
    auto parts = pbs_repository::decode_repository(profile.repository);
    if (!parts) return fail(pbs_repository::to_core_error(parts.error()));
    if (!parts->api_token_secret().empty()) {
        // A stored profile whose token field holds a secret without a token name: say what the
        // user must do rather than let the client fail to log in with a half login.
        auto repaired = *parts;
        pbs_repository::repair_repository_parts(repaired);
        if (pbs_repository::token_id_for_storage(repaired).empty()) {
            return fail(CoreError::pbs_command(auth_id::token_name_required_sentence()));
        }
    }
    return for_parts(std::move(*parts), profile.server_fingerprint);
}

Result<ClientFrame> ClientFrame::for_parts(PbsRepositoryParts parts, std::optional<std::string> server_fingerprint) {
    // The client is handed the auth id the login reads, or nothing: a user field the server would
    // refuse (a stored profile from before this reading) is refused with the save's sentence.
    auto login = auth_id::read_parts_login(parts);
    if (!login) return fail(CoreError::refused(std::move(login.error())));
    // A profile whose secret is not stored (lost, or never saved) has nothing to log in with: the
    // client is never handed an empty one, and as none runs, the refusal stands alone.
    if (login->token_name.empty()) return fail(CoreError::refused(auth_id::secret_missing_sentence()));
    const std::string auth_id = login->auth_id();
    std::string secret = parts.api_token_secret();
    if (text::trim_whitespace(secret).empty()) return fail(CoreError::refused(auth_id::secret_missing_sentence()));
    return for_auth_id(std::move(parts), auth_id, std::move(secret), std::move(server_fingerprint));
}

ClientFrame ClientFrame::for_auth_id(PbsRepositoryParts parts, std::string_view auth_id, std::string secret,
                                     std::optional<std::string> server_fingerprint) {
    std::string repository = parts.pbs_repository_bash_style(auth_id);
    return ClientFrame{std::move(parts), std::move(repository), std::move(secret), std::move(server_fingerprint)};
}

ClientFrame::~ClientFrame() { text::wipe(secret); }

void clear_inherited_client_env(process::Command& cmd) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("PBS_")) continue;
        cmd.unset_env(std::string(text.substr(0, text.find('='))));
    }
}

process::Command ClientFrame::command(const fs::path& program) const {
    process::Command cmd(program.string());
    clear_inherited_client_env(cmd);
    apply_pbs_client_env(cmd, parts, repository, secret, server_fingerprint);
    return cmd;
}

Result<std::string> profile_config_text(const profile::BackupProfile& profile) {
    CORVANTA_TRY(const auto frame, ClientFrame::for_profile(profile));
    json::Writer w(true);
    w.begin_object();
    w.key("backup-id");
    w.string(profile.backup_id);
    if (profile.namespace_) {
        w.key("namespace");
        w.string(*profile.namespace_);
    }
    w.key("repository");
    w.string(frame.repository);
    w.end_object();
    return w.take();
}

Result<void> write_profile_config(const profile::BackupProfile& profile) {
    const fs::path dir = paths::runtime_profile_config_dir(profile.id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(IoFailure::from_errno(ec.value()));
    CORVANTA_TRY(auto content, profile_config_text(profile));
    return files::write_atomic(dir / std::string(kClientFileName), content);
}

// ---- checks of parameters and client output ----------------------------------------------------

std::optional<std::string> validate_pbs_client_params(const PbsRepositoryParts& parts,
                                                      const std::optional<std::string>& ns) {
    if (parts.datastore.size() < 3) return "datastore name must be at least 3 characters (PBS requirement)";
    if (parts.user.empty()) return "PBS username is required (e.g. backup@pbs)";
    if (parts.api_token_secret().empty()) return "API token secret is required (UUID from PBS)";
    // The rule a stored secret is held to: the profile could not keep another.
    if (auto refused = api_token_secret::refusal(parts)) return refused;
    // The user and token as a save reads them: what the server would refuse, with the save's sentence.
    if (auto login = auth_id::read_parts_login(parts); !login) return std::move(login.error());
    if (!parts.pbs_auth_id()) {
        return "could not build PBS authentication from profile: use the API token PBS shows once (e.g. "
               "153-Test@pbs!uuid) or tokenname=uuid";
    }
    if (ns && !ns->empty() && (ns->front() == '/' || ns->back() == '/')) {
        return "namespace must not start or end with '/' (or leave the field empty)";
    }
    return std::nullopt;
}

bool looks_like_namespace_invalid(std::string_view text) {
    const std::string t = text::lower_ascii(text);
    return text::contains_any(t, {"parameter verification failed", "invalid parameter"}) &&
           text::contains_any(t, {"'ns'", "\"ns\"", " ns:", " ns "}) &&
           text::contains_any(t, {"regex", "pattern", "does not match"});
}

bool looks_like_namespace_list_permission_denied(std::string_view text) {
    const std::string t = text::lower_ascii(text);
    if (text::contains_any(t, {"datastore.prune", "authentication failed", "invalid token", "unauthorized"}))
        return false;
    if (!text::contains_any(t, {"permission check failed", "permission denied"})) return false;
    return text::contains_any(t, {"datastore.audit", "datastore.backup", "/datastore/"});
}

}  // namespace corvanta::pbs
