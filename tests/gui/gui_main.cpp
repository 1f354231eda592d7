// The widget suite's entry: GTK is initialised once, on this (the main) thread, with the test
// accessibility back end (no accessibility bus), and one non-unique application is registered
// for every test.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/base/log.hpp"
#include "gui/app/window.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::testing {
namespace {
GtkApplication* the_app = nullptr;
}
GtkApplication* gui_application() { return the_app; }
}  // namespace corvanta::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's case list is made from it after each link) needs no display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    setenv("GTK_A11Y", "test", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("LANGUAGE", "en", 1);
    if (!gtk_init_check()) {
        fprintf(stderr, "corvanta_gui_tests: no display (run under xvfb-run -a)\n");
        return 1;
    }
    adw_init();
    corvanta::i18n::init();
    corvanta::log::init(corvanta::log::Filter::parse("warn"), corvanta::log::Output::CaptureOnly);
    // Registered without a session bus, so no test's private bus is tied to it.
    const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string saved = saved_bus != nullptr ? saved_bus : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-corvanta-test-bus", 1);
    AdwApplication* app = adw_application_new("ch.quillfern.corvanta.tests", G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(app), nullptr, nullptr);
    if (saved_bus != nullptr) setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
    corvanta::testing::the_app = GTK_APPLICATION(app);
    corvanta::window::APP.set(G_APPLICATION(app));
    corvanta::window::APP_HOLD.emplace(G_APPLICATION(app));
    int status = RUN_ALL_TESTS();
    corvanta::window::APP_HOLD.reset();
    return status;
}
