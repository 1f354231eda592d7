#include "core/base/reachability.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/files.hpp"
#include "core/base/log.hpp"

namespace corvanta::pbs {

namespace {

using Clock = std::chrono::steady_clock;

// The check is reported under the backup client's log target, where log filters expect it.
constexpr std::string_view kReachabilityLog = "corvanta::pbs";

// Name resolution with a bound: getaddrinfo() has no time-out of its own, so it runs on a thread
// of its own that is left to finish (and clean up) by itself when the caller gives up.
struct Resolution {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    addrinfo* result = nullptr;
};

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const {
        if (a != nullptr) ::freeaddrinfo(a);
    }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoPtr resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
    auto state = std::make_shared<Resolution>();
    try {
        std::thread([state, host, port] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* res = nullptr;
            if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) res = nullptr;
            std::lock_guard lock(state->mu);
            if (state->abandoned) {
                if (res != nullptr) ::freeaddrinfo(res);
                return;
            }
            state->result = res;
            state->done = true;
            state->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lock(state->mu);
    if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
        state->abandoned = true;
        return nullptr;
    }
    return AddrInfoPtr(std::exchange(state->result, nullptr));
}

bool connect_one(const addrinfo& ai, Clock::time_point deadline) {
    const files::UniqueFd socket(::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (!socket.valid()) return false;
    const int fd = socket.get();
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
}

}  // namespace

bool host_resolves(std::string_view host, std::chrono::milliseconds limit) {
    if (host.empty()) return false;
    return resolve(std::string(host), "0", Clock::now() + limit) != nullptr;
}

bool tcp_reachable(std::string_view address, std::chrono::milliseconds limit) {
    log::debug(kReachabilityLog, "pbs tcp reachability check", {{"addr", address}});
    const auto deadline = Clock::now() + limit;
    std::string host;
    std::string_view port_text;
    if (address.starts_with('[')) {
        const auto close = address.find("]:");
        if (close == std::string_view::npos) return false;
        host = std::string(address.substr(1, close - 1));
        port_text = address.substr(close + 2);
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = std::string(address.substr(0, colon));
        port_text = address.substr(colon + 1);
    }
    std::uint16_t port = 0;
    const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (host.empty() || port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size()) {
        return false;
    }
    AddrInfoPtr list = resolve(host, std::to_string(port), deadline);
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        if (Clock::now() >= deadline) return false;
        if (connect_one(*ai, deadline)) return true;
    }
    return false;
}

}  // namespace corvanta::pbs
