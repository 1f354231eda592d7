#include "tests/support/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace corvanta::testing {

namespace fs = std::filesystem;

namespace {

// Environment arrays and entries once current, kept for the life of the process.
struct RetiredEnvironments {
    std::mutex mutex;
    std::deque<std::vector<char*>> arrays;
    std::deque<std::string> entries;
};

RetiredEnvironments& retired_environments() {
    static auto* kept = new RetiredEnvironments;  // never destroyed: readers may outlive main()
    return *kept;
}

}  // namespace

// setenv() frees the environment's array when it adds a variable, and unsetenv() followed by
// setenv() adds one. Threads a test leaves behind (the tray, GIO's workers, a service thread) read
// the environment without a lock whenever they translate a message, so a test switching variables
// between tests could pull the array from under them. Each change here installs a new array and
// keeps the old one and every entry alive: a reader only ever sees memory that stays valid.
void replace_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    RetiredEnvironments& kept = retired_environments();
    std::lock_guard lock(kept.mutex);
    std::vector<char*> next;
    const std::string prefix = name + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::string_view(*e).starts_with(prefix)) continue;
        next.push_back(*e);
    }
    if (value) {
        kept.entries.push_back(prefix + *value);
        next.push_back(kept.entries.back().data());
    }
    next.push_back(nullptr);
    kept.arrays.push_back(std::move(next));
    environ = kept.arrays.back().data();
}

EnvGuard::~EnvGuard() {
    for (const auto& [name, value] : saved_) replace_environment_variable(name, value);
}

void EnvGuard::remember(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    replace_environment_variable(name, value);
}

void EnvGuard::unset(const std::string& name) {
    remember(name);
    replace_environment_variable(name, std::nullopt);
}

Sandbox::Sandbox() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/corvanta-test-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    home_ = root_ / "home";
    config_home_ = root_ / "config";
    data_home_ = root_ / "data";
    tmp_ = root_ / "tmp";
    bin_ = root_ / "bin";
    for (const auto& d : {home_, config_home_, data_home_, tmp_, bin_}) fs::create_directories(d);

    const char* path = std::getenv("PATH");
    std::string new_path = bin_.string() + ":" + (fakes_dir() / "bin").string();
    if (path && *path) new_path += std::string(":") + path;

    env_.set("HOME", home_.string());
    env_.set("XDG_CONFIG_HOME", config_home_.string());
    env_.set("XDG_DATA_HOME", data_home_.string());
    env_.set("TMPDIR", tmp_.string());
    // The user's runtime folder (memory-backed on a desktop, and private): the service keeps run
    // ends there across a stop when the data disk does not take them.
    runtime_ = root_ / "runtime";
    fs::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", runtime_.string());
    env_.set("PATH", new_path);
    // Nothing a test starts may think it runs inside a sandboxed app or reach for a real client.
    env_.unset("FLATPAK_ID");
    env_.unset("CORVANTA_PBS_CLIENT");
    env_.unset("CORVANTA_CLI");
    // The preflight's connectivity probe stays on loopback: a port nothing listens on, then a name
    // the hosts file answers. The power-supply files come from an empty folder (on AC power).
    env_.set("CORVANTA_CONNECTIVITY_ADDR", "127.0.0.1:9");
    env_.set("CORVANTA_CONNECTIVITY_HOST", "localhost");
    fs::create_directories(root_ / "sysfs");
    env_.set("CORVANTA_SYSFS_ROOT", (root_ / "sysfs").string());
    env_.unset("CORVANTA_FAKE_NMCLI_OUTPUT");
    env_.unset("CORVANTA_FAKE_NMCLI_EXIT");
    // The service removes host units from this folder in place of "/etc/systemd/system".
    env_.set("CORVANTA_SYSTEM_UNIT_DIR", (root_ / "system-units").string());
    // The release check (a bus method, or the service's daily check) never leaves loopback unless
    // a test points it at its own server: port 9 refuses.
    env_.set("CORVANTA_RELEASES_API_URL", "http://127.0.0.1:9/releases");
}

Sandbox::~Sandbox() {
    std::error_code ec;
    // Make every folder writable again so a test that removed write bits cannot leave files behind.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(root_, ec);
}

fs::path Sandbox::add_script(const std::string& name, const std::string& body) {
    fs::path p = bin_ / name;
    write_file(p, body);
    ::chmod(p.c_str(), 0755);
    return p;
}

fs::path Sandbox::write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return path;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

void age_file(const fs::path& path, std::chrono::seconds age) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(age.count());
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::system_error(errno, std::generic_category(), "utimensat");
    }
}

void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
}

bool finishes_within(std::chrono::milliseconds limit, const std::function<void()>& work, const fs::path& fifo) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread worker([&] {
        work();
        done.set_value();
    });
    const bool in_time = ended.wait_for(limit) == std::future_status::ready;
    while (ended.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    worker.join();
    return in_time;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    bool done = false;
    (void)eventually(
        [&] {
            pollfd p{fd, POLLIN, 0};
            while (!done && ::poll(&p, 1, 0) > 0) {
                char c = 0;
                done = ::read(fd, &c, 1) != 1 || c == '\n';
                if (!done) line += c;
            }
            return done;
        },
        limit);
    return line;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

UmaskGuard::UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
UmaskGuard::~UmaskGuard() { ::umask(old_); }

fs::path fakes_dir() { return fs::path(CORVANTA_FAKES_DIR); }
fs::path helpers_dir() { return fs::path(CORVANTA_TEST_HELPERS_DIR); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace corvanta::testing
