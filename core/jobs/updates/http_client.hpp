// The HTTP client of the update code (libcurl, loaded on first use): GET requests with the
// program's User-Agent and, when the environment gives a token, an Authorization header. Part of
// the `updates` module (core/jobs/updates/).
//
// Rules this client enforces, so no caller has to:
// - Only http and https, for the first request and for every redirect; with `https_only`, plain
//   http only to a loopback address.
// - The token is sent only over https, and only to the scheme, host and port of the address the
//   caller asked for (or of `token_origin`): redirects are followed here, hop by hop (at most 10),
//   and a hop to any other place goes without it. A token holding control characters is never sent
//   (it could smuggle in further header lines); the client then sends no Authorization header at all.
// - One time limit covers a whole request, redirects included (120 s for the release check); a
//   download of unknown length sets none and ends a stalled transfer by the low-speed limit instead.
// - An answer body larger than the cap fails rather than filling memory; a streamed body goes to
//   its receiver piece by piece and is never held whole.
// The token never appears in a log line or an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/jobs/updates/update_error.hpp"

namespace corvanta::updates {

struct HttpOptions {
    // The limit of each whole request (connecting, sending, reading, redirects); zero: none.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    std::size_t max_body_bytes = std::size_t{64} << 20;
    // The limit of setting up each connection; zero: the library's default (300 s).
    std::chrono::milliseconds connect_timeout{0};
    // A transfer slower than `low_speed_bytes` per second for `low_speed_time` ends; zero: never.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // Only https, on every hop; plain http only to a loopback address (127.0.0.0/8, ::1, localhost).
    bool https_only = false;
    // The address whose scheme, host and port the token belongs to; none: the address asked for.
    std::optional<std::string> token_origin;
    // Tests only: the loopback test server speaks no TLS, so they let the token go over plain http
    // to see what would be sent. Every other rule still holds.
    bool token_over_plain_http = false;
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // the status line's reason phrase, when the server gave one
    std::string body;
    std::string url;     // the address that answered (after redirects), without user name or password
};

struct HttpFailure {
    // The answer's status line had come when the request failed (it failed while reading the body).
    bool answered = false;
    std::string text;  // the client library's description
};

// The environment's access token: CORVANTA_FORGEJO_TOKEN trimmed, else CORVANTA_GITLAB_TOKEN trimmed
// (a variable unset, not UTF-8 or blank counts as missing).
[[nodiscard]] std::optional<std::string> token_from_environment();
// Whether a token may go into a header line: no control characters (below 0x20, or 0x7f).
[[nodiscard]] bool token_is_sendable(std::string_view token);
// `url` without the user name and password, for texts people see; `url` itself when it does not parse.
[[nodiscard]] std::string url_for_display(std::string_view url);

class HttpClient {
public:
    HttpClient(std::optional<std::string> token, HttpOptions options);

    // One GET request, following redirects. A failure to get an answer (an address that does not
    // parse, no connection, the time limit, a body over the cap) is an HttpFailure; any status
    // that came is an HttpResponse, errors included.
    [[nodiscard]] tl::expected<HttpResponse, HttpFailure> get(std::string_view url) const;

    // The same, handing the body of a 2xx answer to `sink` piece by piece (the response's body stays
    // empty; the bodies of other answers are dropped). A sink answering false stops the transfer,
    // which then fails; the sink keeps its own reason. No body cap applies.
    using BodySink = std::function<bool(std::string_view)>;
    [[nodiscard]] tl::expected<HttpResponse, HttpFailure> get_streamed(std::string_view url,
                                                                       const BodySink& sink) const;

    // Whether requests may carry an Authorization header at all (a usable token was found).
    [[nodiscard]] bool has_token() const { return token_.has_value(); }

private:
    [[nodiscard]] tl::expected<HttpResponse, HttpFailure> exchange(std::string_view url, const BodySink* sink) const;

    std::optional<std::string> token_;
    HttpOptions options_;
};

// A client with the environment's token; a Network error when the client library cannot be loaded
// or cannot start.
[[nodiscard]] tl::expected<HttpClient, UpdateError> http_client(HttpOptions options = {});

// "HTTP status 404 Not Found for url (https://...)": the text of a status error.
[[nodiscard]] std::string status_error_text(const HttpResponse& response);

}  // namespace corvanta::updates
