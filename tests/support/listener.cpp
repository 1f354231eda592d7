/*
 * Opens a loopback TCP socket that the kernel alone answers, since nothing here calls accept().
 * close() can run twice, by hand and from the destructor.
 */
#include "tests/support/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvanta::testing {

Listener::Listener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, full ? 0 : 64) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // With a backlog of 0, Linux still queues one completed connection, so a single client fills
    // the queue. Its descriptor stays in held_ until close().
    for (int i = 0; i < (full ? 1 : 0); ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        held_.push_back(c);
    }
}

void Listener::close() {
    for (int c : held_) ::close(c);
    held_.clear();
    if (fd_ >= 0) ::close(fd_);
    // Keeps a second close() from closing a reused descriptor number.
    fd_ = -1;
}

int Listener::closed_port() {
    Listener listener;
    const int port = listener.port();
    listener.close();
    return port;
}

}  // namespace corvanta::testing
