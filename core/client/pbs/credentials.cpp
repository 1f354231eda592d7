/*
 * Finds out whether a backup client can be run and whether a server accepts a login, by running
 * the client program and reading its exit status and error output. A preflight goes from local
 * checks through a version probe and a TCP test to the credential check, which tries `list` with
 * one way of writing the login after another until one is accepted. Each run is sorted into an
 * outcome kind, and that kind decides whether the next candidate is tried. Threads share two
 * atomic time limits and one remembered Ready answer under a mutex; the rest works on its
 * arguments alone.
 */
#include "core/client/pbs/credentials.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/client_env.hpp"
#include "core/model/auth_id.hpp"

namespace corvanta::pbs {

namespace fs = std::filesystem;
using pbs_repository::PbsRepositoryParts;

namespace {

constexpr std::string_view kCredentialsLog = "corvanta::pbs";
constexpr std::uint16_t kDefaultPort = pbs_repository::kDefaultPort;

// Used for log fields only, where an absent namespace still needs a text.
std::string ns_field(const std::optional<std::string>& ns) { return ns ? *ns : std::string("none"); }

// The text of a system failure without the "i/o error" wording around it.
std::string system_error_text(const CoreError& e) { return e.cause().value_or(e.display()); }

}  // namespace

// ---- client availability -----------------------------------------------------------------------

namespace {

// Atomic because a probe may read the limit while another thread sets it.
std::atomic<std::int64_t> g_version_probe_ms{kVersionProbeLimit.count()};

std::chrono::milliseconds version_probe_limit() { return std::chrono::milliseconds(g_version_probe_ms.load()); }

// Only an exit with success counts as Ready. A program that cannot be started and one that exits
// with an error both come out as Missing, so callers need not tell them apart.
ClientState run_version_probe(process::Command cmd) {
    clear_inherited_client_env(cmd);
    cmd.stdio(process::StdioPreset::Silent);
    // Whatever a hanging client started ends with it.
    cmd.new_process_group = true;
    cmd.timeout = version_probe_limit();
    cmd.kill_grace = std::chrono::seconds(1);
    auto out = process::run(cmd);
    if (!out) return ClientState::Missing;
    // Tested before success(), so that a run ended by the limit is reported as NotAnswering and
    // does not fall through to Missing.
    if (out->timed_out) {
        log::warn(kCredentialsLog, "backup client did not answer its version probe",
                  {{"program", cmd.program}, {"limit_ms", static_cast<std::int64_t>(version_probe_limit().count())}});
        return ClientState::NotAnswering;
    }
    return out->success() ? ClientState::Ready : ClientState::Missing;
}

}  // namespace

// A negative limit becomes 0. The "did not answer" sentence is built from the same value, so a
// change here also changes that text.
void set_version_probe_limit(std::chrono::milliseconds limit) {
    g_version_probe_ms.store(std::max<std::int64_t>(limit.count(), 0));
}

ClientState probe_pbs_binary(const fs::path& client) {
    return run_version_probe(process::Command(client.string(), {"version"}));
}

// Asks for the client outside the sandbox. A failure of flatpak-spawn itself and a client absent
// on the host both end as Missing.
ClientState probe_flatpak_host_pbs() {
    return run_version_probe(
        process::Command("flatpak-spawn", {"--host", std::string(paths::kPbsClientProgram), "version"}));
}

namespace {

// 0 means no answer is kept, and then each client_state() call runs a probe.
std::atomic<std::int64_t> g_answer_kept_ms{0};

// The program file a Ready answer stands for.
struct ClientFile {
    std::string path;
    // Device and inode tell the file itself: a new program renamed over the old path differs here
    // even when size and modification time are equal.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    // The change time also moves when content is rewritten and the modification time is then set
    // back, which mtime_ns alone would not show.
    std::int64_t ctime_ns = 0;
    friend bool operator==(const ClientFile&, const ClientFile&) = default;
};

// None for a path that is absent or no regular file, and then nothing is remembered for it. stat()
// follows symbolic links, so a link is described by its target and a replaced target is noticed.
std::optional<ClientFile> client_file(const fs::path& client) {
    struct stat st {};
    if (::stat(client.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    constexpr std::int64_t kNs = 1'000'000'000;
    // Both times are joined into one nanosecond count: 5 s and 20 ns become 5,000,000,020.
    return ClientFile{client.string(),
                      st.st_dev,
                      st.st_ino,
                      st.st_size,
                      std::int64_t{st.st_mtim.tv_sec} * kNs + st.st_mtim.tv_nsec,
                      std::int64_t{st.st_ctim.tv_sec} * kNs + st.st_ctim.tv_nsec};
}

// Holds a single answer, and only a Ready one; `when` has a meaning only while `file` is set.
struct KeptAnswer {
    std::mutex mutex;
    std::optional<ClientFile> file;              // guarded by mutex: the client that answered Ready
    std::chrono::steady_clock::time_point when;  // guarded by mutex: when it did
};

// Built on first use, which the language makes thread-safe, so no order of static initialisation
// matters.
KeptAnswer& kept_answer() {
    static KeptAnswer instance;
    return instance;
}

}  // namespace

// Setting the duration also forgets the current answer, so an answer taken under the old duration
// is not served under the new one. Negative values count as 0, which turns keeping off.
void set_version_answer_kept(std::chrono::milliseconds kept) {
    g_answer_kept_ms.store(std::max<std::int64_t>(kept.count(), 0));
    std::lock_guard lock(kept_answer().mutex);
    kept_answer().file.reset();
}

ClientState client_state() {
    const fs::path client = paths::resolve_pbs_client_binary();
    const auto kept_for = std::chrono::milliseconds(g_answer_kept_ms.load());
    // The file is described before the probe runs. If the program is replaced during the probe,
    // the answer is stored under the old description and the next call does not match it.
    const auto file = kept_for.count() > 0 ? client_file(client) : std::nullopt;
    KeptAnswer& kept = kept_answer();
    // The lock covers the comparison only and is released before the probe, so a hanging client
    // does not hold up other threads on the mutex; two callers may therefore probe at the same
    // time.
    if (file) {
        std::lock_guard lock(kept.mutex);
        // An empty kept.file never equals the filled `file`. With 60 s to keep, an answer 59 s old
        // is served, while one exactly 60 s old is probed again.
        if (kept.file == file && std::chrono::steady_clock::now() - kept.when < kept_for) return ClientState::Ready;
    }
    if (paths::is_file(client)) {
        const ClientState state = probe_pbs_binary(client);
        if (file) {
            std::lock_guard lock(kept.mutex);
            // Any other state clears the entry, so a client that has been repaired is noticed on
            // the next call instead of after the keeping time.
            kept.file = state == ClientState::Ready ? file : std::nullopt;
            kept.when = std::chrono::steady_clock::now();
        }
        // A client that hangs is the final answer; only Missing goes on to the host's client.
        if (state != ClientState::Missing) return state;
    }
    if (!paths::is_flatpak_runtime()) return ClientState::Missing;
    // The host's answer is not remembered, as there is no local file to compare it with; each call
    // that gets here starts a probe.
    return probe_flatpak_host_pbs();
}

bool is_available() { return client_state() == ClientState::Ready; }

// None means the client can be used; callers take any text as the reason to stop.
std::optional<std::string> client_state_problem(ClientState state) {
    switch (state) {
        case ClientState::Ready: return std::nullopt;
        case ClientState::Missing: return std::string("proxmox-backup-client not found");
        case ClientState::NotAnswering: break;
    }
    // Whole seconds, rounded down: a limit of 1500 ms reads as "1 seconds".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(version_probe_limit()).count();
    return fmt::format("proxmox-backup-client did not answer within {} seconds", seconds);
}

// Prefers the text after "client version:" and stops at the first such line that has one. Without
// it the first non-blank line is returned whole, and blank output gives none. The label is matched
// case-sensitively at the start of the trimmed line.
std::optional<std::string> parse_client_version(std::string_view output) {
    std::optional<std::string> labelled;
    std::optional<std::string> first;
    text::for_each_line(output, [&](std::string_view raw) {
        const std::string_view line = text::trim_whitespace(raw);
        if (line.empty()) return false;
        if (!first) first = std::string(line);
        constexpr std::string_view kLabel = "client version:";
        if (line.starts_with(kLabel)) {
            const std::string_view rest = text::trim_whitespace(line.substr(kLabel.size()));
            if (!rest.empty()) {
                labelled = std::string(rest);
                return true;
            }
        }
        return false;
    });
    return labelled ? labelled : first;
}

// Neither uses nor updates the kept answer, and asks the resolved program only, not the host's
// client. A failed start, a timeout and an error exit all give none.
std::optional<std::string> pbs_client_version(std::chrono::milliseconds limit) {
    process::Command cmd(paths::resolve_pbs_client_binary().string(), {"version"});
    clear_inherited_client_env(cmd);
    cmd.stdio(process::StdioPreset::OutputOnly);
    cmd.new_process_group = true;
    cmd.timeout = limit;
    cmd.kill_grace = std::chrono::seconds(1);
    auto out = process::run(cmd);
    if (!out || out->timed_out || !out->success()) return std::nullopt;
    return parse_client_version(out->stdout_text);
}

// ---- credential check --------------------------------------------------------------------------

namespace {

// Runs a complete `list` command and sorts the result. Refused and Unsupported let the caller try
// its next candidate; StartFailed and TimedOut end the check.
AttemptOutcome run_list_attempt(process::Command cmd, std::chrono::milliseconds limit) {
    cmd.stdio(process::StdioPreset::Captured);
    cmd.new_process_group = true;
    cmd.timeout = limit;
    auto out = process::run(cmd);
    if (!out) return {AttemptOutcome::Kind::StartFailed, system_error_text(out.error())};
    if (out->timed_out) return {AttemptOutcome::Kind::TimedOut, "credential check timed out"};
    if (out->success()) return {AttemptOutcome::Kind::Accepted, {}};
    // Taken from the error output; the fixed text stands in when that output is blank. "Error:
    // permission check failed." gives "permission check failed." and ends as Refused, while
    // "Error: parameter verification failed - 'ns': schema does not allow additional properties."
    // names the option ns and ends as Unsupported.
    std::string message = pbs_client_error_message(out->stderr_text).value_or("pbs authentication failed");
    // An older client rejects the options it does not have before it contacts the server.
    if (!unknown_client_options(out->stderr_text).empty()) return {AttemptOutcome::Kind::Unsupported, std::move(message)};
    return {AttemptOutcome::Kind::Refused, std::move(message)};
}

// An attempt the client does not support leaves the earlier failure as the answer: a client
// without the component flags would otherwise replace the real reason (a wrong secret, a namespace
// it may not list) with its schema text.
bool skipped_as_unsupported(const AttemptOutcome& attempt, std::string_view label) {
    // True tells the loop to go on without touching its last failure.
    if (attempt.kind != AttemptOutcome::Kind::Unsupported) return false;
    log::debug(kCredentialsLog, "pbs credential attempt not supported by this client",
               {{"mode", std::string(label)}, {"message", attempt.message}});
    return true;
}

}  // namespace

// Gives the login as one repository string, the same text in the argument and in the environment.
// The secret travels in the frame and is not among the arguments.
AttemptOutcome run_pbs_list_repository(const PbsRepositoryParts& parts, std::string_view repository,
                                       std::string_view secret, const std::optional<std::string>& ns,
                                       const std::optional<std::string>& fingerprint, std::chrono::milliseconds limit) {
    const ClientFrame frame{parts, std::string(repository), std::string(secret), fingerprint};
    process::Command cmd = frame.command(paths::resolve_pbs_client_binary());
    cmd.arg("list");
    cmd.arg("--repository=" + frame.repository);
    // Decided by presence, not content: an empty namespace would be sent as "--ns=", so
    // verify_credentials() turns it into none beforehand.
    if (ns) cmd.arg("--ns=" + *ns);
    return run_list_attempt(std::move(cmd), limit);
}

// Gives the login in separate options instead of one repository string; the environment still
// comes from a frame built for the same auth id.
AttemptOutcome run_pbs_list(const PbsRepositoryParts& parts, std::string_view auth_id, std::string_view secret,
                            const std::optional<std::string>& ns, const std::optional<std::string>& fingerprint,
                            std::chrono::milliseconds limit) {
    const auto server = parts.server_and_port();
    process::Command cmd = ClientFrame::for_auth_id(parts, auth_id, std::string(secret), fingerprint)
                               .command(paths::resolve_pbs_client_binary());
    cmd.arg("list");
    cmd.arg("--auth-id=" + std::string(auth_id));
    // The option takes a bare address: an IPv6 address in brackets (as the repository text writes
    // it) is refused as no server name at all.
    std::string_view host = server.host;
    // "[::1]" becomes "::1". The size test leaves a bare "[]" as it is. `host` is a view into
    // `server`, which has to outlive it.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    cmd.arg("--server=" + std::string(host));
    cmd.arg("--datastore=" + parts.datastore);
    if (server.port != kDefaultPort) cmd.arg(fmt::format("--port={}", server.port));
    if (ns) cmd.arg("--ns=" + *ns);
    return run_list_attempt(std::move(cmd), limit);
}

// Tries the repository strings first, then the separate options; the first acceptance ends the
// check. When none is accepted the last refusal is the answer: two refused repository strings
// followed by unsupported options return the second refusal.
CheckOutcome run_credential_list_check(const PbsRepositoryParts& parts, const std::optional<std::string>& ns,
                                       const std::optional<std::string>& fingerprint,
                                       std::chrono::milliseconds attempt_limit) {
    const std::string secret = parts.api_token_secret();
    std::optional<std::string> last_failure;

    for (const auto& candidate : parts.repository_cli_candidates()) {
        log::debug(kCredentialsLog, "verifying pbs credentials (--repository)",
                   {{"mode", candidate.label}, {"repo_arg", candidate.value}, {"ns", ns_field(ns)}});
        auto attempt = run_pbs_list_repository(parts, candidate.value, secret, ns, fingerprint, attempt_limit);
        if (attempt.kind == AttemptOutcome::Kind::Accepted) return {};
        if (skipped_as_unsupported(attempt, candidate.label)) continue;
        // A client that cannot start or a server that does not answer would most likely fail the
        // next candidate as well. Stopping here keeps the wait to one limit: with 20 s per attempt
        // and four candidates, 20 s instead of 80 s.
        if (attempt.kind != AttemptOutcome::Kind::Refused) return tl::unexpected(std::move(attempt.message));
        log::debug(kCredentialsLog, "pbs --repository auth failed",
                   {{"mode", candidate.label}, {"message", attempt.message}});
        last_failure = std::move(attempt.message);
    }

    // Reached also after refusals above, since the client may accept the same login in this form.
    // The outcomes are handled by the same rules.
    for (const auto& candidate : parts.auth_id_candidates()) {
        log::debug(kCredentialsLog, "verifying pbs credentials (component flags)",
                   {{"mode", candidate.label}, {"auth_id", candidate.value}, {"ns", ns_field(ns)}});
        auto attempt = run_pbs_list(parts, candidate.value, secret, ns, fingerprint, attempt_limit);
        if (attempt.kind == AttemptOutcome::Kind::Accepted) return {};
        if (skipped_as_unsupported(attempt, candidate.label)) continue;
        if (attempt.kind != AttemptOutcome::Kind::Refused) return tl::unexpected(std::move(attempt.message));
        log::debug(kCredentialsLog, "pbs auth attempt failed",
                   {{"mode", candidate.label}, {"message", attempt.message}});
        last_failure = std::move(attempt.message);
    }
    // The fixed text is used when no attempt was refused: there were no candidates, or the client
    // supported none of them.
    return tl::unexpected(last_failure.value_or("pbs authentication failed"));
}

// Checks what can be told locally before any login is tried, and returns the first problem as the
// message. A result that is ok carries no message.
profile::CredentialVerifyResult verify_credentials(std::string_view repository, const std::optional<std::string>& ns,
                                                   const std::optional<std::string>& fingerprint,
                                                   const CheckLimits& limits) {
    using profile::CredentialVerifyResult;
    auto parsed = PbsRepositoryParts::parse(repository);
    if (!parsed) return CredentialVerifyResult{false, std::string(pbs_repository::display(parsed.error()))};
    PbsRepositoryParts parts = std::move(*parsed);
    // The user and token read once, as a save reads them; the candidates are built from that
    // reading, so the test logs in only as the auth id a backup would.
    auto login = auth_id::read_parts_login(parts);
    if (!login) return CredentialVerifyResult{false, std::move(login.error())};
    // Has to come before the candidates are asked for, as they are built from `parts`.
    auth_id::apply_login(parts, *login);

    if (auto problem = client_state_problem(client_state())) return CredentialVerifyResult{false, std::move(problem)};
    if (auto message = validate_pbs_client_params(parts, ns)) return CredentialVerifyResult{false, std::move(message)};

    // An empty namespace means the same as none, so no --ns is sent and the namespace handling
    // below is skipped.
    const std::optional<std::string> effective_ns = (ns && !ns->empty()) ? ns : std::nullopt;
    auto outcome = run_credential_list_check(parts, effective_ns, fingerprint, limits.attempt);
    if (outcome) return CredentialVerifyResult{true, std::nullopt};

    // Only a check that sent a namespace can have failed because of it; otherwise the client's
    // text is passed on as it is.
    if (effective_ns) {
        if (looks_like_namespace_invalid(outcome.error())) {
            log::warn(kCredentialsLog, "pbs namespace name rejected by server", {{"message", outcome.error()}});
            return CredentialVerifyResult{
                false, std::string("The namespace contains invalid characters. Allowed: letters (A-Z/a-z), digits, "
                                   "'-' and '/'. Please remove '\\' and spaces.")};
        }
        // The login may be valid and merely lack the right to list this namespace. The check
        // without --ns then decides, so an ok from here says that the login was accepted, not that
        // the namespace can be listed.
        if (looks_like_namespace_list_permission_denied(outcome.error())) {
            log::debug(kCredentialsLog, "namespace list denied; retrying credential check without --ns",
                       {{"err", outcome.error()}});
            auto retry = run_credential_list_check(parts, std::nullopt, fingerprint, limits.attempt);
            if (retry) return CredentialVerifyResult{true, std::nullopt};
            log::warn(kCredentialsLog, "pbs credential verification failed", {{"message", retry.error()}});
            // The retry's reason is returned, not the earlier namespace refusal.
            return CredentialVerifyResult{false, retry.error()};
        }
    }
    log::warn(kCredentialsLog, "pbs credential verification failed", {{"message", outcome.error()}});
    return CredentialVerifyResult{false, outcome.error()};
}

// ---- preflight ---------------------------------------------------------------------------------

CheckOutcome check_repository_accessible(std::string_view repository, const std::optional<std::string>& ns,
                                         const std::optional<std::string>& fingerprint, const CheckLimits& limits) {
    // The steps run from cheap to costly, and each failure has its own wording, so the user learns
    // whether the settings, the client, the network or the login is at fault.
    auto parts = PbsRepositoryParts::parse(repository);
    if (!parts) {
        return tl::unexpected("invalid PBS connection settings: " + std::string(pbs_repository::display(parts.error())));
    }
    // A stored profile without its secret: no client runs, so no server can have refused it.
    if (text::trim_whitespace(parts->api_token_secret()).empty())
        return tl::unexpected(auth_id::secret_missing_sentence());
    // verify_credentials() asks for the client state again. While a Ready answer is kept, that
    // second question costs a stat() instead of another run of the client.
    if (auto problem = client_state_problem(client_state())) return tl::unexpected(std::move(*problem));
    const std::string address = parts->tcp_connect_address();
    // Has its own limit, so an unreachable host is named as a network problem without first
    // waiting out a login attempt.
    if (!tcp_reachable(address, limits.tcp)) {
        return tl::unexpected(fmt::format("cannot reach {} (network or firewall); PBS port is usually 8007", address));
    }
    // Receives the original text rather than `parts`, because it parses and reads the login
    // itself.
    const auto answer = verify_credentials(repository, ns, fingerprint, limits);
    if (!answer.ok) {
        return tl::unexpected(fmt::format("PBS at {} rejected the connection: {}", address,
                                          answer.message.value_or("authentication failed")));
    }
    return {};
}

}  // namespace corvanta::pbs
