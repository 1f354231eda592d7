// The TCP reachability test, against loopback listeners only.
#include "core/base/reachability.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "tests/support/listener.hpp"

namespace corvanta::pbs {
namespace {

using namespace std::chrono_literals;
using corvanta::testing::Listener;

// Debug events are captured, so a test can look for the check's log line.
class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override { log::init(log::Filter::parse("corvanta=debug"), log::Output::CaptureOnly); }
    void TearDown() override { log::init(log::Filter::parse("warn"), log::Output::Stdout); }
};

TEST_F(ReachabilityTest, TcpReachability) {
    Listener open;
    ASSERT_NE(open.port(), 0);
    const int closed_port = Listener::closed_port();

    log::CaptureSink sink;
    EXPECT_TRUE(tcp_reachable("127.0.0.1:" + std::to_string(open.port())));
    EXPECT_TRUE(sink.contains("pbs tcp reachability check addr=127.0.0.1:" + std::to_string(open.port())));
    EXPECT_FALSE(tcp_reachable("127.0.0.1:" + std::to_string(closed_port)));
    for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:70000", ":80", "[::1]"}) {
        EXPECT_FALSE(tcp_reachable(bad)) << bad;
    }
}

TEST_F(ReachabilityTest, TcpReachabilityIsBounded) {
    // A full accept queue drops the connection request, so the attempt hangs until the bound.
    Listener full(true);
    ASSERT_NE(full.port(), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(tcp_reachable("127.0.0.1:" + std::to_string(full.port()), 300ms));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace corvanta::pbs
