// A small HTTP/1.1 server on 127.0.0.1 for tests of the update code: it serves fixed answers by
// request target, can delay an answer or cut its body short, and records every request with its
// headers. One connection at a time, closed after each answer.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/time.hpp"

namespace corvanta::testing {

class Sandbox;
class HttpServer;

// The update code's world in `sandbox`: the release list at `list_target` on `server`, no access
// token, no proxy between this process and loopback, and a Debian system (the package-format
// marks below the sandbox).
void serve_releases_from(Sandbox& sandbox, const HttpServer& server, std::string_view list_target);

class HttpServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
        // Waits this long before answering anything (the server stays stoppable meanwhile).
        std::chrono::milliseconds delay{0};
        // Announces the whole body but sends only half of it and closes.
        bool truncate = false;
    };
    struct Request {
        std::string method;
        std::string target;  // path and query as sent
        std::vector<std::pair<std::string, std::string>> headers;
        // When the server had read the request, by the system clock (the clock time stamps use).
        time::Timestamp received;
        // The value of the first header of that name (any case).
        [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    };

    HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    ~HttpServer();

    // Answers requests for `target` (exact match, query included); others get 404.
    void route(const std::string& target, Route route);
    // A 302 answer pointing at `location`.
    void redirect(const std::string& target, const std::string& location);
    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `target`.
    [[nodiscard]] std::string url(std::string_view target) const;
    [[nodiscard]] std::vector<Request> requests() const;

private:
    void serve();
    void answer(int fd);

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;  // makes routes_ and requests_ safe between the test and serve()
    std::map<std::string, Route> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace corvanta::testing
