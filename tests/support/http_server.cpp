/*
 * Serves prepared answers from a thread of its own, which takes one connection at a time: it reads
 * the request head, records it, looks up the route and sends the answer. Each wait for input also
 * watches a stop pipe, so the destructor can end the thread in the middle of a request or a delay.
 * Routes and recorded requests are shared with the test under one mutex; the sockets and the port
 * are set before the thread starts.
 */
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/text.hpp"
#include "core/jobs/updates/release_assets.hpp"
#include "core/jobs/updates/release_check.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::testing {

namespace {

// send() may take only part of the bytes, so the rest is tried again. MSG_NOSIGNAL turns a client
// that hung up into an error instead of a SIGPIPE that would end the test process; the remaining
// bytes are then dropped.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string_view reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

std::optional<std::string> HttpServer::Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (text::iequals_ascii(k, name)) return v;
    }
    return std::nullopt;
}

HttpServer::HttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel choose a free one; getsockname() then tells
    // which. If binding or listening fails, port() stays 0 and no thread runs.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The pipe has to exist before the thread, which polls it from its first round.
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    // The byte is never read, so the pipe stays readable and every later poll sees the stop as
    // well. The descriptors are closed only after the join, when the thread can no longer use
    // them.
    if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

// May be called while the server runs. A request already looked up keeps the route it copied; the
// next one gets the new route.
void HttpServer::route(const std::string& target, Route route) {
    std::lock_guard lock(mutex_);
    routes_[target] = std::move(route);
}

void HttpServer::redirect(const std::string& target, const std::string& location) {
    Route r;
    r.status = 302;
    r.headers.emplace_back("Location", location);
    route(target, std::move(r));
}

std::string HttpServer::url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// Returns a copy made under the lock, so the caller can walk it while more requests arrive.
std::vector<HttpServer::Request> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpServer::serve() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before accepting, so a stop wins over a connection that is waiting.
        if (fds[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        ::close(fd);
    }
}

void HttpServer::answer(int fd) {
    // The request head: everything up to the empty line (these clients send no body).
    std::string head;
    char buf[4096];
    // The head may arrive in several pieces, so the whole text is searched again after each. The
    // size is tested before a read, so the last read can take it past 65536.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // Ten seconds without a byte, or a stop, ends the connection with no answer and no
        // recorded request.
        if (::poll(fds, 2, 10000) <= 0 || fds[1].revents != 0) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    req.received = time::now();
    bool first = true;
    text::for_each_line(std::string_view(head).substr(0, head.find("\r\n\r\n")), [&](std::string_view line) {
        if (first) {
            first = false;
            // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the method is the first 3
            // characters and the target the 6 from position 4.
            const auto sp1 = line.find(' ');
            const auto sp2 = line.find(' ', sp1 + 1);
            req.method = std::string(line.substr(0, sp1));
            req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(text::trim_whitespace(line.substr(colon + 1))));
    });

    Route route;
    {
        // The route is copied so that the lock is free during the delay and the sending. The
        // request is recorded before the answer goes out, so a client that has its answer can
        // count on finding it in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        auto it = routes_.find(req.target);
        if (it != routes_.end()) {
            route = it->second;
        } else {
            route.status = 404;
            route.body = "not found";
        }
    }
    if (route.delay.count() > 0) {
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        // A sleep that the stop pipe can interrupt: 0 means the time ran out and the answer is
        // due, anything else drops the connection.
        if (::poll(&stop, 1, static_cast<int>(route.delay.count())) != 0) return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(route.status) + " " + std::string(reason_of(route.status)) + "\r\n";
    // The length is that of the whole body even for a truncated route: of 10 bytes announced, 5
    // are sent before the close, which the client can tell is too short.
    out += "Content-Length: " + std::to_string(route.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : route.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    out += route.truncate ? route.body.substr(0, route.body.size() / 2) : route.body;
    send_all(fd, out);
}

void serve_releases_from(Sandbox& sandbox, const HttpServer& server, std::string_view list_target) {
    auto& env = sandbox.env();
    env.set(std::string(updates::kReleasesApiUrlVar), server.url(list_target));
    env.unset("CORVANTA_FORGEJO_TOKEN");
    env.unset("CORVANTA_GITLAB_TOKEN");
    // The loopback server is reached directly, whatever proxy the machine has.
    env.set("no_proxy", "127.0.0.1");
    env.set("NO_PROXY", "127.0.0.1");
    // The mark goes below a root folder inside the sandbox, and the variable set next points
    // there, so the machine's own system does not decide the package format.
    Sandbox::write_file(sandbox.root() / "os/etc/debian_version", "12.5\n");
    env.set(std::string(updates::kPackageFormatRootVar), (sandbox.root() / "os").string());
}

}  // namespace corvanta::testing
