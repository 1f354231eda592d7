#include "core/client/restore/command.hpp"

#include <csignal>

#include <fmt/format.h>

#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/client_env.hpp"
#include "core/client/pbs/pbs.hpp"

namespace corvanta::restore {

namespace {

// The stop of the innermost ScopedCommandStop of this thread; none outside any.
thread_local process::ChildStop* current_stop = nullptr;

// Runs the command attached to `stop`: not at all when it is already stopped, and ended with its
// group when it is stopped meanwhile.
Result<process::Output> run_stoppable(const process::Command& cmd, process::ChildStop& stop) {
    if (stop.stopped()) return fail(CoreError::pbs_command(kCommandStoppedText));
    CORVANTA_TRY(auto child, process::Child::spawn(cmd));
    // A stop between the test above and the start finds no child to end; it is ended here.
    if (!stop.attach(child.handle())) (void)child.signal_group(SIGTERM);
    auto out = child.wait();
    stop.detach();
    if (stop.stopped()) return fail(CoreError::pbs_command(kCommandStoppedText));
    return out;
}

}  // namespace

ScopedCommandStop::ScopedCommandStop(process::ChildStop& stop) : outer_(current_stop) { current_stop = &stop; }

ScopedCommandStop::~ScopedCommandStop() { current_stop = outer_; }

Result<pbs_repository::PbsRepositoryParts> repository_parts(const profile::BackupProfile& profile) {
    auto parts = pbs_repository::decode_repository(profile.repository);
    if (!parts) return fail(pbs_repository::to_core_error(parts.error()));
    return std::move(*parts);
}

void apply_namespace(process::Command& cmd, const profile::BackupProfile& profile) {
    if (profile.namespace_ && !profile.namespace_->empty()) cmd.arg("--ns=" + *profile.namespace_);
}

Result<process::Command> prepare_pbs_command(const profile::BackupProfile& profile, const PbsInvocation& invocation,
                                             std::optional<std::int64_t> key_id_override,
                                             encryption::KeyMode key_mode) {
    CORVANTA_TRY(auto parts, repository_parts(profile));
    CORVANTA_TRY(const auto frame, pbs::ClientFrame::for_parts(std::move(parts), profile.server_fingerprint));
    // The file only describes the profile for people and tools looking at the folder; the command
    // does not depend on it.
    (void)pbs::PbsClient::write_profile_config(profile);

    process::Command cmd = frame.command(paths::pbs_client_path());
    for (const auto& change : invocation.env) cmd.env.push_back(change);
    for (const auto& a : invocation.leading) cmd.arg(a);
    cmd.arg("--repository=" + frame.repository);
    for (const auto& a : invocation.options) cmd.arg(a);
    apply_namespace(cmd, profile);
    const auto key_id = key_id_override ? key_id_override : profile.encryption_key_id;
    CORVANTA_TRY_VOID(encryption::apply_encryption_to_command(cmd, key_id, key_mode));
    if (key_mode == encryption::KeyMode::Read && !key_id) {
        if (invocation.takes_crypt_mode) {
            cmd.arg("--crypt-mode=none");
        } else {
            CORVANTA_TRY_VOID(encryption::hide_default_key(cmd));
        }
    }
    for (const auto& a : invocation.trailing) cmd.arg(a);
    return cmd;
}

Result<process::Output> run_pbs_command(const profile::BackupProfile& profile, const PbsInvocation& invocation,
                                        std::optional<std::int64_t> key_id_override, encryption::KeyMode key_mode,
                                        std::chrono::milliseconds limit) {
    CORVANTA_TRY(auto cmd, prepare_pbs_command(profile, invocation, key_id_override, key_mode));
    return run_pbs_with_timeout(std::move(cmd), limit);
}

Result<process::Output> run_pbs_with_timeout(process::Command cmd, std::chrono::milliseconds limit) {
    // No terminal input: a client that wanted to ask something must fail rather than wait for an
    // answer nobody can give.
    cmd.stdio(process::StdioPreset::Captured);
    // Its own group, so a time-out also ends helpers that would keep the output pipes open.
    cmd.new_process_group = true;
    cmd.timeout = limit;
    CORVANTA_TRY(auto out, current_stop != nullptr ? run_stoppable(cmd, *current_stop) : process::run(cmd));
    if (out.timed_out) return fail(CoreError::pbs_command(timeout_text(limit)));
    return out;
}

std::string timeout_text(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fmt::format("pbs command timed out after {} minutes", seconds / 60);
}

std::string pbs_stderr(const process::Output& output) {
    const std::string_view trimmed = text::trim_whitespace(output.stderr_text);
    // Ended from outside (the out-of-memory killer, a kill, a shutdown): that is the news. What it
    // printed before only tells how far it came, and "exit code -1" is no code it ever gave.
    if (output.signal && !output.timed_out) {
        std::string said = fmt::format("The backup client was ended by signal {} ({}).", *output.signal,
                                       process::signal_name(*output.signal));
        if (!trimmed.empty()) {
            said += '\n';
            said += trimmed;
        }
        return said;
    }
    if (!trimmed.empty()) return std::string(trimmed);
    return fmt::format("exit code {}", output.exit_code);
}

Result<std::string> require_success(const process::Output& output) {
    if (!output.success()) return fail(CoreError::pbs_command(pbs_stderr(output)));
    return output.stdout_text;
}

Result<void> check_positional_argument(std::string_view text, std::string_view what) {
    if (text.starts_with("-")) return fail(CoreError::pbs_command(fmt::format("{} must not start with '-'", what)));
    return {};
}

}  // namespace corvanta::restore
