#include "core/jobs/notify.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json_value.hpp"
#include "core/store/app_settings.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::notify {
namespace {

using testing::read_file;
using testing::Sandbox;
using Args = std::vector<std::string>;

// The stand-in notify-send (tests/fakes/bin) is on PATH; it logs each call's arguments.
class NotifyTest : public testing::SandboxTest {
protected:
    void SetUp() override {
        SandboxTest::SetUp();
        log_ = sandbox().root() / "notify.jsonl";
        sandbox().env().set("CORVANTA_FAKE_NOTIFY_LOG", log_.string());
        sandbox().env().unset("CORVANTA_FAKE_NOTIFY_ID");
        sandbox().env().unset("CORVANTA_FAKE_NOTIFY_EXIT");
        sandbox().env().unset("CORVANTA_FAKE_NOTIFY_STDOUT");
        sandbox().env().unset("CORVANTA_FAKE_NOTIFY_WAIT_FOR");
    }
    // The argv (after the program name) of every call so far, in order.
    std::vector<Args> calls() const {
        std::vector<Args> out;
        for (const auto& line : testing::lines_of(read_file(log_))) {
            auto v = json::parse_value(line);
            EXPECT_TRUE(v) << line;
            if (!v) continue;
            Args args;
            for (const auto& a : *v->get("argv")->as_array()) args.emplace_back(*a.as_str());
            out.push_back(std::move(args));
        }
        return out;
    }
    // A test clock the rate limit reads.
    BackupProgressNotifier::Options clock_options() {
        BackupProgressNotifier::Options o;
        o.now = [this] { return BackupProgressNotifier::Clock::time_point(std::chrono::milliseconds(now_ms_.load())); };
        return o;
    }
    static void set_progress_notifications(bool enabled, bool progress) {
        auto saved = app_settings::update_app_settings([&](app_settings::AppSettings& s) {
            s.notifications.enabled = enabled;
            s.notifications.notify_on_backup_progress = progress;
        });
        ASSERT_TRUE(saved);
    }
    std::filesystem::path log_;
    std::atomic<std::int64_t> now_ms_{1'000'000};
};

TEST_F(NotifyTest, OneShotNotificationArgv) {
    sandbox().env().set("CORVANTA_FAKE_NOTIFY_ID", "77");
    send_desktop_notification("Backup warning: Docs", "No successful backup for 3 days.");
    auto id = spawn_notify_send("S", "B", 9, 0, {{"int:value", "5"}});
    EXPECT_EQ(id, 9u);  // replacing: the given id, output not read
    const std::vector<Args> want = {
        {"-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t", "10000", "-p", "Backup warning: Docs",
         "No successful backup for 3 days."},
        {"-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t", "0", "-r", "9", "-h", "int:value:5", "S", "B"},
    };
    EXPECT_EQ(calls(), want);
}

TEST_F(NotifyTest, TheNewIdComesFromTheOutput) {
    struct Case {
        const char* stdout_text;  // nullptr: the stand-in's own id
        const char* exit_code;    // nullptr: success
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        {"42", nullptr, 42u},       {"  +42 \n", nullptr, 42u}, {"4294967296", nullptr, std::nullopt},
        {"x", nullptr, std::nullopt}, {"", nullptr, std::nullopt}, {"-1", nullptr, std::nullopt},
        {nullptr, "1", std::nullopt}, {"5", "3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stdout_text ? c.stdout_text : "(id)") + " exit " + (c.exit_code ? c.exit_code : "0"));
        if (c.stdout_text) sandbox().env().set("CORVANTA_FAKE_NOTIFY_STDOUT", c.stdout_text);
        else sandbox().env().unset("CORVANTA_FAKE_NOTIFY_STDOUT");
        if (c.exit_code) sandbox().env().set("CORVANTA_FAKE_NOTIFY_EXIT", c.exit_code);
        else sandbox().env().unset("CORVANTA_FAKE_NOTIFY_EXIT");
        EXPECT_EQ(spawn_notify_send("s", "b", std::nullopt, 10000, {}), c.want);
    }
}

TEST_F(NotifyTest, MissingProgramIsNoNotification) {
    // Only the sandbox's own (empty) folder on PATH: the real tool can never be reached.
    sandbox().env().set("PATH", sandbox().bin().string());
    EXPECT_EQ(spawn_notify_send("s", "b", std::nullopt, 10000, {}), std::nullopt);
    EXPECT_FALSE(BackupProgressNotifier::start("t", "b"));
    send_desktop_notification("s", "b");  // nothing to see, nothing thrown
    EXPECT_TRUE(calls().empty());
}

TEST_F(NotifyTest, LiveNotificationFromStartToFinish) {
    sandbox().env().set("CORVANTA_FAKE_NOTIFY_ID", "31");
    auto n = BackupProgressNotifier::start("Backup: Docs", "Starting…", clock_options());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->id(), 31u);
    now_ms_ += 2000;
    n->update("  uploaded 42% of 10 GiB \n");
    now_ms_ += 2000;
    n->update("(42%) 250% done");
    now_ms_ += 2000;
    n->update("no percentage here");
    n->finish("Backup finished: Docs", "All good");
    const std::string head[] = {"-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t"};
    auto with_head = [&](Args tail) {
        Args a(std::begin(head), std::end(head));
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    const std::vector<Args> want = {
        with_head({"0", "-p", "Backup: Docs", "Starting…"}),
        // Only the value hint: "int:value:max:100" makes some notify-send versions show nothing.
        with_head({"0", "-r", "31", "-h", "int:value:42", "Backup: Docs", "uploaded 42% of 10 GiB"}),
        with_head({"0", "-r", "31", "-h", "int:value:100", "Backup: Docs", "(42%) 250% done"}),
        with_head({"0", "-r", "31", "Backup: Docs", "no percentage here"}),
        with_head({"10000", "-r", "31", "Backup finished: Docs", "All good"}),
    };
    EXPECT_EQ(calls(), want);
    EXPECT_EQ(n->last_body(), "no percentage here");
}

// A notification server that records what it is asked, and can be taken off the bus.
class RecordingServer : public NotificationServer {
public:
    [[nodiscard]] bool available() const override { return present; }
    std::optional<std::uint32_t> notify(std::string_view summary, std::string_view body,
                                        std::optional<std::uint32_t> replace_id, std::uint32_t display_millis,
                                        const std::vector<Hint>& hints, bool want_id) override {
        std::string hint_text;
        for (const auto& h : hints) hint_text += " " + h.prefix + "=" + h.value;
        calls.push_back(std::string(want_id ? "notify-wait " : "notify ") + std::to_string(replace_id.value_or(0)) +
                        " " + std::to_string(display_millis) + hint_text + " " + std::string(summary) + " | " +
                        std::string(body));
        return want_id ? std::optional<std::uint32_t>(8) : replace_id;
    }
    void close(std::uint32_t id) override { calls.push_back("close " + std::to_string(id)); }

    bool present = true;
    std::vector<std::string> calls;
};

// Uninstalls the server however the test ends.
struct InstalledServer {
    std::shared_ptr<RecordingServer> server = std::make_shared<RecordingServer>();
    InstalledServer() { set_notification_server(server); }
    ~InstalledServer() { set_notification_server(nullptr); }
};

TEST_F(NotifyTest, AServerOnTheBusTakesEveryNotificationAndCanWithdrawOne) {
    InstalledServer installed;
    auto& server = *installed.server;
    send_desktop_notification("Update available", "Version 2 is available.");
    auto n = BackupProgressNotifier::start("Backup: Docs", "Starting…", clock_options());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->id(), 8u);
    now_ms_ += 2000;
    n->update("uploaded 42% of 10 GiB");
    n->withdraw();
    auto finished = BackupProgressNotifier::start("Backup: Docs", "Starting…", clock_options());
    ASSERT_TRUE(finished);
    finished->finish("Backup completed: Docs", "All good");
    const std::vector<std::string> want = {
        "notify 0 10000 Update available | Version 2 is available.",
        // Only the start waits for the server's answer: it needs the id.
        "notify-wait 0 0 Backup: Docs | Starting…",
        "notify 8 0 int:value=42 Backup: Docs | uploaded 42% of 10 GiB",
        "close 8",
        "notify-wait 0 0 Backup: Docs | Starting…",
        "notify 8 10000 Backup completed: Docs | All good",
    };
    EXPECT_EQ(server.calls, want);
    EXPECT_TRUE(calls().empty()) << "notify-send was run";

    // While no server owns the name, notify-send takes over; it cannot close, so the withdrawn
    // notification is replaced by its last text, expiring at once.
    server.present = false;
    sandbox().env().set("CORVANTA_FAKE_NOTIFY_ID", "31");
    auto fallback = BackupProgressNotifier::start("Backup: Docs", "Starting…", clock_options());
    ASSERT_TRUE(fallback);
    fallback->withdraw();
    const std::string head[] = {"-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t"};
    auto with_head = [&](Args tail) {
        Args a(std::begin(head), std::end(head));
        a.insert(a.end(), tail.begin(), tail.end());
        return a;
    };
    EXPECT_EQ(calls(), (std::vector<Args>{with_head({"0", "-p", "Backup: Docs", "Starting…"}),
                                          with_head({"1", "-r", "31", "Backup: Docs", "Starting…"})}));
    EXPECT_EQ(server.calls.size(), want.size());
}

TEST_F(NotifyTest, RateLimitIsCheckedBeforeAnythingIsSpawned) {
    auto n = BackupProgressNotifier::start("T", "first", clock_options());
    ASSERT_TRUE(n);
    // Nothing reaches the program when nothing may be shown: a PATH without it proves it.
    const std::string path = std::getenv("PATH");
    sandbox().env().set("PATH", sandbox().bin().string());
    now_ms_ += 1999;
    n->update("too early 10%");
    EXPECT_EQ(n->last_body(), "first");
    sandbox().env().set("PATH", path);

    struct Step {
        std::int64_t advance_ms;
        const char* text;
        bool shown;
    };
    const Step steps[] = {
        {1, "due 20%", true},          // 2 s after the start
        {1000, "a second later", false},
        {999, "   ", false},           // blank: ignored, does not count as shown
        {1, "same", true},             // 2 s after the last shown one
        {2000, "same", true},          // shown again even with the same text
        {5000, "", false},
    };
    std::size_t shown = 1;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        now_ms_ += s.advance_ms;
        n->update(s.text);
        if (s.shown) ++shown;
        EXPECT_EQ(calls().size(), shown);
    }
}

// A text that comes too soon is held back, the newest one only, and shown once the limit allows.
TEST_F(NotifyTest, TheNewestTextHeldBackIsShownWhenDue) {
    sandbox().env().set("CORVANTA_FAKE_NOTIFY_ID", "8");
    auto n = BackupProgressNotifier::start("T", "Running pre-backup hooks…", clock_options());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->pending_wait(), std::nullopt);
    struct Step {
        std::int64_t advance_ms;
        const char* text;      // nullptr: show_pending()
        const char* held;      // the text held back afterwards
        std::int64_t wait_ms;  // -1: nothing held
        const char* shown;     // the last body afterwards
    };
    const Step steps[] = {
        {100, "Preparing backup…", "Preparing backup…", 1900, "Running pre-backup hooks…"},
        {900, "Uploading 10%", "Uploading 10%", 1000, "Running pre-backup hooks…"},  // replaces it
        {0, "  ", "Uploading 10%", 1000, "Running pre-backup hooks…"},               // blank: ignored
        {999, nullptr, "Uploading 10%", 1, "Running pre-backup hooks…"},             // not due yet
        {1, nullptr, "", -1, "Uploading 10%"},                                       // due: shown
        {0, nullptr, "", -1, "Uploading 10%"},                                       // nothing held
        {10, "Uploading 20%", "Uploading 20%", 1990, "Uploading 10%"},
        {1990, "Uploading 30%", "", -1, "Uploading 30%"},  // a due update shows itself, the held one goes
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text ? s.text : "(show_pending)");
        now_ms_ += s.advance_ms;
        if (s.text != nullptr) {
            n->update(s.text);
        } else {
            n->show_pending();
        }
        EXPECT_EQ(n->pending_body(), s.held);
        if (s.wait_ms < 0) {
            EXPECT_EQ(n->pending_wait(), std::nullopt);
        } else {
            EXPECT_EQ(n->pending_wait(), std::chrono::milliseconds(s.wait_ms));
        }
        EXPECT_EQ(n->last_body(), s.shown);
    }
    const auto all = calls();
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[1], (Args{"-a", "Corvanta", "-i", "ch.quillfern.corvanta", "-t", "0", "-r", "8", "-h", "int:value:10",
                            "T", "Uploading 10%"}));
    EXPECT_EQ(all[2].back(), "Uploading 30%");
}

// The cell shows a held text by itself, while the run's thread waits for the client.
TEST_F(NotifyTest, TheCellShowsAHeldTextWithoutAnotherUpdate) {
    BackupProgressNotifier::Options quick;
    quick.min_interval = std::chrono::milliseconds(50);
    auto slot = make_notifier_slot();
    slot->put(BackupProgressNotifier::start("T", "Running pre-backup hooks…", quick));
    slot->update("Preparing backup…");
    slot->update("Uploading chunk 1 of 3");
    ASSERT_TRUE(testing::eventually([&] { return calls().size() == 2; }));
    EXPECT_EQ(calls()[1].back(), "Uploading chunk 1 of 3");
    auto n = slot->take();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->last_body(), "Uploading chunk 1 of 3");
    EXPECT_EQ(calls().size(), 2U) << "the newest text only";

    // Taken out before it was due: the held text is dropped with the cell's thread.
    BackupProgressNotifier::Options slow;
    slow.min_interval = std::chrono::hours(1);
    auto later = make_notifier_slot();
    later->put(BackupProgressNotifier::start("T", "first", slow));
    later->update("held");
    auto taken = later->take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->pending_body(), "held");
    EXPECT_EQ(calls().size(), 3U) << "only the second start";
}

TEST_F(NotifyTest, ProgressNeedsBothSettings) {
    struct Case {
        bool enabled, progress, started;
    };
    for (const Case c : {Case{true, false, false}, Case{false, true, false}, Case{true, true, true}}) {
        SCOPED_TRACE(std::to_string(c.enabled) + std::to_string(c.progress));
        set_progress_notifications(c.enabled, c.progress);
        const auto before = calls().size();
        EXPECT_EQ(BackupProgressNotifier::start("t", "b").has_value(), c.started);
        EXPECT_EQ(calls().size(), before + (c.started ? 1 : 0));
    }
}

TEST_F(NotifyTest, NoIdMeansNoLiveNotification) {
    sandbox().env().set("CORVANTA_FAKE_NOTIFY_STDOUT", "not a number");
    EXPECT_FALSE(BackupProgressNotifier::start("t", "b"));
    sandbox().env().set("CORVANTA_FAKE_NOTIFY_STDOUT", "5");
    sandbox().env().set("CORVANTA_FAKE_NOTIFY_EXIT", "1");
    EXPECT_FALSE(BackupProgressNotifier::start("t", "b"));
}

TEST_F(NotifyTest, FinalBodyIsCutAt500Characters) {
    auto n = BackupProgressNotifier::start("t", "b");
    ASSERT_TRUE(n);
    std::string long_ascii(600, 'a');
    std::string umlauts;
    for (int i = 0; i < 501; ++i) umlauts += "ä";
    n->finish("done", long_ascii);
    n->finish("done", std::string(500, 'b'));
    n->finish("done", umlauts);
    const auto all = calls();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].back(), std::string(500, 'a') + "…");
    EXPECT_EQ(all[2].back(), std::string(500, 'b'));
    std::string want_umlauts;
    for (int i = 0; i < 500; ++i) want_umlauts += "ä";
    EXPECT_EQ(all[3].back(), want_umlauts + "…");
}

TEST(Notify, ProgressPercent) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        {"42%", 42u},          {"done (42%)", std::nullopt}, {"x 250% y", 100u}, {"% 7%", 7u},
        {"+5%", 5u},           {"-5% 6%", 6u},               {"5%%", std::nullopt}, {"abc", std::nullopt},
        {"1.5% 3%", 3u},       {"\u00a012%", 12u},          {"100%", 100u},     {"0%", 0u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(progress_percent(c.text), c.want);
    }
}

TEST(Notify, CutFinalBody) {
    EXPECT_EQ(cut_final_body(""), "");
    EXPECT_EQ(cut_final_body(std::string(501, 'x')), std::string(500, 'x') + "…");
    EXPECT_EQ(cut_final_body(std::string(500, 'x')), std::string(500, 'x'));
}

TEST_F(NotifyTest, SlotHandsTheNotifierOnce) {
    auto slot = make_notifier_slot();
    EXPECT_FALSE(slot->has_notifier());
    slot->update("ignored without a notifier");
    slot->put(BackupProgressNotifier::start("t", "b", clock_options()));
    EXPECT_TRUE(slot->has_notifier());
    now_ms_ += 2000;
    slot->update("50%");
    auto n = slot->take();
    ASSERT_TRUE(n);
    EXPECT_FALSE(slot->take());
    EXPECT_EQ(calls().size(), 2u);
}

// The queued forms keep the order of the plain ones and never make the caller wait: a notify-send
// that hangs holds only the cell's own thread. A progress text still waiting behind it is replaced
// by the newer one, and the end takes the notifier the start put in.
TEST_F(NotifyTest, QueuedWorkRunsInOrderWithoutHoldingTheCaller) {
    const auto release = sandbox().root() / "notify-go";
    sandbox().env().set("CORVANTA_FAKE_NOTIFY_WAIT_FOR", release.string());
    struct Release {
        std::filesystem::path file;
        ~Release() { std::ofstream(file).put('\n'); }
    } release_at_end{release};
    auto slot = make_notifier_slot();
    slot->start_later("Backup «Laptop»", "first");
    ASSERT_TRUE(testing::eventually([&] { return calls().size() == 1; }));
    // The start hangs in notify-send; the caller goes on.
    slot->update_later("10%");
    slot->update_later("20%");
    std::optional<std::uint32_t> ended_with;
    std::atomic<bool> ended{false};
    slot->end_later([&](std::optional<BackupProgressNotifier> live) {
        if (live) ended_with = live->id();
        ended = true;
    });
    EXPECT_FALSE(ended.load());
    EXPECT_FALSE(slot->wait_idle(std::chrono::milliseconds(0)));
    std::ofstream(release).put('\n');
    ASSERT_TRUE(slot->wait_idle(std::chrono::seconds(20)));
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(ended_with, 1U);
    // The start, and at most the newer text (one within two seconds of the start is held back and
    // dropped by the end).
    const auto all = calls();
    ASSERT_GE(all.size(), 1U);
    EXPECT_EQ(all.front().back(), "first");
    EXPECT_LE(all.size(), 2U);
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].back(), "20%");

    // One-shot work of the process goes the same way; a job that throws leaves the next ones.
    std::atomic<int> done{0};
    in_background([&] { ++done; });
    in_background([] { throw std::runtime_error("a failing notification"); });
    in_background([&] { ++done; });
    ASSERT_TRUE(wait_background_idle(std::chrono::seconds(20)));
    EXPECT_EQ(done.load(), 2);
}

}  // namespace
}  // namespace corvanta::notify
