#include "core/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvanta::files {

namespace {

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
}

Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoFailure::from_errno(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void sync_dir(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::path tmp;
    int raw = -1;
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        tmp = folder / ("." + path.filename().string() + ".tmp-" + random_suffix());
        raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (raw < 0 && errno != EEXIST) return fail(IoFailure::from_errno(errno));
    }
    if (raw < 0) return fail(IoFailure::from_errno(EEXIST));
    UniqueFd fd(raw);
    auto cleanup = [&tmp](int err) {
        ::unlink(tmp.c_str());
        return fail(IoFailure::from_errno(err));
    };
    if (auto w = write_all(fd.get(), content); !w) {
        int err = w.error().get<CoreError::Io>()->failure.os_error.value_or(EIO);
        return cleanup(err);
    }
    if (::fsync(fd.get()) != 0) return cleanup(errno);
    if (fd.close() != 0) return cleanup(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup(errno);
    sync_dir(folder);
    return {};
}

Result<std::string> read_text(const std::filesystem::path& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return fail(IoFailure::from_errno(errno));
    UniqueFd fd(raw);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(IoFailure::from_errno(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (!text::is_valid_utf8(out)) return fail(IoFailure::other("stream did not contain valid UTF-8"));
    return out;
}

}  // namespace corvanta::files
