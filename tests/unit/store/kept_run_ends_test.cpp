/*
 * Stores ends of backup runs in a small private JSON file and checks where that file lives, that
 * it reads back as written, and what the loader refuses. A load accepts or rejects the file as a
 * whole, and a missing file is a valid empty list. Saving, loading and setting aside work on the
 * one path from file_path(), which depends on XDG_RUNTIME_DIR at the time of the call.
 */
#include "core/store/kept_run_ends.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/paths.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::kept_run_ends {
namespace {

namespace fs = std::filesystem;

class KeptRunEndsTest : public testing::SandboxTest {
protected:
    // A successful run of 60 seconds that starts at 2024-05-01T10:00:00Z (1714557600). The message
    // stays unset; the tests that search the saved text rely on these exact values.
    static KeptRunEnd an_end(std::int64_t run_id) {
        KeptRunEnd e;
        e.run_id = run_id;
        e.profile_id = 4;
        e.started_at = time::Timestamp{1714557600, 0};
        e.finished_at = time::Timestamp{1714557660, 0};
        e.status = profile::RunStatus::Success;
        e.bytes_uploaded = 1000;
        e.snapshot_id = "2024-05-01T10:00:00Z";
        e.reason = "database error: database or disk is full";
        return e;
    }
};

// The file lives in a private folder of the runtime folder, or in the data folder without one.
TEST_F(KeptRunEndsTest, WhereTheFileIs) {
    struct Case {
        const char* name;
        std::optional<std::string> runtime;
        fs::path expected;
    };
    const fs::path runtime = sandbox().runtime();
    // An absolute path is the one form that is used. A relative or empty value is treated like an
    // unset variable and falls back to the data folder.
    for (const Case& c : {Case{"runtime folder", runtime.string(), runtime / "corvanta" / "unsaved-run-ends.json"},
                          Case{"unset", std::nullopt, paths::data_dir() / "unsaved-run-ends.json"},
                          Case{"relative", std::string("run/user"), paths::data_dir() / "unsaved-run-ends.json"},
                          Case{"empty", std::string(), paths::data_dir() / "unsaved-run-ends.json"}}) {
        SCOPED_TRACE(c.name);
        // An empty string is set as such, and only nullopt removes the variable, so "empty" and
        // "unset" stay two different cases.
        if (c.runtime) {
            sandbox().env().set("XDG_RUNTIME_DIR", *c.runtime);
        } else {
            sandbox().env().unset("XDG_RUNTIME_DIR");
        }
        EXPECT_EQ(file_path(), c.expected);
    }
}

// Saved privately and read back as written; saving none removes the file.
TEST_F(KeptRunEndsTest, RoundTripPrivately) {
    auto second = an_end(9);
    second.status = profile::RunStatus::Failed;
    second.message = "Interrupted (application restarted)";
    // The second record has a message and no snapshot id, the first the reverse, so both optional
    // fields are tried set and unset.
    second.snapshot_id.reset();
    second.bytes_uploaded = 0;
    const std::vector<KeptRunEnd> ends{an_end(7), second};
    ASSERT_TRUE(save(ends));
    // Owner-only modes on the file and on its folder; the loader later refuses the same content at
    // 0644.
    EXPECT_EQ(testing::mode_of(file_path()), 0600u);
    EXPECT_EQ(testing::mode_of(file_path().parent_path()), 0700u);
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, ends);
    ASSERT_TRUE(save({}));
    EXPECT_FALSE(fs::exists(file_path()));
    // With the file gone the load succeeds with no entries, which differs from the error a damaged
    // file gives.
    loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->empty());
}

// Outside input: anything this service would not have written fails as a whole, at once, and is
// set aside unchanged.
TEST_F(KeptRunEndsTest, AFileNotOursOrNotWellFormedIsRefusedAndSetAside) {
    ASSERT_TRUE(save({an_end(7)}));
    const std::string good = testing::read_file(file_path());
    // Swaps the first match in the good text. A pattern that is not found fails the test, since
    // the case would otherwise run on unchanged, valid text.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    struct Case {
        const char* name;
        std::string text;
        // Runs after the mode has been put back to 0600, so a case can spoil the mode or owner
        // last.
        std::function<void()> after = [] {};
        // Giving a file to another user takes root.
        bool as_root = false;
    };
    // The byte count is 2^63, one more than a signed 64-bit integer holds. The repeated run is
    // built by cutting the record from the second "{" to the last "]" and writing it twice, giving
    // run id 7 both times. The last two cases keep valid content, so only the mode or the owner
    // can be the cause of refusal.
    const std::vector<Case> cases{
        {"not JSON", "{\"ends\": ["},
        {"not UTF-8", "{\"ends\": [], \"x\": \"\xff\"}"},
        {"no ends", "{}"},
        {"a status that is not an end", with("\"success\"", "\"running\"")},
        {"an unknown status", with("\"success\"", "\"done\"")},
        {"a run id that is not positive", with("\"run_id\": 7", "\"run_id\": -7")},
        {"a field missing", with("\"reason\"", "\"why\"")},
        {"an end before its start", with("2024-05-01T10:01:00Z", "2024-05-01T09:00:00Z")},
        {"a byte count past what is stored",
         with("\"bytes_uploaded\": 1000", "\"bytes_uploaded\": 9223372036854775808")},
        {"the same run twice", "{\"ends\": [" + good.substr(good.find('{', 1), good.rfind(']') - good.find('{', 1)) +
                                   "," + good.substr(good.find('{', 1), good.rfind(']') - good.find('{', 1)) + "]}"},
        {"too large", std::string(kMaxKeptRunEndsBytes + 1, ' ') + good},
        {"readable by others", good, [&] { ::chmod(file_path().c_str(), 0644); }},
        {"another user's", good, [&] { ASSERT_EQ(::chown(file_path().c_str(), 4242, 4242), 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.as_root && ::geteuid() != 0) continue;
        // The mode is set after writing so that the content cases are not refused for their
        // permissions instead.
        testing::Sandbox::write_file(file_path(), c.text);
        ::chmod(file_path().c_str(), 0600);
        c.after();
        auto loaded = load();
        EXPECT_FALSE(loaded);
        // Moves the refused file to the returned path, which frees the name for the next case and
        // keeps the bytes for comparison.
        auto aside = set_aside();
        ASSERT_TRUE(aside) << aside.error().display();
        EXPECT_FALSE(fs::exists(file_path()));
        EXPECT_EQ(testing::read_file(*aside), c.text);
    }
}

// Something that is not a regular file at the name is refused at once, never followed or waited on.
TEST_F(KeptRunEndsTest, ALinkOrAFifoIsRefusedAtOnce) {
    ASSERT_TRUE(save({an_end(7)}));
    const fs::path elsewhere = sandbox().root() / "elsewhere.json";
    // The link target is a file the loader would accept, so the refusal comes from the link
    // itself.
    fs::rename(file_path(), elsewhere);
    fs::create_symlink(elsewhere, file_path());
    EXPECT_FALSE(load());
    // Removes the link and not its target, clearing the name for the FIFO.
    fs::remove(file_path());
    testing::make_fifo(file_path());
    // Stays false unless the load both returns and fails, so a load that hangs cannot pass.
    bool refused = false;
    EXPECT_TRUE(testing::finishes_within(
        std::chrono::seconds(20), [&] { refused = !load(); }, file_path()));
    EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace corvanta::kept_run_ends
