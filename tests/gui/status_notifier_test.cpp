// The item's change signals: a refresh signals only the groups that changed, and a changed menu
// only its new layout revision.
#include "gui/tray/status_notifier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/gui/gui_fixture.hpp"
#include "tests/gui/tray_watcher.hpp"

namespace corvanta::testing {
namespace {

class FixedModel final : public tray::ItemModel {
public:
    tray::ItemProperties properties() override { return props; }
    std::vector<tray::MenuEntry> menu() override {
        tray::MenuEntry entry;
        entry.label = label;
        return {entry};
    }
    void activate() override {}
    tray::ItemProperties props;
    std::string label = "First";
};

class StatusNotifierTest : public GuiTest {
protected:
    StatusNotifierTest() { with_daemon_ = false; }
};

TEST_F(StatusNotifierTest, RefreshSignalsOnlyWhatChanged) {
    StandInTrayWatcher watcher(bus(), /*host_registered=*/true);
    auto model = std::make_shared<FixedModel>();
    model->props.title = "Corvanta";
    model->props.status = "Active";
    auto registration = tray::register_item(bus().address(), model, std::chrono::seconds(5));
    ASSERT_EQ(registration.outcome, tray::Registration::Outcome::Registered) << registration.error;
    auto& item = *registration.item;
    EXPECT_EQ(watcher.registered(), std::vector<std::string>{item.bus_name()});

    glib::Ptr<GDBusConnection> host = bus().connect();
    std::vector<std::string> signals;
    const guint subscription = g_dbus_connection_signal_subscribe(
        host.get(), item.bus_name().c_str(), nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant*, gpointer seen) {
            static_cast<std::vector<std::string>*>(seen)->emplace_back(name);
        },
        &signals, nullptr);
    // The match rule reaches the bus before anything is emitted.
    glib::Ptr<GVariant> ping(g_dbus_connection_call_sync(host.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));

    item.refresh();  // nothing changed
    model->props.tooltip_description = "Home (OK): No backup run yet";
    item.refresh();
    model->props.status = "NeedsAttention";
    model->props.overlay_icon_name = "dialog-error-symbolic";
    item.refresh();
    const auto revision = item.menu_revision();
    model->label = "Second";
    item.refresh();
    EXPECT_EQ(item.menu_revision(), revision + 1);
    ASSERT_TRUE(iterate_until([&] { return signals.size() >= 4; }));
    drain_main_context();
    EXPECT_EQ(signals, (std::vector<std::string>{"NewToolTip", "NewOverlayIcon", "NewStatus", "LayoutUpdated"}));
    g_dbus_connection_signal_unsubscribe(host.get(), subscription);
}

TEST_F(StatusNotifierTest, NoWatcherMeansNoHost) {
    auto registration = tray::register_item(bus().address(), std::make_shared<FixedModel>(), std::chrono::seconds(5));
    EXPECT_EQ(registration.outcome, tray::Registration::Outcome::NoHost);
    EXPECT_EQ(registration.item, nullptr);
}

}  // namespace
}  // namespace corvanta::testing
