// A loopback TCP listener for tests of connection checks: it never accepts, and with `full` its
// accept queue is filled, so further connection requests are dropped and hang.
#pragma once

#include <vector>

namespace corvanta::testing {

// Listens on 127.0.0.1 at an ephemeral port; port() is 0 when that failed.
class Listener {
public:
    explicit Listener(bool full = false);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { close(); }

    // Stops listening, so the port refuses connections.
    void close();
    [[nodiscard]] int port() const { return port_; }

    // A loopback port that refuses connections: one a listener held and has given up.
    [[nodiscard]] static int closed_port();

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> held_;
};

}  // namespace corvanta::testing
