// The tray item on a private bus, seen from a stand-in watcher and host: registration, every
// property with its type, the menu's layout, a click on the pause entry reaching the real service
// and showing in the menu once it answered, a primary click presenting the window, and the item
// registered again with every new watcher or host for as long as the tray runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/store/app_settings.hpp"
#include "core/store/db/db.hpp"
#include "glib/glib_ptr.hpp"
#include "gui/app/window.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/tray/status_notifier.hpp"
#include "gui/tray/tray.hpp"
#include "tests/gui/served_fixture.hpp"
#include "tests/gui/tray_watcher.hpp"
#include "tests/integration/bus_monitor.hpp"
#include "tests/support/language.hpp"

namespace corvanta::testing {
namespace {

class TrayServiceTest : public ServedGuiTest {
protected:
    // A host's call to the item; null (and a test failure) on an error reply.
    glib::Ptr<GVariant> call(const char* path, const char* interface, const char* method, GVariant* args,
                             const char* reply_type) {
        glib::Ptr<GError> error;
        glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(host_.get(), item_.c_str(), path, interface, method, args,
                                                              G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 30000,
                                                              nullptr, glib::out(error)));
        EXPECT_TRUE(reply) << method << ": " << (error ? error->message : "");
        return reply;
    }

    // The entries below a menu entry (the top level for 0): label (or "-" for a separator) and id.
    std::vector<std::pair<std::string, int>> top_menu(int parent = 0) {
        auto reply = call(tray::kMenuPath, tray::kMenuInterface, "GetLayout",
                          g_variant_new("(ii@as)", parent, 1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
        std::vector<std::pair<std::string, int>> entries;
        if (!reply) return entries;
        glib::Ptr<GVariant> layout(g_variant_get_child_value(reply.get(), 1));
        glib::Ptr<GVariant> children(g_variant_get_child_value(layout.get(), 2));
        for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
            glib::Ptr<GVariant> boxed(g_variant_get_child_value(children.get(), i));
            glib::Ptr<GVariant> child(g_variant_get_variant(boxed.get()));
            gint32 id = 0;
            g_variant_get_child(child.get(), 0, "i", &id);
            glib::Ptr<GVariant> props(g_variant_get_child_value(child.get(), 1));
            const char* label = nullptr;
            const char* type = nullptr;
            if (g_variant_lookup(props.get(), "type", "&s", &type) && std::string(type) == "separator") {
                entries.emplace_back("-", id);
            } else if (g_variant_lookup(props.get(), "label", "&s", &label)) {
                entries.emplace_back(label, id);
            }
        }
        return entries;
    }

    void click(int id) {
        call(tray::kMenuPath, tray::kMenuInterface, "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), "()");
    }

    // Starts a tray with a 1 s poll and waits for its registration and first poll.
    void start_tray(StandInTrayWatcher& watcher) {
        tray::TrayOptions options;
        options.poll_seconds = 1;
        tray_.emplace(options);
        ASSERT_TRUE(iterate_until([&] { return !watcher.registered().empty() && tray_->polls() > 0; }));
        item_ = watcher.registered().front();
        host_ = bus().connect();
    }
    std::vector<std::string> labels(int parent = 0) {
        std::vector<std::string> out;
        for (const auto& [label, id] : top_menu(parent)) out.push_back(label);
        return out;
    }

    std::optional<tray::detail::RunningTray> tray_;
    glib::Ptr<GDBusConnection> host_;
    std::string item_;
};

TEST_F(TrayServiceTest, ServesItsPropertiesAndMenuAndActsOnClicks) {
    write_tray_settings(/*close_to_tray=*/true, /*show_tray_icon=*/false);
    add_profile("Home");
    StandInTrayWatcher watcher(bus(), /*host_registered=*/true);
    // One poll only (at once): no later poll reads the item again behind the menu's back.
    tray::TrayOptions options;
    options.poll_seconds = 3600;
    tray::detail::RunningTray tray(options);
    ASSERT_TRUE(iterate_until([&] { return !watcher.registered().empty() && tray.polls() > 0; }));
    item_ = watcher.registered().front();
    EXPECT_EQ(item_, tray.bus_name());
    host_ = bus().connect();

    // Every property, with its type.
    auto all = call(tray::kItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", tray::kItemInterface), "(a{sv})");
    ASSERT_TRUE(all);
    glib::Ptr<GVariant> dict(g_variant_get_child_value(all.get(), 0));
    const std::map<std::string, std::string> types = {
        {"Category", "s"},
        {"Id", "s"},
        {"Title", "s"},
        {"Status", "s"},
        {"WindowId", "i"},
        {"IconName", "s"},
        {"IconPixmap", "a(iiay)"},
        {"OverlayIconName", "s"},
        {"OverlayIconPixmap", "a(iiay)"},
        {"AttentionIconName", "s"},
        {"AttentionIconPixmap", "a(iiay)"},
        {"AttentionMovieName", "s"},
        {"ToolTip", "(sa(iiay)ss)"},
        {"IconThemePath", "s"},
        {"Menu", "o"},
        {"ItemIsMenu", "b"},
    };
    EXPECT_EQ(g_variant_n_children(dict.get()), types.size());
    for (const auto& [name, type] : types) {
        glib::Ptr<GVariant> value(g_variant_lookup_value(dict.get(), name.c_str(), nullptr));
        ASSERT_TRUE(value) << name;
        EXPECT_EQ(g_variant_get_type_string(value.get()), type) << name;
    }
    auto text = [&](const char* name) {
        glib::Ptr<GVariant> v(g_variant_lookup_value(dict.get(), name, nullptr));
        return std::string(g_variant_get_string(v.get(), nullptr));
    };
    EXPECT_EQ(text("Id"), "ch.quillfern.corvanta");
    EXPECT_EQ(text("Title"), "Corvanta");
    EXPECT_EQ(text("Category"), "ApplicationStatus");
    EXPECT_EQ(text("Status"), "Active");
    EXPECT_EQ(text("IconName"), "") << "the host draws the pixmaps";
    EXPECT_EQ(text("Menu"), "/MenuBar");
    glib::Ptr<GVariant> pixmaps(g_variant_lookup_value(dict.get(), "IconPixmap", nullptr));
    ASSERT_EQ(g_variant_n_children(pixmaps.get()), 5U);
    gint32 w = 0;
    gint32 h = 0;
    g_variant_get_child(pixmaps.get(), 4, "(ii@ay)", &w, &h, nullptr);
    EXPECT_EQ(w, 48);
    EXPECT_EQ(h, 48);
    glib::Ptr<GVariant> tooltip(g_variant_lookup_value(dict.get(), "ToolTip", nullptr));
    const char* description = nullptr;
    g_variant_get_child(tooltip.get(), 3, "&s", &description);
    EXPECT_EQ(std::string(description).rfind("Home (", 0), 0U) << description;

    // The menu: one idle profile gives a plain start entry.
    auto menu = top_menu();
    std::vector<std::string> labels;
    for (const auto& [label, id] : menu) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Corvanta", "Start backup", "Open restore", "Open log",
                                                "Pause scheduled backups", "-", "Quit"}));

    // The pause entry makes the real service flip and save the setting, and the menu shows the
    // stored state once the service has answered, with no other click or poll.
    click(menu[4].second);
    EXPECT_TRUE(iterate_until([&] { return top_menu()[4].first == "Resume scheduled backups"; }))
        << top_menu()[4].first;
    EXPECT_TRUE(app_settings::load_app_settings_for_query().tray.pause_all_backups);
    // A change made elsewhere (the Settings page) shows when a host is about to open the menu.
    ASSERT_TRUE(app_settings::update_app_settings([](auto& s) { s.tray.pause_all_backups = false; }));
    auto update = call(tray::kMenuPath, tray::kMenuInterface, "AboutToShow", g_variant_new("(i)", 0), "(b)");
    ASSERT_TRUE(update);
    gboolean need_update = FALSE;
    g_variant_get(update.get(), "(b)", &need_update);
    EXPECT_TRUE(need_update);
    EXPECT_EQ(top_menu()[4].first, "Pause scheduled backups");
    update = call(tray::kMenuPath, tray::kMenuInterface, "AboutToShow", g_variant_new("(i)", 0), "(b)");
    g_variant_get(update.get(), "(b)", &need_update);
    EXPECT_FALSE(need_update) << "nothing changed since";

    // A primary click presents the window.
    EXPECT_EQ(window(), nullptr);
    call(tray::kItemPath, tray::kItemInterface, "Activate", g_variant_new("(ii)", 0, 0), "()");
    EXPECT_TRUE(iterate_until([&] { return window() != nullptr; }));
}

// Every poll goes over the tray's one connection (no connection set-up, and no check of a new
// caller in the service, every 2 s); a changed answer shows in the tooltip.
TEST_F(TrayServiceTest, PollsOverOneConnectionAndShowAChangedAnswer) {
    write_tray_settings(/*close_to_tray=*/true, /*show_tray_icon=*/false);
    add_profile("Alpha");
    BusMonitor monitor(bus());
    StandInTrayWatcher watcher(bus(), /*host_registered=*/true);
    start_tray(watcher);
    const std::string before = tray_->state().tooltip;
    EXPECT_NE(before.find("Alpha"), std::string::npos) << before;
    const int polls = tray_->polls();
    ASSERT_TRUE(iterate_until([&] { return tray_->polls() >= polls + 2; }));
    EXPECT_EQ(tray_->state().tooltip, before);
    add_profile("Beta");
    ASSERT_TRUE(iterate_until([&] { return tray_->state().tooltip.find("Beta") != std::string::npos; }));
    std::set<std::string> senders;
    for (const auto& c : monitor.calls_of({"ListStatuses"})) senders.insert(c.sender);
    EXPECT_GE(monitor.count("ListStatuses"), 4u);
    EXPECT_EQ(senders.size(), 1u);
}

// The tooltip is rebuilt from every answer, also one the same as the last: after a language
// switch its next poll speaks the new language, as the host reads it.
TEST_F(TrayServiceTest, TheTooltipFollowsALanguageSwitchAtTheNextPoll) {
    write_tray_settings(/*close_to_tray=*/true, /*show_tray_icon=*/false);
    add_profile("Alpha");
    StandInTrayWatcher watcher(bus(), /*host_registered=*/true);
    start_tray(watcher);
    const std::string english = i18n::tr_fmt("No backup run yet");
    ASSERT_NE(tray_->state().tooltip.find(english), std::string::npos) << tray_->state().tooltip;
    const int polls = tray_->polls();
    ASSERT_TRUE(iterate_until([&] { return tray_->polls() >= polls + 2; })) << "the same answer twice";
    auto described = [&] {
        auto all = call(tray::kItemPath, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", tray::kItemInterface, "ToolTip"), "(v)");
        if (!all) return std::string();
        glib::Ptr<GVariant> boxed(g_variant_get_child_value(all.get(), 0));
        glib::Ptr<GVariant> tooltip(g_variant_get_variant(boxed.get()));
        const char* description = nullptr;
        g_variant_get_child(tooltip.get(), 3, "&s", &description);
        return std::string(description != nullptr ? description : "");
    };
    struct Case {
        const char* name;
        i18n::UiLanguage language;
    };
    const Case cases[] = {{"German", i18n::UiLanguage::German}, {"French", i18n::UiLanguage::French}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanguageScope scope(sandbox(), c.language);
        const std::string translated = i18n::tr_fmt("No backup run yet");
        ASSERT_NE(translated, english);
        EXPECT_TRUE(iterate_until([&] { return tray_->state().tooltip.find(translated) != std::string::npos; }))
            << tray_->state().tooltip;
        EXPECT_NE(described().find(translated), std::string::npos) << described();
    }
    back_to_suite_english();
    EXPECT_TRUE(iterate_until([&] { return tray_->state().tooltip.find(english) != std::string::npos; }))
        << "back in English once the language is";
}

TEST_F(TrayServiceTest, StartAndStopEntriesFollowTheRunningBackups) {
    write_tray_settings(/*close_to_tray=*/true, /*show_tray_icon=*/false);
    const auto first = add_profile("Alpha");
    add_profile("Beta");
    fake().add_rule(
        R"({"command":"backup","times":1,"stderr":["Uploading chunk 1 of 3"],"ready_file":"ready","until_file":"go"})");
    StandInTrayWatcher watcher(bus(), /*host_registered=*/true);
    start_tray(watcher);
    // Two idle profiles: a submenu with both, in status-list order.
    auto menu = top_menu();
    ASSERT_EQ(menu[1].first, "Start backup");
    EXPECT_EQ(labels(menu[1].second), (std::vector<std::string>{"Alpha", "Beta"}));
    click(top_menu(menu[1].second)[0].second);
    ASSERT_TRUE(
        iterate_until([&] { return std::filesystem::exists(fake().state_dir() / "ready"); }, std::chrono::seconds(30)));
    // The running profile moves to a plain stop entry; the overlay blinks from poll to poll,
    // starting with none.
    ASSERT_TRUE(iterate_until([&] { return tray_->state().indicator == 4; }, std::chrono::seconds(30)));
    std::vector<std::string> overlays;
    int polls = tray_->polls();
    while (overlays.size() < 3) {
        ASSERT_TRUE(iterate_until([&] { return tray_->polls() > polls; }));
        polls = tray_->polls();
        overlays.push_back(tray_->state().assets.overlay_icon_name);
    }
    EXPECT_NE(overlays[0], overlays[1]);
    EXPECT_EQ(overlays[0], overlays[2]);
    click(0);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Open Corvanta", "Start backup", "Stop backup", "Open restore",
                                                  "Open log", "Pause scheduled backups", "-", "Quit"}));
    // The stop entry cancels that profile's backup.
    click(top_menu()[2].second);
    ASSERT_TRUE(iterate_until(
        [&] {
            auto db = db::Database::open();
            if (!db) return false;
            auto run = db->latest_run_for_profile(first);
            return run && *run && (*run)->status == profile::RunStatus::Cancelled;
        },
        std::chrono::seconds(30)));
}

// A service that takes calls and never answers: the item goes on answering the host, and each poll
// is given up after its time limit, so the next one can start.
class TrayHungServiceTest : public GuiTest {
protected:
    TrayHungServiceTest() { with_daemon_ = false; }
    void TearDown() override {
        tray_.reset();
        for (auto* invocation : held_) g_object_unref(invocation);
        if (object_ != 0) g_dbus_connection_unregister_object(service_.get(), object_);
        service_.reset();
        GuiTest::TearDown();
    }
    // Takes the service's name and object on this thread's context; calls are kept, never answered.
    void hang_the_service() {
        service_ = bus().connect();
        static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='ch.quillfern.corvanta.daemon'><method name='ListStatuses'>"
            "<arg type='s' direction='out'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
               GDBusMethodInvocation* invocation,
               gpointer self) { static_cast<TrayHungServiceTest*>(self)->held_.push_back(invocation); },
            nullptr,
            nullptr,
            {}};
        object_ = g_dbus_connection_register_object(service_.get(), dbus_client::kObjectPath, node->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
        ASSERT_NE(object_, 0U);
        glib::Ptr<GVariant> owned(g_dbus_connection_call_sync(
            service_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", dbus_client::kBusName, 4U), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr));
        ASSERT_TRUE(owned);
    }

    glib::Ptr<GDBusConnection> service_;
    guint object_ = 0;
    std::vector<GDBusMethodInvocation*> held_;
    std::optional<tray::detail::RunningTray> tray_;
};

TEST_F(TrayHungServiceTest, TheItemAnswersWhilePollsHang) {
    hang_the_service();
    StandInTrayWatcher watcher(bus(), /*host_registered=*/true);
    tray::TrayOptions options;
    options.poll_seconds = 1;
    options.poll_limit = std::chrono::milliseconds(300);
    tray_.emplace(options);
    // The first poll hangs at once; a second call means the first was given up.
    ASSERT_TRUE(iterate_until([&] { return held_.size() >= 2; }));
    ASSERT_FALSE(watcher.registered().empty());
    glib::Ptr<GDBusConnection> host = bus().connect();
    glib::Ptr<GVariant> title(g_dbus_connection_call_sync(
        host.get(), watcher.registered().front().c_str(), tray::kItemPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", tray::kItemInterface, "Title"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 30000,
        nullptr, nullptr));
    EXPECT_TRUE(title);
    // Nothing came back, so the icon still shows the state before the first poll.
    EXPECT_EQ(tray_->polls(), 0);
    EXPECT_EQ(tray_->state().indicator, 0);
    EXPECT_EQ(tray_->state().tooltip, "");
}

// The tray outlives its attempts and every panel: a watcher or host that comes after the rounds
// of attempts ran out, or a new watcher after the panel restarted, gets the item. The rounds are
// shortened (3 attempts, 10 ms apart) so the old give-up point is passed at once.
class TrayReturnsTest : public TrayServiceTest {
protected:
    static tray::TrayOptions quick_rounds() {
        tray::TrayOptions options;
        options.attempts = 3;
        options.retry_pause = std::chrono::milliseconds(10);
        options.poll_seconds = 3600;
        return options;
    }
};

TEST_F(TrayReturnsTest, AWatcherThatComesAfterTheLastAttemptGetsTheItem) {
    tray::detail::RunningTray tray(quick_rounds());
    // No watcher: the first round runs out, which is where the tray used to give up for good.
    ASSERT_TRUE(iterate_until([&] { return tray.rounds_given_up() == 1; }));
    EXPECT_FALSE(tray.ended());
    StandInTrayWatcher watcher(bus(), /*host_registered=*/true);
    EXPECT_TRUE(iterate_until([&] { return tray.registrations() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(watcher.registered().size(), 1U);
    EXPECT_TRUE(iterate_until([&] { return tray.polls() == 1; })) << "polling starts with the registration";
}

TEST_F(TrayReturnsTest, AHostThatRegistersAfterTheLastAttemptGetsTheItem) {
    StandInTrayWatcher watcher(bus(), /*host_registered=*/false);
    tray::detail::RunningTray tray(quick_rounds());
    ASSERT_TRUE(iterate_until([&] { return tray.rounds_given_up() == 1; }));
    EXPECT_EQ(watcher.reads(), 3);
    EXPECT_TRUE(watcher.registered().empty());
    watcher.register_host();
    EXPECT_TRUE(iterate_until([&] { return !watcher.registered().empty(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(tray.ended());
}

TEST_F(TrayReturnsTest, ANewWatcherAfterAPanelRestartGetsTheItemAgain) {
    std::optional<StandInTrayWatcher> watcher;
    watcher.emplace(bus(), /*host_registered=*/true);
    tray::detail::RunningTray tray(quick_rounds());
    ASSERT_TRUE(iterate_until([&] { return watcher->registered().size() == 1; }));
    const std::string item = watcher->registered().front();
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        // The panel quits and comes back: its watcher gives up the name, a new one takes it.
        watcher.reset();
        watcher.emplace(bus(), /*host_registered=*/true);
        EXPECT_TRUE(iterate_until([&] { return tray.registrations() == restart + 1; }, std::chrono::seconds(30)));
        EXPECT_EQ(watcher->registered(), std::vector<std::string>{item}) << "the same item, still served";
    }
    // The host reaches the item under the name the watcher was given.
    item_ = item;
    host_ = bus().connect();
    EXPECT_EQ(labels().front(), "Open Corvanta");
}

}  // namespace
}  // namespace corvanta::testing
