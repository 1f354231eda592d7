// Drives the fake backup client (tests/fakes/pbs) from C++ tests: points the system at it, builds
// the modelled server in a state folder inside the sandbox, scripts behaviour and reads back the
// calls it received. See tests/fakes/README.md for the state folder's format.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_value.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::testing {

// One call the fake client received.
struct FakePbsCall {
    std::vector<std::string> args;  // argv without the program
    std::string cwd;
    bool stdin_tty = false;
    std::map<std::string, std::string> env;  // every PBS_* variable, LANGUAGE and any CORVANTA_*_TOKEN
    pid_t pid = 0;

    // The words before the first option or positional argument, e.g. "snapshot list".
    [[nodiscard]] std::string command() const;
    [[nodiscard]] bool has_arg(std::string_view arg) const;
};

class FakePbs {
public:
    // Sets CORVANTA_PBS_CLIENT and CORVANTA_FAKE_PBS_STATE in the sandbox's environment, unsets
    // every inherited PBS_* variable and forgets any cached client path, so the next lookup finds
    // the fake.
    explicit FakePbs(Sandbox& sandbox);

    [[nodiscard]] static std::filesystem::path client_path();
    [[nodiscard]] const std::filesystem::path& state_dir() const { return state_; }

    // The client generation the fake plays (server.json "generation"): "4.x", the default (4.0 to
    // 4.1.7), "4.1.8" (component flags for `list`), "3.x" (3.2.12 and later: the older backup
    // output) or "3.2.7" (3.2.0 to 3.2.7: also no `restore --pattern`, `--rate` only whole bytes
    // from 100000 on). See tests/fakes/README.md.
    void set_generation(std::string_view generation);

    // Writes a key file as `key create` makes it at a terminal, protected by `password` (the real
    // client and the fake take a new key's password only from a terminal). Test preparation only.
    static void make_key(const std::filesystem::path& path, const std::string& password);

    // Server model; every change is written to server.json at once.
    void add_datastore(const std::string& name, const std::vector<std::string>& namespaces = {});
    // Accepts the login `auth_id` with `secret`; `extra` is a JSON object merged into the record
    // ("denied_namespaces", "deny").
    void add_credential(const std::string& auth_id, const std::string& secret, std::string_view extra = "{}");
    // Sets a top-level member of server.json to a JSON value given as text ("fingerprint": the
    // server's self-signed certificate, taken only when PBS_FINGERPRINT or the user's list of
    // accepted servers names it; see the README).
    void set_server_member(const std::string& key, std::string_view json_value);
    // Adds a snapshot record (JSON object text) to a datastore.
    void add_snapshot(const std::string& datastore, std::string_view snapshot_json);
    // The folder holding the files of one archive of a snapshot.
    [[nodiscard]] std::filesystem::path archive_dir(const std::string& datastore, const std::string& ns,
                                                    const std::string& backup_id, const std::string& time_iso,
                                                    const std::string& archive) const;
    // server.json as the fake last wrote it.
    [[nodiscard]] json::Value server() const;
    // The snapshots of a datastore as recorded (all namespaces).
    [[nodiscard]] std::vector<json::Value> snapshots(const std::string& datastore) const;

    // Appends a control rule (JSON object text, see the README).
    void add_rule(std::string_view rule_json);
    void clear_rules();

    [[nodiscard]] std::vector<FakePbsCall> calls() const;
    // The calls of one command (as FakePbsCall::command() names it), in order.
    [[nodiscard]] std::vector<FakePbsCall> calls_of(std::string_view command) const;
    void clear_calls();
    // Pids of helper processes started by `spawn_helper` rules.
    [[nodiscard]] std::vector<pid_t> helper_pids() const;

private:
    void save();
    std::filesystem::path state_;
    json::Value server_;
};

// Copies the flatpak-spawn stand-in into the sandbox's bin folder; host programs are looked up in
// `host_bin` and each call's arguments are appended to `log`.
void install_fake_flatpak_spawn(Sandbox& sandbox, const std::filesystem::path& host_bin,
                                const std::filesystem::path& log);

// The stand-ins of the mount code's tools (mountpoint, fusermount, fusermount3, umount, fuser,
// kill), linked into a sandbox's bin folder so the real ones are never reached. Each call is logged
// as one line "TOOL ARGS...".
class MountToolShims {
public:
    void install(Sandbox& sandbox);
    // The logged calls, oldest first.
    [[nodiscard]] std::vector<std::string> calls() const;
    void clear_calls() const;

private:
    std::filesystem::path log_;
};

// The mark by which the stand-ins and the fake client tell a mounted mount point.
[[nodiscard]] std::filesystem::path mount_mark(const std::filesystem::path& mount_point);

}  // namespace corvanta::testing
