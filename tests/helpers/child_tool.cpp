// A child program for the process tests, producing exact bytes and behaviours on request:
//   child_tool exit N                 exit with status N
//   child_tool raise SIG              raise signal SIG (exit 99 if it survives)
//   child_tool write FD HEX           write the hex-encoded bytes to descriptor FD
//   child_tool flood BYTES LINES      BYTES pattern bytes on stdout, LINES numbered lines on stderr, interleaved
//   child_tool env                    print the environment, one entry a line
//   child_tool cwd                    print the working folder
//   child_tool fds                    print the open descriptors above 2, space separated
//   child_tool pause                  wait for a signal, for ever
//   child_tool ignore-term            ignore SIGTERM, print "ready", wait for ever
//   child_tool with-grandchild        start a grandchild that waits for ever, print its pid, wait for ever
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n <= 0) std::_Exit(3);
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

void write_all(int fd, const std::string& s) { write_all(fd, s.data(), s.size()); }

[[noreturn]] void wait_forever() {
    for (;;) ::pause();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    std::_Exit(4);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string cmd = argv[1];

    if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);

    if (cmd == "raise" && argc == 3) {
        ::raise(std::atoi(argv[2]));
        return 99;
    }

    if (cmd == "write" && argc == 4) {
        const std::string hex = argv[3];
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes += static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
        }
        write_all(std::atoi(argv[2]), bytes);
        return 0;
    }

    if (cmd == "flood" && argc == 4) {
        const std::size_t bytes = std::strtoul(argv[2], nullptr, 10);
        const std::size_t lines = std::strtoul(argv[3], nullptr, 10);
        constexpr std::size_t kChunk = 4096;
        std::string chunk(kChunk, '\0');
        for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>('a' + i % 26);
        const std::size_t chunks = (bytes + kChunk - 1) / kChunk;
        std::size_t line = 0;
        auto lines_up_to = [&](std::size_t due) {
            std::string err;
            for (; line < due; ++line) err += "line " + std::to_string(line) + "\n";
            if (!err.empty()) write_all(2, err);
        };
        // Spread the lines over the chunks so both pipes fill up at the same time.
        for (std::size_t c = 0; c < chunks; ++c) {
            write_all(1, chunk.data(), std::min(kChunk, bytes - c * kChunk));
            lines_up_to((c + 1) * lines / chunks);
        }
        lines_up_to(lines);
        return 0;
    }

    if (cmd == "env") {
        for (char** e = environ; *e != nullptr; ++e) write_all(1, std::string(*e) + "\n");
        return 0;
    }

    if (cmd == "cwd") {
        char buf[4096];
        if (::getcwd(buf, sizeof buf) == nullptr) return 5;
        write_all(1, std::string(buf) + "\n");
        return 0;
    }

    if (cmd == "fds") {
        DIR* d = ::opendir("/proc/self/fd");
        if (d == nullptr) return 6;
        std::string out;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != ::dirfd(d)) out += std::to_string(fd) + " ";
        }
        ::closedir(d);
        write_all(1, out);
        return 0;
    }

    if (cmd == "pause") wait_forever();

    if (cmd == "ignore-term") {
        ::signal(SIGTERM, SIG_IGN);
        write_all(1, "ready\n");
        wait_forever();
    }

    if (cmd == "with-grandchild") {
        const pid_t pid = ::fork();
        if (pid < 0) return 7;
        if (pid == 0) wait_forever();
        write_all(1, std::to_string(pid) + "\n");
        wait_forever();
    }

    return 2;
}
