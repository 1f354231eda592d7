#include "core/jobs/updates/http_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/jobs/updates/curl_library.hpp"
#include "core/jobs/updates/release.hpp"

namespace corvanta::updates {

namespace {

constexpr std::string_view kTarget = "corvanta::updates";
constexpr int kMaxRedirects = 10;

// Frees what the library made, through the library that made it.
struct CurlDeleter {
    const CurlLibrary* lib = nullptr;
    void operator()(CURL* c) const { lib->easy_cleanup(c); }
    void operator()(curl_slist* l) const { lib->slist_free_all(l); }
    void operator()(CURLU* u) const { lib->url_cleanup(u); }
    void operator()(char* s) const { lib->free(s); }
};
using Easy = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;
using Url = std::unique_ptr<CURLU, CurlDeleter>;
using CurlString = std::unique_ptr<char, CurlDeleter>;

std::optional<std::string> usable_token(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
    const std::string_view t = text::trim_whitespace(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

Url parse_url(const CurlLibrary& lib, std::string_view url) {
    Url u(lib.url(), CurlDeleter{&lib});
    if (!u) return u;
    if (lib.url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) u.reset();
    return u;
}

std::optional<std::string> url_part(const CurlLibrary& lib, CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (lib.url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    CurlString owned(out, CurlDeleter{&lib});
    return std::string(owned.get());
}

// Scheme, host and port in lower case: where a token was meant to go.
struct Origin {
    std::string scheme, host, port;
    friend bool operator==(const Origin&, const Origin&) = default;
};

std::optional<Origin> origin_of(const CurlLibrary& lib, std::string_view url) {
    Url u = parse_url(lib, url);
    if (!u) return std::nullopt;
    auto scheme = url_part(lib, u.get(), CURLUPART_SCHEME);
    auto host = url_part(lib, u.get(), CURLUPART_HOST);
    auto port = url_part(lib, u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{text::lower_ascii(*scheme), text::lower_ascii(*host), *port};
}

// What one hop collects; filled from curl's callbacks.
struct Exchange {
    std::string body;
    std::string reason;
    bool status_seen = false;
    bool body_too_large = false;
    std::size_t max_body = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    try {
        if (ex->body.size() + n > ex->max_body) {
            ex->body_too_large = true;
            return 0;  // makes curl stop with a write error
        }
        ex->body.append(data, n);
        return n;
    } catch (...) {
        return 0;
    }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    try {
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 404 Not Found": the reason phrase follows the code (HTTP/2 has none).
            ex->status_seen = true;
            ex->reason.clear();
            const auto first = line.find(' ');
            const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            if (second != std::string_view::npos) {
                std::string_view reason = line.substr(second + 1);
                while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
                ex->reason = std::string(reason);
            }
        }
    } catch (...) {
        return 0;
    }
    return n;
}

std::string url_for_display(const CurlLibrary& lib, std::string_view url) {
    Url u = parse_url(lib, url);
    if (!u) return std::string(url);
    lib.url_set(u.get(), CURLUPART_USER, nullptr, 0);
    lib.url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    auto out = url_part(lib, u.get(), CURLUPART_URL);
    return out ? *out : std::string(url);
}

}  // namespace

std::optional<std::string> token_from_environment() {
    if (auto t = usable_token("CORVANTA_FORGEJO_TOKEN")) return t;
    return usable_token("CORVANTA_GITLAB_TOKEN");
}

bool token_is_sendable(std::string_view token) {
    return std::none_of(token.begin(), token.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

std::string url_for_display(std::string_view url) {
    // Without the library the address cannot be taken apart; it is shown as given.
    auto lib = curl_library();
    if (!lib) return std::string(url);
    return url_for_display(**lib, url);
}

HttpClient::HttpClient(std::optional<std::string> token, HttpOptions options) : options_(options) {
    if (token && !token_is_sendable(*token)) {
        log::warn(kTarget, "access token holds control characters; requests go without it");
        token.reset();
    }
    token_ = std::move(token);
}

tl::expected<HttpResponse, HttpFailure> HttpClient::get(std::string_view url) const {
    auto loaded = curl_library();
    if (!loaded) return tl::unexpected(HttpFailure{false, loaded.error()});
    const CurlLibrary& lib = **loaded;
    using Clock = std::chrono::steady_clock;
    const bool limited = options_.timeout.count() > 0;
    const auto deadline = Clock::now() + options_.timeout;
    const std::optional<Origin> token_origin = origin_of(lib, url);
    const std::string agent = user_agent();

    std::string current(url);
    for (int hop = 0;; ++hop) {
        Easy easy(lib.easy_init(), CurlDeleter{&lib});
        if (!easy) return tl::unexpected(HttpFailure{false, "failed to set up an HTTP request"});
        CURL* c = easy.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        Exchange ex;
        ex.max_body = options_.max_body_bytes;

        lib.easy_setopt(c, CURLOPT_URL, current.c_str());
        lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are followed below, so that each hop's headers are decided here.
        lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        lib.easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
        lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
        lib.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
        lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        lib.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
        if (limited) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
        }

        HeaderList headers(nullptr, CurlDeleter{&lib});
        if (token_) {
            const auto here = origin_of(lib, current);
            const bool secure = here && (here->scheme == "https" || options_.token_over_plain_http);
            if (secure && token_origin && here == token_origin) {
                const std::string line = "Authorization: token " + *token_;
                headers = HeaderList(lib.slist_append(nullptr, line.c_str()), CurlDeleter{&lib});
                lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
            }
        }

        const CURLcode rc = lib.easy_perform(c);
        if (rc != CURLE_OK) {
            std::string why = ex.body_too_large
                                  ? fmt::format("the answer is larger than {} bytes", options_.max_body_bytes)
                              : errbuf[0] != '\0' ? std::string(errbuf)
                                                  : std::string(lib.easy_strerror(rc));
            return tl::unexpected(HttpFailure{ex.status_seen, std::move(why)});
        }
        long status = 0;
        lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        lib.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        if (status >= 300 && status < 400 && location != nullptr) {
            if (hop >= kMaxRedirects) {
                return tl::unexpected(HttpFailure{false, fmt::format("more than {} redirects", kMaxRedirects)});
            }
            current = location;
            continue;
        }
        return HttpResponse{status, std::move(ex.reason), std::move(ex.body), url_for_display(lib, current)};
    }
}

tl::expected<HttpClient, UpdateError> http_client(HttpOptions options) {
    if (auto lib = curl_library(); !lib) return tl::unexpected(UpdateError(UpdateError::Network{lib.error()}));
    return HttpClient(token_from_environment(), options);
}

std::string status_error_text(const HttpResponse& response) {
    if (response.reason.empty()) return fmt::format("HTTP status {} for url ({})", response.status, response.url);
    return fmt::format("HTTP status {} {} for url ({})", response.status, response.reason, response.url);
}

}  // namespace corvanta::updates
