#include "core/jobs/mount_manager.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/client/encryption.hpp"
#include "core/client/pbs/client_env.hpp"
#include "core/client/restore/command.hpp"
#include "core/store/mount_registry.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::mount_manager {

namespace fs = std::filesystem;
using pbs_mount::ActiveMount;
using pbs_mount::MountSnapshotRequest;
using pbs_mount::MountSnapshotResult;
using pbs_mount::UnmountSnapshotResult;

namespace {

constexpr std::string_view kTarget = "corvanta::mount_manager";
constexpr std::chrono::milliseconds kClientKillGrace{2000};

// Reads and drops the rest of a mount client's error output on a thread of its own, until the
// client (and whatever it started) has closed it.
void drain_in_background(const process::Child& client) {
    const int fd = client.stderr_fd() < 0 ? -1 : ::fcntl(client.stderr_fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    try {
        std::thread([fd] {
            std::array<char, 4096> buf{};
            for (;;) {
                const ssize_t n = ::read(fd, buf.data(), buf.size());
                if (n > 0 || (n < 0 && errno == EINTR)) continue;
                break;
            }
            ::close(fd);
        }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

}  // namespace

MountManager::MountWait MountManager::wait_until_mounted(process::Child& client, const fs::path& mount_point) const {
    for (std::uint32_t i = 0; i < options_.ready_attempts; ++i) {
        if (pbs_mount::mount_state(mount_point) == pbs_mount::MountState::Mounted) return MountWait::Mounted;
        // A client that has ended will not mount any more; its error output says why.
        if (auto ended = client.try_wait(); !ended || ended->has_value()) return MountWait::ClientEnded;
        std::this_thread::sleep_for(pbs_mount::kMountReadyInterval);
    }
    return MountWait::TimedOut;
}

UnmountSnapshotResult finish_unmount(std::string_view id, const fs::path& mount_point, const Result<void>& outcome) {
    const std::string text = pbs_mount::path_text(mount_point);
    if (!outcome) {
        const auto* own = outcome.error().get<CoreError::PbsCommand>();
        std::string reason = own != nullptr ? own->text : outcome.error().display();
        if (!text::contains(reason, text)) {
            reason = i18n::tr_fmt("Could not disconnect the mount at {path}: {reason}",
                                  {{"path", text}, {"reason", reason}});
        }
        return UnmountSnapshotResult{false, std::move(reason)};
    }
    if (pbs_mount::is_mountpoint_active(mount_point)) {
        return UnmountSnapshotResult{
            false,
            i18n::tr_fmt("The mount at {path} is still active (disconnect it by hand with `fusermount -uz {path}`).",
                         {{"path", text}})};
    }
    log::info(kTarget, "snapshot mount disconnected", {{"mount_id", id}, {"mount_point", text}});
    return UnmountSnapshotResult{true, std::nullopt};
}

MountManager::MountManager() : MountManager(Options{}) {}

MountManager::MountManager(Options options) : options_(options) { mount_registry::prune_mount_registry(); }

MountManager::~MountManager() {
    std::lock_guard lock(mu_);
    for (auto& [id, session] : sessions_) session.client.detach();
}

Result<MountSnapshotResult> MountManager::mount(const MountSnapshotRequest& request,
                                                const profile::BackupProfile& profile) {
    if (auto problem =
            pbs_mount::fuse_problem("FUSE is not available (install fuse3, user must be allowed to use FUSE)."))
        return MountSnapshotResult{false, std::move(*problem), std::nullopt};
    const std::string id = pbs_mount::mount_session_id(request.profile_id, request.snapshot, request.archive_name);
    // The names become folder names and client arguments: they must give a folder of its own
    // below the mounts folder and must not read as an option.
    const auto mount_point =
        pbs_mount::checked_mount_point_for(request.profile_id, request.snapshot, request.archive_name);
    if (!mount_point) {
        return fail(CoreError::pbs_command("invalid snapshot or archive name for a mount: it must not be empty, "
                                           "\".\" or \"..\" as a folder name, nor begin with \"-\""));
    }
    const std::string point_key = mount_point->native();

    // One mount per mount point at a time: a second client on the same point would fail or stack
    // on the first, and the session of the loser would then take the winner's mount down with it.
    // A call for a point being mounted waits for that mount (the lock is released meanwhile) and
    // then answers with its session, or with its failure when it was the same archive.
    auto mine = std::make_shared<Mounting>();
    mine->id = id;
    {
        std::unique_lock lock(mu_);
        for (;;) {
            auto it = sessions_.find(id);
            if (it != sessions_.end()) return MountSnapshotResult{true, std::nullopt, it->second.mount};
            auto under_way = mounting_.find(point_key);
            if (under_way == mounting_.end()) break;
            const auto other = under_way->second;
            log::info(kTarget, "waiting for the mount under way at the same mount point",
                      {{"mount_id", id}, {"mount_point", pbs_mount::path_text(*mount_point)}});
            mounting_done_.wait(lock, [&] { return other->done; });
            const bool failed = other->outcome && !(*other->outcome && (*other->outcome)->ok);
            if (other->id == id && failed) return *other->outcome;
        }
        mounting_.emplace(point_key, mine);
    }
    // Whatever way the mount ends, the calls waiting for it are let go (without an outcome when it
    // ended by an exception: they then try for themselves).
    struct Finish {
        MountManager& self;
        const std::string& key;
        Mounting& mounting;
        ~Finish() {
            {
                std::lock_guard lock(self.mu_);
                mounting.done = true;
                self.mounting_.erase(key);
            }
            self.mounting_done_.notify_all();
        }
    } finish{*this, point_key, *mine};
    auto outcome = mount_at(request, profile, id, *mount_point);
    mine->outcome = outcome;  // read by waiters only once `done` is set under the lock
    return outcome;
}

Result<MountSnapshotResult> MountManager::mount_at(const MountSnapshotRequest& request,
                                                   const profile::BackupProfile& profile, const std::string& id,
                                                   const fs::path& mount_point) {
    if (auto problem = pbs_mount::fuse_problem(
            "FUSE is not available on this system (install fuse3 and ensure /dev/fuse exists)."))
        return fail(CoreError::pbs_command(std::move(*problem)));
    CORVANTA_TRY_VOID(paths::ensure_data_dirs());
    std::error_code ec;
    fs::create_directories(mount_point, ec);
    if (ec) return fail(CoreError::io_errno(ec.value()));
    if (pbs_mount::is_mountpoint_active(mount_point)) {
        return fail(
            CoreError::pbs_command(fmt::format("mount point {} is already in use", pbs_mount::path_text(mount_point))));
    }

    restore::PbsInvocation invocation;
    invocation.leading = {"mount", request.snapshot, request.archive_name, mount_point.native()};
    invocation.trailing = {"--verbose=true"};
    CORVANTA_TRY(auto cmd, restore::prepare_pbs_command(profile, invocation, request.encryption_key_id,
                                                        encryption::KeyMode::Read));
    // Its error output says why a mount failed; once the mount works it is read and dropped, so it
    // never fills up and stalls the client.
    cmd.stdio(process::StdioPreset::ErrorsOnly);
    cmd.new_process_group = true;
    cmd.timeout.reset();
    cmd.kill_grace = kClientKillGrace;
    CORVANTA_TRY(auto client, process::Child::spawn(std::move(cmd)));

    if (const auto waited = wait_until_mounted(client, mount_point); waited != MountWait::Mounted) {
        (void)client.signal_group(SIGKILL);  // refused when it has ended already
        auto ended = client.wait(process::Clock::now() + options_.client_exit_wait);
        (void)pbs_mount::force_unmount(mount_point);
        // A client that gave up says why; one ended here for taking too long said only how far it got.
        if (ended && waited == MountWait::ClientEnded) {
            if (auto said = pbs::pbs_client_error_message(ended->stderr_text)) {
                log::warn(kTarget, "snapshot mount failed", {{"mount_id", id}, {"error", *said}});
                return MountSnapshotResult{false, fmt::format("Mount failed: {}", *said), std::nullopt};
            }
        }
        return MountSnapshotResult{false, "Mount did not become ready in time. Check PBS reachability and encryption key.",
                                   std::nullopt};
    }
    drain_in_background(client);

    ActiveMount active;
    active.id = id;
    active.profile_id = request.profile_id;
    active.profile_name = profile.name;
    active.snapshot = request.snapshot;
    active.archive_name = request.archive_name;
    active.source_label = request.source_label.empty() ? request.archive_name : request.source_label;
    active.mount_point = pbs_mount::path_text(mount_point);
    active.started_at = time::now();
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it != sessions_.end()) {
            // Cannot happen while the mounts of one point are made one at a time; should it, the
            // older session's client is left running rather than ended under its mount.
            it->second.client.detach();
            sessions_.erase(it);
        }
        sessions_.emplace(id, Session{std::move(client), active, ++next_serial_});
    }
    mount_registry::register_mount(active);
    log::info(kTarget, "snapshot archive mounted via FUSE",
              {{"mount_id", id}, {"mount_point", active.mount_point}, {"profile", profile.name},
               {"archive", request.archive_name}});
    return MountSnapshotResult{true, std::nullopt, active};
}

Result<void> MountManager::detach_then_end(Session& session, const fs::path& mount_point) {
    auto outcome = pbs_mount::force_unmount(mount_point);
    // A detached client ends by itself; one that does not is ended (TERM to its group, KILL after
    // the grace period) and reaped.
    (void)session.client.wait(process::Clock::now() + options_.client_exit_wait);
    return outcome;
}

UnmountSnapshotResult MountManager::unmount(const std::string& id) {
    auto fallback = mount_registry::resolve_mount_path(id);
    if (!fallback) fallback = guess_mount_point_from_id(id);

    // The session is taken out under the lock and detached without it.
    std::optional<Session> session;
    {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        if (it != sessions_.end()) {
            session.emplace(std::move(it->second));
            sessions_.erase(it);
        }
    }
    if (session) {
        const fs::path mount_point(session->mount.mount_point);
        auto outcome = detach_then_end(*session, mount_point);
        mount_registry::unregister_mount(id);
        mount_registry::unregister_mount_point(session->mount.mount_point);
        return finish_unmount(id, mount_point, outcome);
    }

    if (!fallback) {
        mount_registry::unregister_mount(id);
        return UnmountSnapshotResult{true, std::nullopt};
    }
    // force_unmount() refuses, before running anything, a path that is not one of this program's
    // mount folders.
    auto outcome = pbs_mount::force_unmount(*fallback);
    mount_registry::unregister_mount(id);
    mount_registry::unregister_mount_point(pbs_mount::path_text(*fallback));
    return finish_unmount(id, *fallback, outcome);
}

bool MountManager::knows(const std::string& id) {
    {
        std::lock_guard lock(mu_);
        if (sessions_.count(id) != 0) return true;
    }
    auto point = mount_registry::resolve_mount_path(id);
    if (!point) point = guess_mount_point_from_id(id);
    // Only this program's mount folders are probed: an id never makes a tool look elsewhere.
    return point && pbs_mount::is_confined_mount_point(*point) && pbs_mount::is_mountpoint_active(*point);
}

void MountManager::sync_dead_sessions() {
    // Whether a client has ended is asked under the lock (it does not block); the mount points are
    // probed and detached without it.
    struct Probe {
        std::string id;
        std::uint64_t serial = 0;
        fs::path mount_point;
        bool ended = false;
    };
    std::vector<Probe> probes;
    {
        std::lock_guard lock(mu_);
        for (auto& [id, session] : sessions_) {
            auto ended = session.client.try_wait();
            probes.push_back({id, session.serial, fs::path(session.mount.mount_point), !ended || ended->has_value()});
        }
    }
    std::erase_if(probes, [](const Probe& p) { return !p.ended && pbs_mount::is_mountpoint_active(p.mount_point); });
    if (probes.empty()) return;

    std::vector<Session> dead;
    {
        std::lock_guard lock(mu_);
        for (const auto& p : probes) {
            auto it = sessions_.find(p.id);
            // A session unmounted or replaced meanwhile is not the one probed.
            if (it == sessions_.end() || it->second.serial != p.serial) continue;
            dead.push_back(std::move(it->second));
            sessions_.erase(it);
        }
    }
    for (auto& session : dead) {
        (void)pbs_mount::force_unmount(fs::path(session.mount.mount_point));
        log::warn(kTarget, "removed stale mount session", {{"mount_id", session.mount.id}});
        session.client.detach();
    }
}

std::vector<ActiveMount> MountManager::list_active() {
    sync_dead_sessions();
    std::map<std::string, ActiveMount> by_id;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, session] : sessions_) by_id.emplace(id, session.mount);
    }
    for (auto& m : mount_registry::list_known_active_mounts()) {
        const std::string key = m.id;
        by_id.emplace(key, std::move(m));
    }
    std::vector<ActiveMount> out;
    out.reserve(by_id.size());
    for (auto& [id, m] : by_id) out.push_back(std::move(m));
    return out;
}

void MountManager::unmount_profile(std::int64_t profile_id) {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, session] : sessions_) {
            if (session.mount.profile_id == profile_id) ids.push_back(id);
        }
    }
    for (const auto& id : ids) (void)unmount(id);
}

Result<void> MountManager::unmount_all() {
    std::vector<std::string> failures;
    for (const auto& m : list_active()) {
        auto result = unmount(m.id);
        if (!result.ok) {
            failures.push_back(
                result.message.value_or(i18n::tr_fmt("{path}: unknown error", {{"path", m.mount_point}})));
        }
    }
    {
        std::lock_guard lock(mu_);
        for (auto& [id, session] : sessions_) session.client.detach();
        sessions_.clear();
    }
    if (failures.empty()) return {};
    return fail(CoreError::pbs_command(i18n::tr_fmt("Not all mounts could be disconnected: {failures}",
                                                    {{"failures", fmt::format("{}", fmt::join(failures, "; "))}})));
}

std::optional<fs::path> MountManager::guess_mount_point_from_id(std::string_view id) {
    const auto first = id.find('|');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = id.find('|', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto profile_id = text::parse_decimal_i64(id.substr(0, first));
    if (!profile_id) return std::nullopt;
    return pbs_mount::mount_point_for(*profile_id, id.substr(first + 1, second - first - 1), id.substr(second + 1));
}

}  // namespace corvanta::mount_manager
