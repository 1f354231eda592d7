// An update package's download, verified (updates::download_package: streamed from a loopback
// server into the downloads folder while it is hashed, renamed once its digest matches), beside
// what the same bytes cost without the network: written to disk and then hashed (`cat` then
// `sha256sum`, a second read), and written while hashed (`tee | sha256sum`). Each round runs the
// three in turn on the same file; the medians and the download's ratio to each are printed. Not a
// test: it asserts nothing about speed.
//
// Usage: download_bench [MEGABYTES=50] [ROUNDS=7]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/throwaway_home.hpp"
#include "core/base/process.hpp"
#include "core/jobs/updates/package_download.hpp"

using namespace corvanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Answers `requests` GET requests on 127.0.0.1 with the whole of `file` (sendfile), one at a time.
class FileServer {
public:
    FileServer(fs::path file, int requests) : file_(std::move(file)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::perror("loopback server");
            std::exit(1);
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, requests] {
            for (int i = 0; i < requests; ++i) serve_one();
        });
    }
    ~FileServer() {
        thread_.join();
        ::close(fd_);
    }
    [[nodiscard]] std::string url() const {
        return fmt::format("http://127.0.0.1:{}/{}", port_, file_.filename().string());
    }

private:
    void serve_one() const {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const int f = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(f, &st);
        const std::string head =
            fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", st.st_size);
        (void)!::write(c, head.data(), head.size());
        off_t offset = 0;
        while (offset<st.st_size&& ::sendfile(c, f, &offset, static_cast<std::size_t>(st.st_size - offset))> 0) {}
        ::close(f);
        ::shutdown(c, SHUT_WR);
        while (::read(c, buf, sizeof buf) > 0) {}
        ::close(c);
    }

    fs::path file_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a shell line and returns its time; exits when it fails or does not print `digest`.
double timed_shell(const std::string& line, const std::string& digest) {
    process::Command cmd("/bin/sh", {"-c", line});
    cmd.stdio(process::StdioPreset::Captured);
    const auto start = Clock::now();
    auto out = process::run(cmd);
    const double took = seconds_since(start);
    if (!out || !out->success() || !out->stdout_text.starts_with(digest)) {
        std::fprintf(stderr, "reference failed: %s\n", line.c_str());
        std::exit(1);
    }
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 50;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (megabytes <= 0 || rounds <= 0) return 2;
    auto home = bench::ThrowawayHome::create("download");
    if (!home) return 1;

    // The package: pseudo-random bytes (nothing compresses or repeats), and its digest.
    const std::size_t size = static_cast<std::size_t>(megabytes) * 1000 * 1000;
    std::string bytes(size, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t r = rng();
        std::memcpy(bytes.data() + i, &r, 8);
    }
    const auto hash_start = Clock::now();
    const std::string digest = updates::sha256_hex(bytes);
    const double hash_only = seconds_since(hash_start);
    const fs::path source = home->root() / "corvanta-9.9.9-amd64.deb";
    bench::write_text(source, bytes);
    bytes.clear();
    bytes.shrink_to_fit();

    // A Debian system, outside Flatpak, without tokens.
    fs::create_directories(home->root() / "os/etc");
    bench::write_text(home->root() / "os/etc/debian_version", "12.5\n");
    ::setenv("CORVANTA_PACKAGE_FORMAT_ROOT", (home->root() / "os").c_str(), 1);
    for (const char* v :
         {"FLATPAK_ID", "CORVANTA_FORGEJO_TOKEN", "CORVANTA_GITLAB_TOKEN", "http_proxy", "HTTP_PROXY"}) {
        ::unsetenv(v);
    }

    FileServer server(source, rounds);
    updates::UpdateAvailability release;
    release.version = "9.9.9";
    release.tag = "v9.9.9";
    release.download_url = server.url();
    release.package_filename = source.filename().string();
    release.sha256 = digest;
    const fs::path copy = home->root() / "copy.deb";
    const std::string cat_then_hash =
        fmt::format("cat '{}' > '{}' && sha256sum '{}'", source.string(), copy.string(), copy.string());
    const std::string tee_and_hash = fmt::format("tee '{}' < '{}' | sha256sum", copy.string(), source.string());

    std::vector<double> download, written_then_hashed, hashed_while_written;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        auto path = updates::download_package(release);
        download.push_back(seconds_since(start));
        if (!path) {
            std::fprintf(stderr, "download failed: %s\n", path.error().display().c_str());
            return 1;
        }
        fs::remove(*path);
        written_then_hashed.push_back(timed_shell(cat_then_hash, digest));
        fs::remove(copy);
        hashed_while_written.push_back(timed_shell(tee_and_hash, digest));
        fs::remove(copy);
    }

    const double mb = static_cast<double>(size) / 1e6;
    auto line = [&](const char* what, double s) {
        std::printf("%-44s %8.1f ms  %7.0f MB/s\n", what, s * 1000, mb / s);
    };
    std::printf("%ld MB, %d rounds, medians:\n", megabytes, rounds);
    line("download + verify (download_package)", median(download));
    line("cat to disk, then sha256sum (second read)", median(written_then_hashed));
    line("tee to disk | sha256sum (one pass)", median(hashed_while_written));
    line("hashing alone, in memory (libsodium, once)", hash_only);
    std::printf("ratio download / cat+sha256sum: %.2f\n", median(download) / median(written_then_hashed));
    std::printf("ratio download / tee|sha256sum: %.2f\n", median(download) / median(hashed_while_written));
    return 0;
}
