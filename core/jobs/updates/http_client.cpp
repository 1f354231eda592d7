/*
 * Performs HTTP GET requests through the libcurl table loaded at run time, following redirects
 * itself so that the address rule and the token are decided anew at each hop. Buffered and
 * streamed requests both end in exchange, which builds a fresh curl handle per hop; the callbacks
 * fill an Exchange with status and reason, and either collect the body or pass it to a sink. All
 * hops share one deadline. Transport trouble comes back as HttpFailure, whereas a final answer
 * with an error status such as 404 is still an HttpResponse.
 */
#include "core/jobs/updates/http_client.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/jobs/updates/curl_library.hpp"
#include "core/jobs/updates/release.hpp"

namespace corvanta::updates {

namespace {

constexpr std::string_view kHttpLog = "corvanta::updates";
constexpr int kMaxRedirects = 10;

// Frees what the library made, through the library that made it.
struct CurlDeleter {
    // Must be set whenever the pointer is not null, because each overload calls through it;
    // unique_ptr never runs the deleter on a null pointer.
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

// A variable that is unset, not valid UTF-8 or only whitespace counts as absent, which lets
// token_from_environment go on to the next name.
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
    // The string was allocated by curl, so it is owned at once and released with the library's own
    // free, even if the copy below throws.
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
    // CURLU_DEFAULT_PORT fills in the scheme's port when the address names none, so an https
    // address without a port and one with 443 written out compare equal.
    auto port = url_part(lib, u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Origin{text::lower_ascii(*scheme), text::lower_ascii(*host), *port};
}

// 127.0.0.0/8, ::1 and "localhost" (which the library resolves itself, without asking DNS).
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    in_addr v4{};
    return inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// What one hop collects; filled from curl's callbacks.
struct Exchange {
    std::string body;
    std::string reason;
    long status = 0;  // of the last status line seen
    bool status_seen = false;
    bool body_too_large = false;
    std::size_t max_body = 0;
    const HttpClient::BodySink* sink = nullptr;  // streamed: 2xx bodies go here, others are dropped
};

// Returning a count other than n makes curl abort the transfer; this is how a sink that answers
// false stops a download. Exceptions are caught because they must not pass through curl's C
// frames.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    try {
        if (ex->sink != nullptr) {
            // The body of a redirect or an error page is reported as consumed but never reaches
            // the sink, so the sink sees only the wanted content.
            if (ex->status < 200 || ex->status > 299) return n;
            return (*ex->sink)(std::string_view(data, n)) ? n : 0;
        }
        // Tested before appending, so the buffer never grows past the limit: with a limit of 10
        // and 6 bytes held, 4 more are accepted and 5 more are refused.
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
        // One transfer can bring several status lines, for instance an interim 100 before the 200.
        // Each one resets the fields, so the last one stands when the body arrives.
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 404 Not Found": the reason phrase follows the code (HTTP/2 has none).
            ex->status_seen = true;
            ex->reason.clear();
            ex->status = 0;
            const auto first = line.find(' ');
            const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            if (first != std::string_view::npos) {
                // In "HTTP/1.1 404 Not Found" the first space is at 8 and the second at 12, so the
                // code is read from 9 and the reason starts at 13.
                const std::string_view code = line.substr(first + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), ex->status);
            }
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
    // Setting a part to null removes it, so credentials written into the address do not show up in
    // messages.
    lib.url_set(u.get(), CURLUPART_USER, nullptr, 0);
    lib.url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    auto out = url_part(lib, u.get(), CURLUPART_URL);
    return out ? *out : std::string(url);
}

// Why `url` may not be asked for under https_only; none when it may.
std::optional<std::string> plain_address_refusal(const CurlLibrary& lib, std::string_view url) {
    const auto origin = origin_of(lib, url);
    if (origin && (origin->scheme == "https" || (origin->scheme == "http" && is_loopback_host(origin->host)))) {
        return std::nullopt;
    }
    return fmt::format("only https addresses are allowed ({})", url_for_display(lib, url));
}

// The hop's limits: what is `left` of the whole request's time, the connection set-up's limit and
// the low-speed limit.
void set_time_limits(const CurlLibrary& lib, CURL* c, const HttpOptions& options,
                     std::optional<std::chrono::steady_clock::duration> left) {
    if (left) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
        // The time left may already be zero or negative, and curl takes 0 as "no limit"; raising
        // it to 1 ms makes a late hop time out at once.
        lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(ms, 1)));
    }
    if (options.connect_timeout.count() > 0) {
        lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    }
    if (options.low_speed_bytes > 0 && options.low_speed_time.count() > 0) {
        lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
        lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    }
}

}  // namespace

std::optional<std::string> token_from_environment() {
    if (auto t = usable_token("CORVANTA_FORGEJO_TOKEN")) return t;
    return usable_token("CORVANTA_GITLAB_TOKEN");
}

// A line break inside the token would end the Authorization line and start another header. All
// ASCII control characters are refused, tab included; bytes from 0x80 up pass.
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
        log::warn(kHttpLog, "access token holds control characters; requests go without it");
        token.reset();
    }
    token_ = std::move(token);
}

tl::expected<HttpResponse, HttpFailure> HttpClient::get(std::string_view url) const { return exchange(url, nullptr); }

tl::expected<HttpResponse, HttpFailure> HttpClient::get_streamed(std::string_view url, const BodySink& sink) const {
    return exchange(url, &sink);
}

tl::expected<HttpResponse, HttpFailure> HttpClient::exchange(std::string_view url, const BodySink* sink) const {
    auto loaded = curl_library();
    if (!loaded) return tl::unexpected(HttpFailure{false, loaded.error()});
    const CurlLibrary& lib = **loaded;
    using Clock = std::chrono::steady_clock;
    const bool limited = options_.timeout.count() > 0;
    const auto deadline = Clock::now() + options_.timeout;
    // Without a configured origin the token belongs to the address first asked for. It is fixed
    // before the loop, so a redirect cannot change it.
    const std::optional<Origin> token_origin = origin_of(lib, options_.token_origin.value_or(std::string(url)));
    const std::string agent = user_agent();

    std::string current(url);
    for (int hop = 0;; ++hop) {
        if (options_.https_only) {
            // Checked at every hop, so an https address that redirects to plain http on another
            // machine is refused before any connection to it is made.
            if (auto refused = plain_address_refusal(lib, current)) return tl::unexpected(HttpFailure{false, *refused});
        }
        // A new handle for each hop means that no header, and thus no token, carries over from the
        // previous one.
        Easy easy(lib.easy_init(), CurlDeleter{&lib});
        if (!easy) return tl::unexpected(HttpFailure{false, "failed to set up an HTTP request"});
        CURL* c = easy.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        Exchange ex;
        ex.max_body = options_.max_body_bytes;
        ex.sink = sink;

        lib.easy_setopt(c, CURLOPT_URL, current.c_str());
        lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are followed below, so that each hop's headers are decided here.
        lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps curl from using signals for its timeouts, which would affect the whole process
        // when several threads run.
        lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        lib.easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
        lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
        lib.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
        lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        lib.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
        set_time_limits(lib, c, options_, limited ? std::optional(deadline - Clock::now()) : std::nullopt);

        HeaderList headers(nullptr, CurlDeleter{&lib});
        if (token_) {
            const auto here = origin_of(lib, current);
            const bool secure = here && (here->scheme == "https" || options_.token_over_plain_http);
            // Scheme, host and port must all match: a redirect from port 443 to port 8443 of the
            // same host goes out without the token.
            if (secure && token_origin && here == token_origin) {
                const std::string line = "Authorization: token " + *token_;
                headers = HeaderList(lib.slist_append(nullptr, line.c_str()), CurlDeleter{&lib});
                // Curl keeps only a pointer to this list, so `headers` is declared outside the
                // block to live until the transfer has ended. The text of `line` was copied by
                // slist_append.
                lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
            }
        }

        const CURLcode rc = lib.easy_perform(c);
        if (rc != CURLE_OK) {
            // The size limit is tested first because curl itself would report only a write error.
            // Next comes the detailed text in errbuf, then the general text for the code.
            std::string why = ex.body_too_large
                                  ? fmt::format("the answer is larger than {} bytes", options_.max_body_bytes)
                              : errbuf[0] != '\0' ? std::string(errbuf)
                                                  : std::string(lib.easy_strerror(rc));
            return tl::unexpected(HttpFailure{ex.status_seen, std::move(why)});
        }
        long status = 0;
        lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        // Curl resolves a relative Location against the current address even though it does not
        // follow it. The string belongs to the handle, so it is copied into `current` before this
        // iteration ends.
        lib.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        // A 3xx answer without a target, such as 304, is not a redirect here and is returned to
        // the caller as it is.
        if (status >= 300 && status < 400 && location != nullptr) {
            // hop counts from 0, so ten redirects are followed, making eleven requests at most; a
            // further redirect fails.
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
    // Loading here reports a missing library as a network error before any request is tried.
    if (auto lib = curl_library(); !lib) return tl::unexpected(UpdateError(UpdateError::Network{lib.error()}));
    return HttpClient(token_from_environment(), options);
}

std::string status_error_text(const HttpResponse& response) {
    // HTTP/2 answers carry no reason phrase; this form avoids a double space after the code.
    if (response.reason.empty()) return fmt::format("HTTP status {} for url ({})", response.status, response.url);
    return fmt::format("HTTP status {} {} for url ({})", response.status, response.reason, response.url);
}

}  // namespace corvanta::updates
