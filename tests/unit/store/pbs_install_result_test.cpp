/*
 * Reads the result that an installation of the backup client left as a small JSON file, and checks
 * that it is handed out once and then deleted. Consuming removes a regular file whether or not its
 * content is valid, and withholds the result if the removal fails. Parsing is strict about the
 * known keys and ignores others. The last test covers the conversion to and from JSON without a
 * file.
 */
#include "core/store/pbs_install_result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/undeletable.hpp"

namespace corvanta::pbs_install_result {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::Sandbox;
using corvanta::testing::SandboxTest;
using corvanta::testing::UndeletableGuard;

using Status = PbsInstallResultStatus;

class PbsInstallResultTest : public SandboxTest {
protected:
    // Spelled out from the sandbox instead of asking install_result_path(), so the tests notice if
    // the real path moves.
    fs::path result_file() { return sandbox().data_home() / "corvanta" / "pbs-client-install-result.json"; }
};

TEST_F(PbsInstallResultTest, FileIsInTheDataFolder) {
    EXPECT_EQ(install_result_path(), paths::data_dir() / "pbs-client-install-result.json");
    EXPECT_EQ(install_result_path(), result_file());
}

TEST_F(PbsInstallResultTest, FileIsReadOnceAndAlwaysDeleted) {
    struct Case {
        std::string label;
        std::string content;
        std::optional<PbsInstallResult> expected;
    };
    const std::vector<Case> cases = {
        {"success without message", R"({"status":"success"})", PbsInstallResult{Status::Success, std::nullopt}},
        {"failed with message", R"({"status": "failed", "message": "apt-get ended with status 100"})",
         PbsInstallResult{Status::Failed, "apt-get ended with status 100"}},
        {"null message", "{\"message\": null,\n \"status\": \"success\"}\n",
         PbsInstallResult{Status::Success, std::nullopt}},
        {"other keys are ignored", R"({"status":"success","exit_code":0,"log":["a",{"b":null}]})",
         PbsInstallResult{Status::Success, std::nullopt}},
        {"message with escapes", R"({"status":"failed","message":"line\n\u00e9"})",
         PbsInstallResult{Status::Failed, "line\n\xc3\xa9"}},
        {"status with a capital letter", R"({"status":"Success"})", std::nullopt},
        {"unknown status", R"({"status":"partial"})", std::nullopt},
        {"no status", R"({"message":"done"})", std::nullopt},
        {"status given twice", R"({"status":"success","status":"failed"})", std::nullopt},
        {"message given twice", R"({"status":"success","message":"a","message":"b"})", std::nullopt},
        {"message not text", R"({"status":"success","message":5})", std::nullopt},
        {"status null", R"({"status":null})", std::nullopt},
        {"malformed", R"({"status":"success")", std::nullopt},
        {"trailing text", R"({"status":"success"} x)", std::nullopt},
        {"array", R"([{"status":"success"}])", std::nullopt},
        {"empty file", "", std::nullopt},
        {"not UTF-8", "{\"status\":\"success\",\"message\":\"\xff\"}", std::nullopt},
        {"too large", R"({"status":"success","message":")" + std::string(kMaxResultFileBytes, 'x') + "\"}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        Sandbox::write_file(result_file(), c.content);
        EXPECT_EQ(consume_install_result_file(), c.expected) << c.label;
        // Looks at the name itself without following a link. The file has to be gone even where
        // nothing was returned, or a bad file would be read again at the next call.
        EXPECT_FALSE(fs::exists(fs::symlink_status(result_file()))) << c.label;
        // Consumed: a second call finds nothing.
        EXPECT_EQ(consume_install_result_file(), std::nullopt) << c.label;
    }
}

TEST_F(PbsInstallResultTest, NothingThereGivesNothing) {
    // A missing folder and a missing file both mean "no result" and are not errors.
    EXPECT_EQ(consume_install_result_file(), std::nullopt);  // no data folder at all
    fs::create_directories(result_file().parent_path());
    EXPECT_EQ(consume_install_result_file(), std::nullopt);
}

TEST_F(PbsInstallResultTest, AFolderOfThatNameIsLeftAlone) {
    fs::create_directories(result_file());
    // Puts something inside the folder, so the test also shows that its content survives.
    Sandbox::write_file(result_file() / "inside", "x");
    EXPECT_EQ(consume_install_result_file(), std::nullopt);
    EXPECT_TRUE(fs::is_directory(result_file()));
    EXPECT_TRUE(fs::exists(result_file() / "inside"));
}

TEST_F(PbsInstallResultTest, SymbolicLinkIsConsumedButItsTargetKept) {
    // The link leads to a valid result, which is read through the link.
    const fs::path target = Sandbox::write_file(sandbox().root() / "elsewhere.json", R"({"status":"failed"})");
    fs::create_directories(result_file().parent_path());
    fs::create_symlink(target, result_file());
    EXPECT_EQ(consume_install_result_file(), (PbsInstallResult{Status::Failed, std::nullopt}));
    // A plain exists() would follow the link; this checks that the link itself is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(result_file())));
    EXPECT_TRUE(fs::exists(target));

    // A dangling link is no regular file.
    fs::create_symlink(sandbox().root() / "nowhere.json", result_file());
    EXPECT_EQ(consume_install_result_file(), std::nullopt);
    // Nothing was read, so the link stays, unlike a regular file with bad content.
    EXPECT_TRUE(fs::is_symlink(result_file()));
}

TEST_F(PbsInstallResultTest, ResultThatCannotBeDeletedIsNotHandedOut) {
    Sandbox::write_file(result_file(), R"({"status":"success"})");
    {
        // The inner block ends the guard's life before the fixture is torn down.
        UndeletableGuard guard(result_file());
        if (!guard.active()) GTEST_SKIP() << "cannot make a file undeletable here";
        // Handing it out would record it again at every listing while the file stays.
        EXPECT_EQ(consume_install_result_file(), std::nullopt);
        // The second call shows that the refusal lasts as long as the file does.
        EXPECT_EQ(consume_install_result_file(), std::nullopt);
        EXPECT_TRUE(fs::exists(result_file()));
    }
}

TEST(PbsInstallResultJson, WrittenFormReadsBack) {
    const PbsInstallResult with{Status::Failed, "no network"};
    EXPECT_EQ(json::to_json(with), R"({"status":"failed","message":"no network"})");
    // An absent message is left out of the text and not written as null, although the reader
    // accepts null.
    EXPECT_EQ(json::to_json(PbsInstallResult{Status::Success, std::nullopt}), R"({"status":"success"})");
    auto back = parse_install_result(json::to_json(with));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, with);

    auto missing = parse_install_result("{}");
    ASSERT_FALSE(missing.has_value());
    // The status is the one required field, and the error names it.
    EXPECT_EQ(missing.error().message, "missing field `status`");
}

}  // namespace
}  // namespace corvanta::pbs_install_result
