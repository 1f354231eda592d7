/*
 * Fetches an update's package and gives it its final name only once its SHA-256 digest equals the
 * one in the release record. download_package makes the checks that need no network first, then
 * opens a temporary file, streams the answer into it, compares the digests and renames, returning
 * the first error it meets. fetch_into hands each piece of the body to the file and then to a
 * Sha256, so the digest is ready when the transfer ends and nothing has to be read back. PartFile
 * owns the temporary file throughout, which is why an early return needs no cleanup of its own.
 */
#include "core/jobs/updates/package_download.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/jobs/updates/package_install.hpp"
#include "core/jobs/updates/release_check.hpp"

namespace corvanta::updates {

namespace {

// Temporary files older than this in the downloads folder were left by a download that was cut off.
constexpr std::chrono::hours kStaleTempAge{1};

// SHA-256 of bytes fed piece by piece.
class Sha256 {
public:
    Sha256() { crypto_hash_sha256_init(&state_); }
    // May be called any number of times before hex(); how the bytes are split into pieces does not
    // change the digest.
    void update(std::string_view bytes) {
        crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    // The digest as 64 lower-case hex digits; ends the hashing.
    std::string hex() {
        std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
        crypto_hash_sha256_final(&state_, digest.data());
        // sodium_bin2hex also writes a terminating NUL, so 32 digest bytes need 65 characters
        // here; the returned string takes only the first 64.
        std::array<char, crypto_hash_sha256_BYTES * 2 + 1> out{};
        sodium_bin2hex(out.data(), out.size(), digest.data(), digest.size());
        return std::string(out.data(), crypto_hash_sha256_BYTES * 2);
    }

private:
    crypto_hash_sha256_state state_{};
};

// The temporary file of one download, removed unless it was renamed to its target.
class PartFile {
public:
    explicit PartFile(files::TempFile file) : file_(std::move(file)) {}
    // A copy would have a second destructor removing the same path. Declaring these also rules out
    // moving, so the object is passed on by reference.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        file_.fd.reset();
        // After a rename the temporary name no longer exists, so there is nothing to remove. A
        // failing unlink goes unreported, as a destructor has no caller to tell.
        if (!kept_) ::unlink(file_.path.c_str());
    }
    [[nodiscard]] int fd() const { return file_.fd.get(); }
    // A step of its own because some file systems, NFS among them, report a failed write only on
    // closing; the destructor's reset() would let that error pass unseen.
    [[nodiscard]] tl::expected<void, UpdateError> close() {
        if (file_.fd.close() != 0) return tl::unexpected(UpdateError::Io{IoFailure::from_errno(errno)});
        return {};
    }
    // rename() replaces an earlier package of the same name in one step, so a reader finds either
    // the old file or the new one, never half of one. kept_ is set only on success: after a
    // failure the destructor still removes the temporary file.
    [[nodiscard]] tl::expected<void, UpdateError> rename_to(const std::filesystem::path& target) {
        if (::rename(file_.path.c_str(), target.c_str()) != 0) {
            return tl::unexpected(UpdateError::Io{IoFailure::from_errno(errno)});
        }
        kept_ = true;
        return {};
    }

private:
    files::TempFile file_;
    bool kept_ = false;
};

// The reason phrase of a status, for answers that carry none (HTTP/2 has no reason phrases).
std::string_view usual_reason(long status) {
    static constexpr std::pair<long, std::string_view> kReasons[] = {{400, "Bad Request"},
                                                                     {401, "Unauthorized"},
                                                                     {403, "Forbidden"},
                                                                     {404, "Not Found"},
                                                                     {410, "Gone"},
                                                                     {429, "Too Many Requests"},
                                                                     {500, "Internal Server Error"},
                                                                     {502, "Bad Gateway"},
                                                                     {503, "Service Unavailable"},
                                                                     {504, "Gateway Timeout"}};
    const auto* found =
        std::find_if(std::begin(kReasons), std::end(kReasons), [status](const auto& r) { return r.first == status; });
    // A status outside the table, such as 418, gives an empty view.
    return found != std::end(kReasons) ? found->second : std::string_view{};
}

// The server's own phrase comes first, then the table's: 404 without a phrase becomes "HTTP 404
// Not Found", 418 without one just "HTTP 418" with no trailing space.
std::string status_text(const HttpResponse& response) {
    const std::string_view reason = response.reason.empty() ? usual_reason(response.status) : response.reason;
    return reason.empty() ? fmt::format("HTTP {}", response.status)
                          : fmt::format("HTTP {} {}", response.status, reason);
}

// The folder exists (with the program's other folders); the failure as an io error.
tl::expected<void, UpdateError> make_downloads_dir(const std::filesystem::path& folder) {
    if (auto made = paths::ensure_data_dirs(); !made) return tl::unexpected(UpdateError::io(made.error()));
    std::error_code ec;
    // A folder that already exists is no error here; ec is set only when it could not be made.
    std::filesystem::create_directories(folder, ec);
    if (ec) return tl::unexpected(UpdateError::Io{IoFailure::from_errno(ec.value())});
    // The age limit is there for a second process that may be downloading at this moment: its
    // fresh temporary file must not be taken for a leftover.
    files::remove_stale_temps(folder, kStaleTempAge);
    return {};
}

// Streams the answer at `url` into `part` while hashing it; the digest of what was written.
tl::expected<std::string, UpdateError> fetch_into(const HttpClient& client, const std::string& url, PartFile& part) {
    Sha256 hash;
    // The sink can only answer true or false, so the reason for a failed write is kept here until
    // the transfer has returned.
    std::optional<IoFailure> write_failure;
    auto answer = client.get_streamed(url, [&](std::string_view piece) {
        if (auto written = files::write_all(part.fd(), piece); !written) {
            const auto* io = written.error().get<CoreError::Io>();
            write_failure = io != nullptr ? io->failure : IoFailure::other(written.error().display());
            return false;
        }
        // Hashed only after the write succeeded, so the digest covers exactly the bytes handed to
        // the file.
        hash.update(piece);
        return true;
    });
    // Must come before the look at `answer`: a sink that answers false makes the transfer fail
    // too, and a full disk would otherwise be reported as a network or download error.
    if (write_failure) return tl::unexpected(UpdateError::Io{*write_failure});
    if (!answer) {
        // A failure after the status line means the body broke off (download error); before it, no
        // answer came at all (network error).
        if (answer.error().answered) return tl::unexpected(UpdateError::Download{answer.error().text});
        return tl::unexpected(UpdateError::Network{answer.error().text});
    }
    // The client drops the body of such an answer, so the temporary file is still empty here.
    if (answer->status < 200 || answer->status > 299)
        return tl::unexpected(UpdateError::Download{status_text(*answer)});
    if (auto closed = part.close(); !closed) return tl::unexpected(closed.error());
    return hash.hex();
}

}  // namespace

std::filesystem::path downloads_dir() { return paths::config_dir() / "downloads"; }

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.hex();
}

std::string normalize_sha256(std::string_view text) { return text::lower_ascii(text::trim_whitespace(text)); }

// Only `expected` is normalised. `actual` must already be 64 lower-case digits, as Sha256::hex()
// gives them, or equal digests would count as different.
tl::expected<void, UpdateError> check_sha256(std::string_view expected, std::string_view actual) {
    std::string want = normalize_sha256(expected);
    if (want == actual) return {};
    return tl::unexpected(UpdateError::ChecksumMismatch{std::move(want), std::string(actual)});
}

bool is_package_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || !text::is_valid_utf8(name)) return false;
    // ".." is refused anywhere in the name, so "a..b.deb" fails as well.
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, the bytes of a non-ASCII UTF-8 letter are negative and would count
        // as below 0x20 without this cast.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    if (control) return false;
    const std::string lower = text::lower_ascii(name);
    return lower.size() > 4 && (lower.ends_with(".deb") || lower.ends_with(".rpm"));
}

HttpOptions download_http_options() {
    HttpOptions o;
    o.timeout = std::chrono::milliseconds(0);
    o.connect_timeout = std::chrono::seconds(30);
    o.low_speed_bytes = 1024;
    o.low_speed_time = std::chrono::seconds(60);
    o.https_only = true;
    // The download address comes from the release record and may name another host; tying the
    // token to the release list's address keeps it from going there.
    o.token_origin = releases_api_url();
    return o;
}

tl::expected<std::filesystem::path, UpdateError> download_package(const UpdateAvailability& availability,
                                                                  const HttpOptions& http) {
    if (!can_install_update_packages()) return tl::unexpected(UpdateError::UnsupportedFormat{});
    // A digest of nothing but white space counts as missing, and the download ends before any
    // folder is made or request sent.
    if (!availability.sha256 || normalize_sha256(*availability.sha256).empty()) {
        return tl::unexpected(UpdateError::ChecksumMissing{});
    }
    if (!is_package_file_name(availability.package_filename)) return tl::unexpected(UpdateError::UnsupportedFormat{});
    const std::filesystem::path folder = downloads_dir();
    if (auto made = make_downloads_dir(folder); !made) return tl::unexpected(made.error());
    auto client = http_client(http);
    if (!client) return tl::unexpected(client.error());

    // This stays inside the folder only because the name check refused '/': joining an absolute
    // path would replace the folder altogether.
    const std::filesystem::path target = folder / availability.package_filename;
    // Made in the target's own folder so that the later rename stays within one file system;
    // across two it would fail.
    auto temp = files::open_temp_beside(target, 0644);
    if (!temp) return tl::unexpected(UpdateError::io(temp.error()));
    // From here on every early return removes the temporary file through this object.
    PartFile part(std::move(*temp));
    auto digest = fetch_into(*client, availability.download_url, part);
    if (!digest) return tl::unexpected(digest.error());
    // Has to stand before the rename, so that a file with the wrong digest never appears under the
    // package's name.
    if (auto matched = check_sha256(*availability.sha256, *digest); !matched) return tl::unexpected(matched.error());
    if (auto renamed = part.rename_to(target); !renamed) return tl::unexpected(renamed.error());
    return target;
}

}  // namespace corvanta::updates
