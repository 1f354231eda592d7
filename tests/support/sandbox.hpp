// A per-test sandbox: a private HOME, XDG folders and TMPDIR under a fresh temporary folder, and a
// folder of fake tools first on PATH; outside probes (connectivity, power supply) point inside it
// or at loopback. Everything is restored and removed when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta::testing {

// Sets (a value) or removes (none) a variable of this process's environment without freeing memory
// another thread may be reading; see EnvGuard.
void replace_environment_variable(const std::string& name, const std::optional<std::string>& value);

// Sets or unsets environment variables and restores their old values when destroyed. Safe while
// threads left by earlier tests read the environment.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard();

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

class Sandbox {
public:
    Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox();

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& home() const { return home_; }
    const std::filesystem::path& config_home() const { return config_home_; }
    const std::filesystem::path& data_home() const { return data_home_; }
    const std::filesystem::path& tmp() const { return tmp_; }
    // XDG_RUNTIME_DIR, 0700.
    const std::filesystem::path& runtime() const { return runtime_; }
    // Folder first on PATH; tests put their own shims here.
    const std::filesystem::path& bin() const { return bin_; }
    // The sysfs root the power-supply check reads (CORVANTA_SYSFS_ROOT); empty at first.
    std::filesystem::path sysfs() const { return root_ / "sysfs"; }
    EnvGuard& env() { return env_; }

    // Writes an executable shell script `name` into bin() and returns its path.
    std::filesystem::path add_script(const std::string& name, const std::string& body);
    // Writes a text file (creating parent folders) and returns its path.
    static std::filesystem::path write_file(const std::filesystem::path& path, const std::string& text);

private:
    std::filesystem::path root_, home_, config_home_, data_home_, tmp_, bin_, runtime_;
    EnvGuard env_;
};

// GoogleTest fixture giving each test its own sandbox.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override { sandbox_.emplace(); }
    void TearDown() override { sandbox_.reset(); }
    Sandbox& sandbox() { return *sandbox_; }

private:
    std::optional<Sandbox> sandbox_;
};

// Waits for `condition` up to `limit` (by default room for a machine busy with other builds),
// checking every few milliseconds; its last answer.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Sets a file's modification time `age` into the past.
void age_file(const std::filesystem::path& path, std::chrono::seconds age);
// Makes a FIFO at `path`, creating missing parent folders.
void make_fifo(const std::filesystem::path& path);
// Runs `work` on a thread and waits up to `limit` for it to end. When it has not ended by then,
// briefly opens `fifo` for writing so that a reader stuck on it gets an end of file, and waits for
// the end. Whether `work` ended in time.
bool finishes_within(std::chrono::milliseconds limit, const std::function<void()>& work, const std::filesystem::path& fifo);

// The lines of a text, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

// Reads one line from a pipe, a byte at a time so nothing after it is taken, waiting up to `limit`
// for it; the line without its break, or what had come when the pipe ended or the limit passed.
std::string read_line(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The permission bits of a file (0 when it cannot be read).
mode_t mode_of(const std::filesystem::path& path);

// Sets the process umask for one test.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask);
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;
    ~UmaskGuard();

private:
    mode_t old_;
};

// The folder of the project's fake tools (tests/fakes).
std::filesystem::path fakes_dir();
// The folder of the small helper programs built for tests.
std::filesystem::path helpers_dir();
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace corvanta::testing
