// The installed client's version text: reading `version` output, and running the (fake) client
// without the inherited PBS_* variables and within a time limit.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/client/pbs/credentials.hpp"
#include "tests/support/client_fixture.hpp"

namespace corvanta::pbs {
namespace {

using namespace std::chrono_literals;

TEST(ClientVersionText, LabelledLineFirstThenTheFirstNonEmptyLine) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"proxmox-backup-client 3.4.1\nclient version: 3.4.1\n", "3.4.1"},
        {"  client version:   4.0.2  \r\n", "4.0.2"},
        {"client version:\n\n  something else \n", "client version:"},
        {"\n\n  4.1.0 (abc)\nclient version: \n", "4.1.0 (abc)"},
        {"", std::nullopt},
        {" \n\t\n", std::nullopt},
    };
    for (const auto& [output, expected] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(parse_client_version(output), expected);
    }
}

class ClientVersionRun : public corvanta::testing::ClientTest {};

TEST_F(ClientVersionRun, RunsWithoutTheInheritedClientVariables) {
    sandbox().env().set("PBS_REPOSITORY", "alice@pbs@backup-nas:store1");
    sandbox().env().set("PBS_PASSWORD", "not-for-version");
    EXPECT_EQ(pbs_client_version(), "9.9.9 (corvanta fake)");
    const auto calls = fake().calls_of("version");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].env.count("PBS_REPOSITORY") == 0 && calls[0].env.count("PBS_PASSWORD") == 0);

    fake().add_rule(R"({"command":"version","times":1,"exit":2})");
    EXPECT_EQ(pbs_client_version(), std::nullopt);
}

TEST_F(ClientVersionRun, AClientThatHangsGivesNothingAtTheLimit) {
    fake().add_rule(R"({"command":"version","times":1,"until_file":"never"})");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pbs_client_version(300ms), std::nullopt);
    // Ended at the limit (and its grace), not after the client's own wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// A Ready answer is kept while the program file stays the same: no second run until the file
// changes. Failures are never kept, and 0 asks every time again.
TEST_F(ClientVersionRun, AReadyAnswerIsKeptWhileTheClientFileStaysTheSame) {
    namespace fs = std::filesystem;
    // A copy of the fake client of the sandbox's own, so that changing it leaves the source alone.
    const fs::path copy = sandbox().root() / "client-copy";
    fs::copy_file(testing::FakePbs::client_path(), copy);
    sandbox().env().set("CORVANTA_PBS_CLIENT", copy.string());
    set_version_answer_kept(1min);
    struct Reset {
        ~Reset() { set_version_answer_kept(0ms); }
    } reset;
    const auto probes = [&] { return fake().calls_of("version").size(); };

    EXPECT_EQ(client_state(), ClientState::Ready);
    EXPECT_EQ(client_state(), ClientState::Ready);
    EXPECT_EQ(probes(), 1u);
    // A new modification time is another client.
    fs::last_write_time(copy, fs::last_write_time(copy) - 1h);
    EXPECT_EQ(client_state(), ClientState::Ready);
    EXPECT_EQ(probes(), 2u);
    // A failure is asked again, and forgets the Ready before it.
    fs::last_write_time(copy, fs::last_write_time(copy) - 1h);
    fake().add_rule(R"({"command":"version","times":1,"exit":2})");
    EXPECT_EQ(client_state(), ClientState::Missing);
    EXPECT_EQ(client_state(), ClientState::Ready);
    EXPECT_EQ(probes(), 4u);
    // Not kept: every call asks.
    set_version_answer_kept(0ms);
    EXPECT_EQ(client_state(), ClientState::Ready);
    EXPECT_EQ(probes(), 5u);
}

}  // namespace
}  // namespace corvanta::pbs
