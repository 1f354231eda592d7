#include "core/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace corvanta::files {

namespace {

std::string random_suffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{:016x}", rng());
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int UniqueFd::close() {
    const int fd = std::exchange(fd_, -1);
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
    if (fd.valid()) (void)::fsync(fd.get());
}

Result<void> write_new_file(const std::filesystem::path& path, std::string_view content, const NewFile& how) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, how.mode));
    if (!fd.valid()) return fail(IoFailure::from_errno(errno));
    auto remove = [&path](int err) {
        ::unlink(path.c_str());
        return fail(IoFailure::from_errno(err));
    };
    if (how.exact_mode) (void)::fchmod(fd.get(), how.mode);
    if (auto w = write_all(fd.get(), content); !w) {
        fd.reset();
        return remove(w.error().get<CoreError::Io>()->failure.os_error.value_or(EIO));
    }
    if (how.sync && ::fsync(fd.get()) != 0) {
        const int err = errno;
        fd.reset();
        return remove(err);
    }
    if (fd.close() != 0) return remove(errno);
    return {};
}

Result<std::filesystem::path> write_temp_beside(const std::filesystem::path& target, std::string_view content,
                                                const NewFile& how) {
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path tmp = folder / ("." + target.filename().string() + ".tmp-" + random_suffix());
        auto written = write_new_file(tmp, content, how);
        if (written) return tmp;
        const auto* io = written.error().get<CoreError::Io>();
        if (io == nullptr || io->failure.os_error != EEXIST) return fail(written.error());
    }
    return fail(IoFailure::from_errno(EEXIST));
}

Result<void> write_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    CORVANTA_TRY(auto tmp, write_temp_beside(path, content, NewFile{.mode = mode}));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(IoFailure::from_errno(err));
    }
    sync_dir(tmp.parent_path());
    return {};
}

Result<std::string> read_text(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(IoFailure::from_errno(errno));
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
