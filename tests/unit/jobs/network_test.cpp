// Network conditions from `nmcli`'s active connections: the parsing of its terse lines, the
// matching of required names, and a missing or failing `nmcli` (the stand-in in tests/fakes/bin).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/jobs/network.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::network {
namespace {

using corvanta::testing::lines_of;
using corvanta::testing::read_file;
using corvanta::testing::Sandbox;

// Checks how nmcli's output becomes a list of names and a VPN flag, and how the two conditions are
// decided from it. The parser cases feed text straight in, while the NetworkTest cases let a fake
// nmcli print a prepared file and log its arguments. That log also shows when nmcli was not run at
// all. A condition that requires nothing is met without asking; one that requires something is not
// met when nmcli fails or is missing.
TEST(NetworkParse, TerseLines) {
    struct Case {
        const char* what;
        std::string output;
        std::vector<std::string> names;
        bool vpn;
    };
    // A type counts as VPN if it equals "tun" or "tap" or contains "vpn", whatever its case. So "
    // tun" with its leading blank fails the exact comparison while " vpn" still passes, and
    // "ip-tunnel" matches neither way. A line whose name is blank is dropped before its type is
    // looked at: ":vpn" sets no flag.
    const std::vector<Case> cases = {
        {"wired, vpn and wireguard", "Wired connection 1:802-3-ethernet\nOffice VPN:vpn\nwg0:wireguard\n",
         {"Wired connection 1", "Office VPN", "wg0"}, true},
        {"wired and wireguard only", "Wired connection 1:802-3-ethernet\nwg0:wireguard\n",
         {"Wired connection 1", "wg0"}, false},
        {"tun", "tun0:tun\n", {"tun0"}, true},
        {"tap", "tap0:tap\n", {"tap0"}, true},
        {"type in upper case", "t:TUN\nv:OpenVPN\n", {"t", "v"}, true},
        {"vpn anywhere in the type", "x:org.freedesktop.NetworkManager.vpnc\n", {"x"}, true},
        {"tunnel is not tun", "t:ip-tunnel\n", {"t"}, false},
        {"the type is not trimmed beyond the line", "t: tun\n", {"t"}, false},
        {"a blank type part still holds vpn", "t: vpn\n", {"t"}, true},
        {"blank name skips the whole line", ":vpn\n   :vpn\nlan:802-3-ethernet\n", {"lan"}, false},
        {"name trimmed, carriage returns and blank lines dropped", "  eth0 :ethernet\r\n\r\n \n", {"eth0"}, false},
        {"no colon: all name", "lo\n", {"lo"}, false},
        {"the first colon splits", "My\\:Net:wifi\n", {"My\\"}, false},
        {"duplicates kept, order kept", "b:wifi\na:wifi\nb:wifi", {"b", "a", "b"}, false},
        {"nothing active", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ActiveConnections got = parse_active_connections(c.output);
        EXPECT_EQ(got.names, c.names);
        EXPECT_EQ(got.vpn_active, c.vpn);
    }
}

class NetworkTest : public corvanta::testing::SandboxTest {
protected:
    // The fake writes its log to this folder, which is new for each test, so the call counts start
    // at zero.
    void SetUp() override {
        SandboxTest::SetUp();
        sandbox().env().set("CORVANTA_FAKE_LOG_DIR", sandbox().root().string());
    }
    // Sets what the fake will print. Nothing runs yet, so calling this leaves the log untouched.
    void active(const std::string& lines) {
        const auto file = Sandbox::write_file(sandbox().root() / "nmcli-active.txt", lines);
        sandbox().env().set("CORVANTA_FAKE_NMCLI_OUTPUT", file.string());
    }
    // One log line per run, holding the arguments, so the size is the number of times nmcli was
    // started.
    std::vector<std::string> nmcli_calls() { return lines_of(read_file(sandbox().root() / "nmcli.log")); }
};

TEST_F(NetworkTest, RunsNmcliWithTheTerseActiveListing) {
    active("Home LAN:802-3-ethernet\nwork:vpn\n");
    const ActiveConnections got = active_connections();
    EXPECT_EQ(got, (ActiveConnections{{"Home LAN", "work"}, true}));
    // The parser relies on these options: terse output with the name before the type, limited to
    // active connections.
    EXPECT_EQ(nmcli_calls(), std::vector<std::string>{"-t -f NAME,TYPE con show --active"});
}

TEST_F(NetworkTest, FailingNmcliReadsAsNoConnections) {
    active("Home LAN:802-3-ethernet\nwork:vpn\n");
    // The listing is still printed in full, but the exit code makes it worthless: neither "Home
    // LAN" nor the VPN may be taken from it.
    sandbox().env().set("CORVANTA_FAKE_NMCLI_EXIT", "8");
    EXPECT_EQ(active_connections(), ActiveConnections{});
    EXPECT_FALSE(network_condition_met({"Home LAN"}));
    EXPECT_FALSE(vpn_condition_met(true));
}

TEST_F(NetworkTest, RequiredNames) {
    active("Office:802-3-ethernet\nBüro:802-11-wireless\n");
    struct Case {
        const char* what;
        std::vector<std::string> required;
        bool met;
    };
    // One match is enough: {"Home", "office"} is met by "Office" alone. Names are trimmed and
    // compared whole, folding only ASCII letters, so "BÜRO" misses "Büro". Blank entries match
    // nothing, and a list made up of them is unmet, unlike an empty list, which asks for nothing.
    const std::vector<Case> cases = {
        {"exact", {"Office"}, true},
        {"ASCII case ignored", {"oFFICE"}, true},
        {"surrounding blanks of a required name", {"  Office "}, true},
        {"case of a letter outside ASCII counts", {"BÜRO"}, false},
        {"same letters outside ASCII", {"Büro"}, true},
        {"no prefix match", {"Off"}, false},
        {"no substring match", {"Office LAN"}, false},
        {"a blank entry beside a match", {"  ", "Office"}, true},
        {"blank entries only", {"", "   "}, false},
        {"first of several missing", {"Home", "office"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(network_condition_met(c.required), c.met);
    }
}

TEST_F(NetworkTest, NothingRequiredDoesNotRunNmcli) {
    active("wg:wireguard\n");
    EXPECT_TRUE(network_condition_met({}));
    EXPECT_TRUE(vpn_condition_met(false));
    // Has to come before the next check, which does run nmcli and adds the first line to the log.
    EXPECT_TRUE(nmcli_calls().empty());
    EXPECT_FALSE(vpn_condition_met(true));  // wireguard is not a VPN type here
    EXPECT_EQ(nmcli_calls().size(), 1u);
}

TEST_F(NetworkTest, WithoutNmcliOnThePath) {
    // Only the sandbox's own (empty) folder: no stand-in, and never a real nmcli.
    sandbox().env().set("PATH", sandbox().bin().string());
    // Failing to start the program gives the same empty result as a failing exit code, with no
    // exception reaching the caller.
    EXPECT_EQ(active_connections(), ActiveConnections{});
    EXPECT_FALSE(network_condition_met({"Office"}));
    EXPECT_FALSE(vpn_condition_met(true));
    EXPECT_TRUE(network_condition_met({}));
    EXPECT_TRUE(vpn_condition_met(false));
}

TEST(NetworkParse, SavedConnections) {
    // Saved names are trimmed, freed of blanks and duplicates and returned sorted, whereas the
    // active list keeps its order and repeats.
    EXPECT_EQ(parse_saved_connections("Home\nWork \n\nHome\r\n"), (std::vector<std::string>{"Home", "Work"}));
    // The byte 0xff is never valid in UTF-8 and becomes U+FFFD, written here as ef bf bd, so the
    // name stays in the list as valid text.
    EXPECT_EQ(parse_saved_connections("b\na\xff"), (std::vector<std::string>{"a\xef\xbf\xbd", "b"}));
}

}  // namespace
}  // namespace corvanta::network
