#include "tests/support/fake_pbs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "core/base/paths.hpp"
#include "core/base/process.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace corvanta::testing {

namespace fs = std::filesystem;

namespace {

json::Value parse_or_throw(std::string_view text) {
    auto v = json::parse_value(text);
    if (!v) throw std::runtime_error("bad JSON in test: " + v.error().text() + ": " + std::string(text));
    return std::move(*v);
}

// Empty text counts as "nothing written yet" and gives the fallback; text that is there but
// malformed throws.
json::Value read_json_file(const fs::path& path, std::string_view fallback) {
    std::string text = read_file(path);
    if (text.empty()) return parse_or_throw(fallback);
    return parse_or_throw(text);
}

// Writes a neighbouring file and renames it over the target. Within one folder the rename is
// atomic, so a client process reading at that moment gets the old text or the new, never half of
// one.
void write_json_file(const fs::path& path, const json::Value& value) {
    const fs::path tmp = path.string() + ".tmp";
    Sandbox::write_file(tmp, json::to_json(value));
    fs::rename(tmp, path);
}

// The "%XX" quoting of a namespace used in the data folder's names (nothing is left unquoted
// but letters, digits and "_.-~").
std::string quote_ns(const std::string& ns) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte above 127 in a signed char would shift to a negative index
    // into `hex`. Example: '/' is 0x2F, so the indexes are 2 and 15 and "team/a" becomes
    // "team%2Fa".
    for (unsigned char c : ns) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string FakePbsCall::command() const {
    std::string out;
    std::size_t taken = 0;
    // Three commands have a subcommand and take two words, others one. So "snapshot list --x"
    // gives "snapshot list", while "restore host/pc1 root.pxar" gives just "restore". Arguments
    // that begin with an option give an empty name.
    const std::size_t width = (!args.empty() && (args[0] == "snapshot" || args[0] == "catalog" || args[0] == "key")) ? 2 : 1;
    for (const auto& a : args) {
        if (taken == width || a.starts_with("-")) break;
        if (!out.empty()) out += ' ';
        out += a;
        ++taken;
    }
    return out;
}

bool FakePbsCall::has_arg(std::string_view arg) const {
    for (const auto& a : args) {
        if (a == arg) return true;
    }
    return false;
}

FakePbs::FakePbs(Sandbox& sandbox) : state_(sandbox.root() / "pbs-server") {
    // Client settings of whoever runs the tests must not leak into what the fake sees.
    std::vector<std::string> inherited;
    // The names are gathered first and unset afterwards, because unsetting may change the array
    // this loop walks.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("PBS_")) inherited.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : inherited) sandbox.env().unset(name);
    fs::create_directories(state_);
    server_ = parse_or_throw(R"({"datastores":{},"credentials":[]})");
    // Puts an empty server on disk at once, so a client started before any datastore is added
    // still finds a server.json.
    save();
    sandbox.env().set("CORVANTA_PBS_CLIENT", client_path().string());
    sandbox.env().set("CORVANTA_FAKE_PBS_STATE", state_.string());
    paths::detail::reset_pbs_client_path_for_tests();
}

fs::path FakePbs::client_path() { return fakes_dir() / "pbs" / paths::kPbsClientProgram; }

void FakePbs::save() { write_json_file(state_ / "server.json", server_); }

void FakePbs::set_generation(std::string_view generation) {
    // set_server_member() parses its value as JSON, so the plain word has to be turned into a
    // quoted JSON string first.
    set_server_member("generation", json::to_json(json::Value(std::string(generation))));
}

// Lets the fake program itself write the key, with the password set on that one command instead of
// in the sandbox's environment. Throws both when the program cannot be run and when it ends with a
// failure.
void FakePbs::make_key(const fs::path& path, const std::string& password) {
    process::Command cmd(client_path().string(), {"corvanta-fake-make-key", path.string()});
    cmd.set_env("PBS_ENCRYPTION_PASSWORD", password);
    auto out = process::run(cmd);
    if (!out || !out->success()) {
        throw std::runtime_error("the fake could not make a key: " + (out ? out->stderr_text : out.error().display()));
    }
}

// Adding a name that exists replaces its record, and its snapshots go with it.
void FakePbs::add_datastore(const std::string& name, const std::vector<std::string>& namespaces) {
    server_ = server();
    json::Value store = parse_or_throw(R"({"namespaces":[],"snapshots":[]})");
    json::Value::Array ns;
    for (const auto& n : namespaces) ns.emplace_back(n);
    store.set("namespaces", json::Value(std::move(ns)));
    // get() points into server_, so the member is copied, changed and put back.
    json::Value stores = *server_.get("datastores");
    stores.set(name, std::move(store));
    server_.set("datastores", std::move(stores));
    save();
}

void FakePbs::add_credential(const std::string& auth_id, const std::string& secret, std::string_view extra) {
    server_ = server();
    json::Value cred = parse_or_throw(extra);
    // Set after `extra` is parsed, so the arguments win over members of the same name in it.
    cred.set("auth_id", json::Value(auth_id));
    cred.set("secret", json::Value(secret));
    json::Value creds = *server_.get("credentials");
    // Appended without looking for the same login, so adding it twice leaves two records.
    creds.as_array()->push_back(std::move(cred));
    server_.set("credentials", std::move(creds));
    save();
}

void FakePbs::set_server_member(const std::string& key, std::string_view json_value) {
    server_ = server();
    server_.set(key, parse_or_throw(json_value));
    save();
}

// Both an unknown datastore and malformed snapshot text throw before save(), which leaves
// server.json as it was.
void FakePbs::add_snapshot(const std::string& datastore, std::string_view snapshot_json) {
    server_ = server();
    json::Value stores = *server_.get("datastores");
    const json::Value* existing = stores.get(datastore);
    if (existing == nullptr) throw std::runtime_error("no such fake datastore: " + datastore);
    json::Value store = *existing;
    // A store without a "snapshots" member starts with an empty list.
    json::Value snaps = store.get("snapshots") ? *store.get("snapshots") : json::Value(json::Value::Array{});
    snaps.as_array()->push_back(parse_or_throw(snapshot_json));
    store.set("snapshots", std::move(snaps));
    stores.set(datastore, std::move(store));
    server_.set("datastores", std::move(stores));
    save();
}

// Only builds the path and creates nothing. For store1, "team/a", pc1 and root.pxar it is
// data/store1/ns=team%2Fa/host/pc1/TIME/root.pxar below the state folder; the quoting keeps a
// nested namespace to one folder level. The root namespace gives "ns=" with nothing after it.
fs::path FakePbs::archive_dir(const std::string& datastore, const std::string& ns, const std::string& backup_id,
                              const std::string& time_iso, const std::string& archive) const {
    return state_ / "data" / datastore / ("ns=" + quote_ns(ns)) / "host" / backup_id / time_iso / archive;
}

json::Value FakePbs::server() const {
    return read_json_file(state_ / "server.json", R"({"datastores":{},"credentials":[]})");
}

// A datastore that is unknown or has no snapshot list gives an empty result, not an error.
std::vector<json::Value> FakePbs::snapshots(const std::string& datastore) const {
    std::vector<json::Value> out;
    const json::Value s = server();
    const json::Value* stores = s.get("datastores");
    const json::Value* store = stores ? stores->get(datastore) : nullptr;
    const json::Value* snaps = store ? store->get("snapshots") : nullptr;
    if (snaps && snaps->as_array()) out = *snaps->as_array();
    return out;
}

// Rules go at the end of the list, so the file keeps them in the order they were added.
void FakePbs::add_rule(std::string_view rule_json) {
    json::Value control = read_json_file(state_ / "control.json", R"({"rules":[]})");
    json::Value rules = *control.get("rules");
    rules.as_array()->push_back(parse_or_throw(rule_json));
    control.set("rules", std::move(rules));
    write_json_file(state_ / "control.json", control);
}

void FakePbs::clear_rules() { write_json_file(state_ / "control.json", parse_or_throw(R"({"rules":[]})")); }

// Each line of the log is one JSON object, and a malformed line throws. Members that are absent
// leave the defaults of FakePbsCall in place.
std::vector<FakePbsCall> FakePbs::calls() const {
    std::vector<FakePbsCall> out;
    for (const auto& line : lines_of(read_file(state_ / "calls.jsonl"))) {
        if (line.empty()) continue;
        json::Value v = parse_or_throw(line);
        FakePbsCall call;
        if (const auto* argv = v.get("argv"); argv && argv->as_array()) {
            bool first = true;
            for (const auto& a : *argv->as_array()) {
                // The first element is the program itself, which `args` leaves out.
                if (first) {
                    first = false;
                    continue;
                }
                // An element that is not a string becomes an empty one, so the arguments after it
                // keep their positions.
                call.args.emplace_back(a.as_str().value_or(""));
            }
        }
        if (const auto* cwd = v.get("cwd")) call.cwd = std::string(cwd->as_str().value_or(""));
        if (const auto* tty = v.get("stdin_tty")) call.stdin_tty = tty->as_bool().value_or(false);
        if (const auto* env = v.get("env"); env && env->as_object()) {
            for (const auto& [k, val] : *env->as_object()) call.env[k] = std::string(val.as_str().value_or(""));
        }
        if (const auto* pid = v.get("pid")) call.pid = static_cast<pid_t>(pid->as_i64().value_or(0));
        out.push_back(std::move(call));
    }
    return out;
}

std::vector<FakePbsCall> FakePbs::calls_of(std::string_view command) const {
    std::vector<FakePbsCall> out;
    for (auto& c : calls()) {
        // The whole name has to match: "snapshot" does not find calls of "snapshot list".
        if (c.command() == command) out.push_back(std::move(c));
    }
    return out;
}

void FakePbs::clear_calls() {
    std::error_code ec;
    // With an error code a failed removal does not throw, and a log that does not exist yet is no
    // error at all.
    fs::remove(state_ / "calls.jsonl", ec);
}

// Reads numbers separated by any white space and stops at the first thing that is not one. No text
// gives an empty list.
std::vector<pid_t> FakePbs::helper_pids() const {
    std::vector<pid_t> out;
    std::istringstream in(read_file(state_ / "helpers.txt"));
    long pid = 0;
    while (in >> pid) out.push_back(static_cast<pid_t>(pid));
    return out;
}

void install_fake_flatpak_spawn(Sandbox& sandbox, const fs::path& host_bin, const fs::path& log) {
    const fs::path dest = sandbox.bin() / "flatpak-spawn";
    // Installing again overwrites the earlier copy. The mode set next makes it executable whatever
    // the source file's mode is.
    fs::copy_file(fakes_dir() / "shims" / "flatpak-spawn", dest, fs::copy_options::overwrite_existing);
    ::chmod(dest.c_str(), 0755);
    sandbox.env().set("CORVANTA_FAKE_HOST_BIN", host_bin.string());
    sandbox.env().set("CORVANTA_FAKE_FLATPAK_LOG", log.string());
}

// Has to run before calls() or clear_calls(), which use the log path set here. All six names link
// to the same program.
void MountToolShims::install(Sandbox& sandbox) {
    log_ = sandbox.root() / "mount-tools.log";
    const fs::path shim = fakes_dir() / "shims" / "mount-tools";
    for (const char* name : {"mountpoint", "fusermount", "fusermount3", "umount", "fuser", "kill"}) {
        const fs::path link = sandbox.bin() / name;
        // Creating a link fails when the name is taken, so an old one goes first. Removing a link
        // leaves its target alone.
        fs::remove(link);
        fs::create_symlink(shim, link);
    }
    sandbox.env().set("CORVANTA_FAKE_MOUNT_LOG", log_.string());
}

std::vector<std::string> MountToolShims::calls() const { return lines_of(read_file(log_)); }

void MountToolShims::clear_calls() const {
    std::error_code ec;
    fs::remove(log_, ec);
}

// The mark is a file name inside the mount point, so each mount point has its own.
fs::path mount_mark(const fs::path& mount_point) { return mount_point / ".fake-fuse-mount"; }

}  // namespace corvanta::testing
