/*
 * Makes, checks, installs and deletes encryption key files by running the backup client's key
 * commands, and keeps each key's password in the secret store. A key is made or imported either in
 * one step under a known id, or in two: a prepare function works in a private temporary folder
 * without an id, and install_prepared_encryption_key later writes the bytes and the password.
 * Client commands run either directly, with the password in the environment, or under a terminal
 * made by "script", with the password fed as typed lines. Both ways end in run_key_command, which
 * applies the time limit. Terminal output echoes the password, so it passes through without_echo
 * and withhold_secret before it reaches a message or the log.
 */
#include "core/client/encryption_keys.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/json_value.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/client/pbs/client_env.hpp"
#include "core/secrets/secrets.hpp"
#include "core/secrets/vault.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::encryption {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvanta::encryption";
// Upper bound for a key file the user names for import, tested before the file is read.
constexpr std::uintmax_t kMaxKeyFileBytes = 1024 * 1024;

// A folder of our own for files the client may rewrite: mode 0700 with an unpredictable name in
// the temporary folder, removed with its contents when the object goes.
class PrivateTempDir {
public:
    [[nodiscard]] static Result<PrivateTempDir> create() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        // mkdtemp writes the chosen name over the six X characters, so it needs a string it may
        // change, and that string then holds the real path.
        std::string templ = (base / "corvanta-key-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) return fail(CoreError::io_errno(errno));
        return PrivateTempDir(fs::path(templ));
    }
    // The moved-from object must end up with an empty path: its destructor would otherwise delete
    // the folder while the new owner still uses it, for instance when create() returns.
    PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);  // a failure leaves a private folder behind, nothing worse
    }
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    // Takes over a folder that already exists and will be deleted with the object, so only
    // create() may call it.
    explicit PrivateTempDir(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

// The data folders and the key folder; the key folder is made private when it is created.
Result<fs::path> ensure_key_folder() {
    CORVANTA_TRY_VOID(paths::ensure_data_dirs());
    const fs::path folder = paths::data_dir() / kKeyFolderName;
    // A folder that is already there is fine and keeps the mode it has.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(CoreError::io_errno(errno));
    return folder;
}

// A size that cannot be read counts as an empty file, so callers treat the key as not made.
bool non_empty_file(const fs::path& path) {
    if (!paths::is_file(path)) return false;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

// Runs a prepared key command: starts it (the caller words a start failure), waits under the
// time limit, and ends and reaps it at the limit.
Result<process::Output> run_key_command(process::Command cmd, std::chrono::milliseconds limit,
                                        const std::function<CoreError(const CoreError&)>& start_failure) {
    // These settings are the same for every key command; callers choose the program, its
    // arguments, environment and input.
    cmd.new_process_group = true;
    cmd.timeout = limit;
    cmd.keep_output = true;
    auto child = process::Child::spawn(std::move(cmd));
    if (!child) return fail(start_failure(child.error()));
    CORVANTA_TRY(auto out, child->wait());
    // A timeout becomes an error here, so callers never see a timed-out result. A non-zero exit
    // code is not an error at this level: each caller judges it.
    if (out.timed_out) {
        return fail(CoreError::pbs_command(fmt::format("PBS key command timed out after {} seconds",
                                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    }
    return out;
}

// The callers put their own words in front, so the bare cause is preferred, and the full text is
// used only when there is none.
std::string os_text(const CoreError& e) { return e.cause().value_or(e.display()); }

// The password `count` times, as a terminal prompt is answered: the copies are wiped when released.
class PasswordLines {
public:
    // Each entry answers one prompt, so `count` must equal the number of times the command asks.
    PasswordLines(std::string_view password, std::size_t count) : lines_(count, std::string(password)) {}
    PasswordLines(const PasswordLines&) = delete;
    PasswordLines& operator=(const PasswordLines&) = delete;
    ~PasswordLines() {
        for (auto& line : lines_) text::wipe(line);
    }
    // The reference is valid only as long as this object lives.
    [[nodiscard]] const std::vector<std::string>& get() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

// Whether `password` opens the key whose file content is `key_text`, checked by changing the
// password of a private copy named `copy_name` to the same password.
Result<void> verify_key_text_unlocks(std::string_view key_text, std::string_view password, std::string_view copy_name) {
    auto parsed = json::parse_value(key_text);
    if (!parsed) return fail(CoreError::pbs_command(fmt::format("invalid encryption key JSON: {}", parsed.error().text())));
    const json::Value* kdf = parsed->get("kdf");
    // Without a "kdf" entry the key is taken as not protected by a password. There is nothing to
    // test then: any password passes, even an empty one, and the client need not be installed.
    if (kdf == nullptr || kdf->is_null()) return {};
    if (password.empty()) return fail(CoreError::pbs_command("encryption password is required for this key"));
    CORVANTA_TRY(auto client, existing_pbs_client());

    CORVANTA_TRY(auto dir, PrivateTempDir::create());
    const fs::path copy = dir.path() / std::string(copy_name);
    // A working copy in a private folder that is removed afterwards: no need to flush it to disk.
    CORVANTA_TRY_VOID(files::write_new_file(copy, key_text, files::NewFile{.mode = 0600, .sync = false}));
    // "script" hands this line to a shell, so both paths are quoted; a blank or a quote in a
    // folder name would otherwise split the command.
    const std::string line = fmt::format("{} key change-passphrase {}", shell_escape_single(client.native()),
                                         shell_escape_single(copy.native()));
    // Three prompts are answered: the current password, the new one and its repetition. All are
    // the same, and only the copy is changed.
    const PasswordLines lines(password, 3);
    CORVANTA_TRY(auto out, run_script_with_password_lines(line, lines.get()));

    // The terminal echoes what it is fed: the echoed password must neither decide anything nor
    // be shown.
    const std::string transcript = detail::without_echo(out.stdout_text + "\n" + out.stderr_text, password);
    // The refusals are looked for before the sign of success, so a transcript holding both counts
    // as a wrong password.
    if (transcript.find("Unable to decrypt key") != std::string::npos ||
        transcript.find("wrong password") != std::string::npos) {
        return fail(CoreError::pbs_command("encryption password is incorrect"));
    }
    // The client asks for a new password only after the old one has opened the key, so this prompt
    // is the proof. The exit code is not consulted.
    if (transcript.find("New Password:") != std::string::npos) return {};
    std::string message;
    text::for_each_line(transcript, [&](std::string_view l) {
        l = text::trim_whitespace(l);
        if (l.size() < 6 || !l.starts_with("Error:")) return false;
        while (l.starts_with("Error:")) l.remove_prefix(6);
        message = std::string(text::trim_whitespace(l));
        return true;
    });
    // The fixed text stands in both when no error line was found and when the message was withheld
    // because it contains the password.
    return fail(CoreError::pbs_command(
        if_empty_then(detail::withhold_secret(message, password), "could not verify encryption password")));
}

// Marks the password as configured, so call it only after the password was stored. The hint is
// kept as the user gave it, although the client gets the trimmed one, and the fingerprint stays
// unset.
EncryptionKey new_record(std::int64_t key_id, std::string name, const std::optional<std::string>& hint) {
    EncryptionKey record;
    record.id = key_id;
    record.name = std::move(name);
    record.key_file = key_file_text(key_id);
    record.password_hint = hint;
    record.created_at = time::now();
    record.password_configured = true;
    return record;
}

// A missing hint and a blank one both give empty text, and the callers then leave out "--hint".
std::string trimmed_hint(const std::optional<std::string>& hint) {
    return hint ? std::string(text::trim_whitespace(*hint)) : std::string();
}

// The attempt through a terminal; false when it left no key file.
bool create_via_script(const fs::path& client, const fs::path& key, const std::string& hint, const std::string& password) {
    // This is a shell line, so the path and the hint are quoted, unlike in make_key_file, which
    // passes separate arguments.
    std::string line = fmt::format("{} key create {}", shell_escape_single(client.native()), shell_escape_single(key.native()));
    if (!hint.empty()) line += " --hint=" + shell_escape_single(hint);
    // The client asks for the new password and then for its repetition.
    const PasswordLines lines(password, 2);
    auto out = run_script_with_password_lines(line, lines.get());
    // A command that could not start or ran into the time limit is not reported here: the caller
    // goes on to the direct call.
    if (!out) return false;
    if (out->exit_code != 0 || out->signal) {
        // The echoed lines go first; if the password still appears somewhere, the whole text is
        // dropped from the log entry.
        log::warn(kTarget, "script key create failed",
                  {{"err", detail::withhold_secret(detail::without_echo(out->stderr_text, password), password)}});
    }
    // A successful exit alone is not enough, because the caller relies on the file being there
    // with content.
    return out->success() && non_empty_file(key);
}

// The checks of a new key's name (trimmed), password and hint, made before anything is written.
Result<void> check_new_key_input(std::string_view name, std::string_view password,
                                 const std::optional<std::string>& hint) {
    CORVANTA_TRY_VOID(check_key_name(name));
    // This minimum holds only for keys made here; the import functions do not apply it to the
    // password of an existing key.
    if (password.size() < 8) return fail(CoreError::pbs_command("encryption password must be at least 8 characters"));
    CORVANTA_TRY_VOID(check_key_password(password));
    return check_key_hint(hint);
}

// Makes the key file `key` with the client: through a terminal first, then with the password in
// the environment.
Result<void> make_key_file(const fs::path& client, const fs::path& key, const std::string& hint,
                           const std::string& password) {
    if (create_via_script(client, key, hint, password)) return {};
    log::warn(kTarget, "script key create did not produce a key file, trying direct PBS call");
    // No shell is involved, so the values are passed as they are; quoting them would make the
    // quotes part of the file name or hint.
    std::vector<std::string> args = {"key", "create", key.native()};
    if (!hint.empty()) args.push_back("--hint=" + hint);
    CORVANTA_TRY(auto out, run_pbs_command(client, args, password));
    // The same two conditions as for the terminal attempt: a successful exit and a key file with
    // content.
    if (!out.success() || !non_empty_file(key)) {
        const std::string err(text::trim_whitespace(detail::withhold_secret(out.stderr_text, password)));
        return fail(CoreError::pbs_command(fmt::format(
            "could not create encryption key: {}", if_empty_then(err, "no TTY — create the key in a terminal and use Import"))));
    }
    return {};
}

// The bytes of a key file the user chose, read once, after checking that `password` opens them.
Result<std::string> read_checked_key_text(const std::string& source, std::string_view password,
                                          std::string_view copy_name) {
    // A key file is a few hundred bytes; anything far larger is not one, and is not read whole.
    std::error_code size_ec;
    // On failure file_size returns the largest possible number, so the error code must be tested
    // as well; otherwise a missing file would be reported as too large. In that case read_text
    // below reports the real problem.
    if (fs::file_size(source, size_ec) > kMaxKeyFileBytes && !size_ec) {
        return fail(CoreError::pbs_command(fmt::format("key file is too large to be an encryption key: {}", source)));
    }
    // The check runs on a private copy of exactly these bytes, and exactly these bytes are kept.
    CORVANTA_TRY(auto text, files::read_text(source));
    CORVANTA_TRY_VOID(verify_key_text_unlocks(text, password, copy_name));
    return text;
}

}  // namespace

// An empty password passes: whether one is needed depends on the key, which
// verify_key_text_unlocks decides.
Result<void> check_key_password(std::string_view password) {
    // The client reads a password at a terminal, one line of at most a few thousand bytes: a longer
    // one never ends its line and the command waits for ever.
    if (password.size() > kMaxKeyPasswordBytes) {
        return fail(
            CoreError::pbs_command(i18n::tr_fmt("The key password is too long: it may have at most {max} bytes.",
                                                {{"max", std::to_string(kMaxKeyPasswordBytes)}})));
    }
    // Its terminal reader drops a tab, takes Delete as erasing, and stops at Ctrl+C, Ctrl+D or a line
    // break, so a key made with such a password would not open with the stored one.
    const bool control = std::any_of(password.begin(), password.end(), [](char c) {
        // Where char is signed, the bytes of a letter such as "é" are negative and would count as
        // below 0x20 without this conversion.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (control) {
        return fail(CoreError::pbs_command(
            i18n::tr_fmt("The key password must not contain tabs, line breaks or control characters such as Delete, "
                         "Ctrl+C or Ctrl+D: the backup client cannot read them as typed.")));
    }
    return {};
}

// Expects a trimmed name; a name of blanks alone would otherwise not count as empty.
Result<void> check_key_name(std::string_view name) {
    if (name.empty()) return fail(CoreError::pbs_command("key name is required"));
    // Counts code points, not bytes, so "é" uses up one character of the limit.
    if (text::code_points(name) > kMaxKeyNameCharacters) {
        return fail(
            CoreError::pbs_command(i18n::tr_fmt("The key name is too long: at most {max} characters are allowed.",
                                                {{"max", std::to_string(kMaxKeyNameCharacters)}})));
    }
    return {};
}

Result<void> check_key_hint(const std::optional<std::string>& hint) {
    if (!hint) return {};
    // Tests the hint as given, before trimming, so a line break at its very end is refused too.
    if (hint->find_first_of("\r\n") != std::string::npos) {
        return fail(CoreError::pbs_command(i18n::tr_fmt("The password hint must be a single line.")));
    }
    // The client takes a hint of at most 64 characters without any control character (a tab as
    // much as a line break); the hint it gets is the trimmed one.
    const std::string_view trimmed = text::trim_whitespace(*hint);
    if (std::any_of(trimmed.begin(), trimmed.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; })) {
        return fail(CoreError::pbs_command(
            i18n::tr_fmt("The password hint must not contain tabs or other control characters.")));
    }
    if (text::code_points(trimmed) > kMaxKeyHintCharacters) {
        return fail(CoreError::pbs_command(i18n::tr_fmt("The password hint may have at most {max} characters.",
                                                        {{"max", std::to_string(kMaxKeyHintCharacters)}})));
    }
    return {};
}

// The configured or default location wins. Only if no file is there is the same file name searched
// for with find_executable, so a stale path still finds an installed client.
Result<fs::path> existing_pbs_client() {
    const fs::path resolved = paths::resolve_pbs_client_binary();
    if (paths::is_file(resolved)) return resolved;
    if (auto found = paths::find_executable(resolved.filename().native())) return *found;
    return fail(CoreError::pbs_command(
        "proxmox-backup-client not found — install the PBS client on this host or set CORVANTA_PBS_CLIENT to its path"));
}

// This function and the next only add the standard time limit; the versions in `detail` take the
// limit as an argument.
Result<process::Output> run_pbs_command(const fs::path& program, const std::vector<std::string>& args,
                                        std::string_view password) {
    return detail::run_pbs_command(program, args, password, kKeyCommandLimit);
}

Result<process::Output> run_script_with_password_lines(const std::string& command_line,
                                                       const std::vector<std::string>& lines) {
    return detail::run_script_with_password_lines(command_line, lines, kKeyCommandLimit);
}

Result<process::Output> detail::run_pbs_command(const fs::path& program, const std::vector<std::string>& args,
                                                std::string_view password, std::chrono::milliseconds limit) {
    process::Command cmd(program.native(), args);
    // The inherited settings are cleared before the password is set, so the clearing cannot take
    // away the value meant for this run.
    pbs::clear_inherited_client_env(cmd);
    cmd.set_env("PBS_ENCRYPTION_PASSWORD", std::string(password));
    cmd.stdio(process::StdioPreset::Captured);
    return run_key_command(std::move(cmd), limit, [&](const CoreError& e) {
        return CoreError::pbs_command(fmt::format("failed to run {}: {}", program.native(), os_text(e)));
    });
}

Result<process::Output> detail::run_script_with_password_lines(const std::string& command_line,
                                                               const std::vector<std::string>& lines,
                                                               std::chrono::milliseconds limit) {
    // If "script" is not found, the bare name is tried all the same, so that its absence shows up
    // as a start failure in the wording below.
    const auto script = paths::find_executable("script");
    // "script" gives the client a terminal to ask for passwords in. The options make it quiet,
    // flush its output at once and run the given command; the recording goes to /dev/null, so no
    // echoed password is left in a file.
    process::Command cmd(script ? script->native() : std::string("script"), {"-qfc", command_line, "/dev/null"});
    // The client under the terminal inherits script's environment.
    pbs::clear_inherited_client_env(cmd);
    // The command line is quoted for a POSIX shell, whatever the user's login shell is.
    cmd.set_env("SHELL", "/bin/sh");
    cmd.stdio(process::StdioPreset::Fed);
    // Each line answers one prompt. A line break inside a password would answer two, which is one
    // reason why check_key_password refuses it.
    for (const auto& l : lines) {
        cmd.stdin_data += l;
        cmd.stdin_data += '\n';
    }
    return run_key_command(std::move(cmd), limit, [](const CoreError& e) {
        return CoreError::pbs_command(fmt::format("failed to run script for PBS key command: {}", os_text(e)));
    });
}

// Between single quotes a shell takes everything literally except the quote itself, which is
// written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'. Empty
// text becomes '', still one argument.
std::string shell_escape_single(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// Does not trim: blanks count as text, so callers trim first where that matters. The result is a
// copy, so a temporary may be passed in.
std::string if_empty_then(std::string_view text, std::string_view fallback) {
    return std::string(text.empty() ? fallback : text);
}

// The key file is only read; the password change used as the test runs on a private copy.
Result<void> verify_key_unlocks(const fs::path& key_file, std::string_view password) {
    CORVANTA_TRY(auto text, files::read_text(key_file));
    return verify_key_text_unlocks(text, password, "key.json");
}

// Makes the key directly at its final place, in a fixed order: check the input, refuse an id that
// already has a file, run the client, then store the password. The record comes back without a
// fingerprint, which read_missing_fingerprint can supply later.
Result<EncryptionKey> create_encryption_key_record(std::int64_t key_id, const CreateEncryptionKeyInput& input) {
    const std::string name(text::trim_whitespace(input.name));
    CORVANTA_TRY_VOID(check_new_key_input(name, input.password, input.password_hint));
    CORVANTA_TRY_VOID(ensure_key_folder());
    const fs::path key = key_absolute_path(key_file_text(key_id));
    // An existing key file is never overwritten, because backups encrypted with it could not be
    // read without it.
    if (paths::is_file(key)) return fail(CoreError::pbs_command("encryption key file already exists"));
    std::error_code ec;
    fs::create_directories(key.parent_path(), ec);
    if (ec) return fail(CoreError::io_errno(ec.value()));
    CORVANTA_TRY(auto client, existing_pbs_client());
    CORVANTA_TRY_VOID(make_key_file(client, key, trimmed_hint(input.password_hint), input.password));
    CORVANTA_TRY_VOID(secrets::store_encryption_key_password(key_id, input.password));
    return new_record(key_id, name, input.password_hint);
}

Result<EncryptionKey> import_encryption_key_record(std::int64_t key_id, const ImportEncryptionKeyInput& input) {
    const std::string name(text::trim_whitespace(input.name));
    CORVANTA_TRY_VOID(check_key_name(name));
    CORVANTA_TRY_VOID(check_key_password(input.password));
    CORVANTA_TRY_VOID(check_key_hint(input.password_hint));
    const std::string source(text::trim_whitespace(input.source_path));
    if (!paths::is_file(source)) return fail(CoreError::pbs_command(fmt::format("key file not found: {}", source)));
    CORVANTA_TRY_VOID(ensure_key_folder());
    const fs::path destination = key_absolute_path(key_file_text(key_id));
    // The password is proven on the user's file before anything is written to the key folder, so a
    // wrong one leaves no key file behind.
    CORVANTA_TRY(auto text,
                 read_checked_key_text(source, input.password, fmt::format("corvanta-key-verify-{}.json", key_id)));
    CORVANTA_TRY_VOID(files::write_atomic(destination, text, 0600));
    // Stored only once the key file is in place, so the secret store gets no password for an
    // import that failed earlier.
    CORVANTA_TRY_VOID(secrets::store_encryption_key_password(key_id, input.password));
    return new_record(key_id, name, input.password_hint);
}

// Needs no key id and touches neither the key folder nor the secret store: everything
// install_prepared_encryption_key needs is in the returned value.
Result<PreparedEncryptionKey> prepare_new_encryption_key(const CreateEncryptionKeyInput& input) {
    const std::string name(text::trim_whitespace(input.name));
    CORVANTA_TRY_VOID(check_new_key_input(name, input.password, input.password_hint));
    CORVANTA_TRY(auto client, existing_pbs_client());
    // The client writes the key where no one else can read or replace it; only its bytes leave.
    CORVANTA_TRY(auto dir, PrivateTempDir::create());
    const fs::path key = dir.path() / "key.json";
    CORVANTA_TRY_VOID(make_key_file(client, key, trimmed_hint(input.password_hint), input.password));
    // The bytes must be read before `dir` goes out of scope, as the folder and the key in it are
    // deleted on return.
    CORVANTA_TRY(auto text, files::read_text(key));
    PreparedEncryptionKey prepared{name, input.password_hint, input.password, std::move(text), std::nullopt};
    // A fingerprint that cannot be read does not spoil the key: the field stays unset and the
    // preparation still succeeds.
    if (auto fingerprint = read_key_fingerprint(key, input.password)) prepared.fingerprint = std::move(*fingerprint);
    return prepared;
}

// Like prepare_new_encryption_key, but the bytes come from the user's file, which is left as it
// is.
Result<PreparedEncryptionKey> prepare_imported_encryption_key(const ImportEncryptionKeyInput& input) {
    const std::string name(text::trim_whitespace(input.name));
    CORVANTA_TRY_VOID(check_key_name(name));
    CORVANTA_TRY_VOID(check_key_password(input.password));
    CORVANTA_TRY_VOID(check_key_hint(input.password_hint));
    const std::string source(text::trim_whitespace(input.source_path));
    if (!paths::is_file(source)) return fail(CoreError::pbs_command(fmt::format("key file not found: {}", source)));
    CORVANTA_TRY(auto text, read_checked_key_text(source, input.password, "corvanta-key-verify.json"));
    PreparedEncryptionKey prepared{name, input.password_hint, input.password, std::move(text), std::nullopt};
    // "key show" reads the checked bytes from a private copy, never the user's file again.
    CORVANTA_TRY(auto dir, PrivateTempDir::create());
    const fs::path copy = dir.path() / "key.json";
    CORVANTA_TRY_VOID(files::write_new_file(copy, prepared.key_text, files::NewFile{.mode = 0600, .sync = false}));
    if (auto fingerprint = read_key_fingerprint(copy, input.password)) prepared.fingerprint = std::move(*fingerprint);
    return prepared;
}

// The second step after either prepare function. It runs no client command: it writes the prepared
// bytes and stores the password.
Result<EncryptionKey> install_prepared_encryption_key(std::int64_t key_id, const PreparedEncryptionKey& prepared) {
    CORVANTA_TRY_VOID(ensure_key_folder());
    const fs::path key = key_absolute_path(key_file_text(key_id));
    if (paths::is_file(key)) return fail(CoreError::pbs_command("encryption key file already exists"));
    if (auto written = files::write_new_file(key, prepared.key_text, files::kPrivateFile); !written) {
        // The file may have appeared between the check above and the write; looking again gives
        // that case the same clear message and leaves other write errors as they are.
        if (paths::is_file(key)) return fail(CoreError::pbs_command("encryption key file already exists"));
        return fail(written.error());
    }
    // Without a stored password the key could not be used, so the new key file is removed again. A
    // failed removal is ignored, and the caller gets the store's error.
    if (auto stored = secrets::store_encryption_key_password(key_id, prepared.password); !stored) {
        std::error_code ec;
        fs::remove(key, ec);
        return fail(stored.error());
    }
    EncryptionKey record = new_record(key_id, prepared.name, prepared.password_hint);
    record.fingerprint = prepared.fingerprint;
    return record;
}

// An empty result inside a success means there is nothing to add: the record has a fingerprint, no
// password or key file exists, or the client could not tell. Only a failing secret store is
// returned as an error.
Result<std::optional<std::string>> read_missing_fingerprint(const EncryptionKey& record) {
    if (record.fingerprint) return std::optional<std::string>();
    // Passwords kept in the older form must be moved first, or the lookup below would not find
    // them.
    CORVANTA_TRY_VOID(vault::migrate_legacy_secrets());
    CORVANTA_TRY(auto password, vault::vault_load_inner(vault::SecretKind::EncryptionPassword, record.id));
    if (!password) return std::optional<std::string>();
    const auto path = key_absolute_path(record.key_file);
    if (!paths::is_file(path)) return std::optional<std::string>();
    auto fingerprint = read_key_fingerprint(path, *password);
    if (!fingerprint) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*fingerprint));
}

Result<void> save_encryption_key_password(const EncryptionKey& record, std::string_view password) {
    CORVANTA_TRY_VOID(check_key_password(password));
    const fs::path key = key_absolute_path(record.key_file);
    if (!paths::is_file(key)) {
        return fail(CoreError::pbs_command(fmt::format("encryption key file missing: {}", key.native())));
    }
    // The check comes before the store is touched, so a wrong password cannot replace a working
    // one.
    CORVANTA_TRY_VOID(verify_key_unlocks(key, password));
    CORVANTA_TRY_VOID(vault::migrate_legacy_secrets());
    return vault::vault_store_inner(vault::SecretKind::EncryptionPassword, record.id, password);
}

// The password goes first, and a failure to delete it does not keep the key file from being
// removed.
Result<void> delete_encryption_key_files(const EncryptionKey& record) {
    (void)vault::vault_delete(vault::SecretKind::EncryptionPassword, record.id);
    const fs::path key = key_absolute_path(record.key_file);
    // Only files in the key folder are ours to delete; a record naming a file elsewhere (an
    // absolute path of an older release) leaves that file alone.
    const fs::path folder = paths::data_dir() / kKeyFolderName;
    // Compares the paths as text after resolving "..": "encryption-keys/../x.json" lies in the
    // data folder itself and is left alone, as is a file in a subfolder of the key folder.
    if (key.lexically_normal().parent_path() != folder.lexically_normal()) return {};
    // A file that is already gone counts as deleted, so the call can be repeated.
    if (!paths::is_file(key)) return {};
    std::error_code ec;
    fs::remove(key, ec);
    if (ec) return fail(CoreError::io_errno(ec.value()));
    return {};
}

EncryptionKey redact_encryption_key(EncryptionKey record) {
    // The value in the record is not relied on. It is worked out again from the secret store, and
    // any failure on the way leaves it false.
    record.password_configured = false;
    if (vault::migrate_legacy_secrets()) {
        auto stored = vault::vault_load_inner(vault::SecretKind::EncryptionPassword, record.id);
        // Three things must hold: the lookup worked, it found an entry, and that entry is not
        // empty.
        record.password_configured = stored && stored->has_value() && !(*stored)->empty();
    }
    return record;
}

// Tries three readings in turn: the fingerprint field of the JSON output, a "Fingerprint" line in
// that same output, and a second run that prints plain text.
Result<std::string> read_key_fingerprint(const fs::path& key_file, std::string_view password) {
    CORVANTA_TRY(auto client, existing_pbs_client());
    CORVANTA_TRY(auto json_out, run_pbs_command(client, {"key", "show", key_file.native(), "--output-format=json"}, password));
    if (json_out.success()) {
        if (auto parsed = json::parse_value(json_out.stdout_text)) {
            const json::Value* fp = parsed->get("fingerprint");
            const auto text = fp != nullptr ? fp->as_str() : std::nullopt;
            // "none" has to be caught before normalising, which would keep its only hexadecimal
            // letter and return "e" as a fingerprint.
            if (text && !text->empty() && !text::iequals_ascii(*text, "none")) {
                std::string normalized = normalize_fingerprint(*text);
                if (!normalized.empty()) return normalized;
            }
        }
        // Covers a client that succeeds but prints plain text in spite of the format option.
        if (auto found = parse_fingerprint_from_key_show_text(json_out.stdout_text)) return *found;
    }
    CORVANTA_TRY(auto text_out, run_pbs_command(client, {"key", "show", key_file.native()}, password));
    if (text_out.success()) {
        if (auto found = parse_fingerprint_from_key_show_text(text_out.stdout_text)) return *found;
    }
    // Only the second run's error output is reported. If it is empty or contains the password, the
    // fixed text takes its place.
    const std::string err(text::trim_whitespace(detail::withhold_secret(text_out.stderr_text, password)));
    return fail(CoreError::pbs_command(if_empty_then(err, "could not read encryption key fingerprint")));
}

// "Fingerprint: AB:CD" gives "abcd". Lines without a usable value are passed over, and no result
// means that none was found.
std::optional<std::string> parse_fingerprint_from_key_show_text(std::string_view text) {
    std::optional<std::string> result;
    text::for_each_line(text, [&](std::string_view line) {
        line = text::trim_whitespace(line);
        std::string_view rest;
        if (line.starts_with("Fingerprint:")) {
            rest = line.substr(12);
        } else if (line.starts_with("Fingerprint")) {
            // Takes the label without a colon directly after it, as in "Fingerprint : AB"; the
            // blanks and colons left in front are stripped below.
            rest = line.substr(11);
        } else {
            return false;
        }
        rest = text::trim_whitespace(rest);
        while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
        rest = text::trim_whitespace(rest);
        if (rest.empty() || text::iequals_ascii(rest, "none")) return false;
        std::string normalized = normalize_fingerprint(rest);
        // Text without a single hexadecimal digit is no fingerprint either.
        if (normalized.empty()) return false;
        result = std::move(normalized);
        return true;
    });
    return result;
}

namespace detail {

std::string without_echo(std::string_view text, std::string_view secret) {
    // An empty secret would match at every position, so the text is returned whole.
    if (secret.empty()) return std::string(text);
    std::string out;
    // `start` marks the first character not yet copied and `from` where the next search begins.
    // They differ after a match that is kept, because that text still has to be copied later.
    std::size_t start = 0;
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, from)) {
        std::size_t end = at + secret.size();
        // A terminal usually ends its lines with "\r\n". The line break is removed together with
        // the password, so no blank line stays behind.
        if (text.substr(end, 2) == "\r\n") {
            end += 2;
        } else if (text.substr(end, 1) == "\n") {
            end += 1;
        } else {
            // Only a password at the end of a line counts as echo. The search moves on by one
            // character, not by the whole length, to catch overlaps: with "aa" in "aaa\n" the
            // first match is followed by another "a", and the second one, at position 1, is
            // removed.
            from = at + 1;
            continue;
        }
        out.append(text.substr(start, at - start));
        start = end;
        from = end;
    }
    // Copies what follows the last removed echo, or the whole text when nothing was removed.
    out.append(text.substr(start));
    return out;
}

// Drops the whole text instead of cutting the secret out, so callers must be ready for an empty
// result. Without the test for an empty secret every text would be dropped, since an empty string
// is found in any text.
std::string withhold_secret(std::string_view text, std::string_view secret) {
    if (!secret.empty() && text.find(secret) != std::string_view::npos) return {};
    return std::string(text);
}

}  // namespace detail

}  // namespace corvanta::encryption
