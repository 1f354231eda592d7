// The widget suite's entry: GTK is initialised once, on this (the main) thread, with the test
// accessibility back end (no accessibility bus) unless a test that reads names over AT-SPI is to
// run (tests/gui/screen_reader.hpp), and one non-unique application is registered for every test.
#include <adwaita.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/base/log.hpp"
#include "gui/app/window.hpp"
#include "i18n/i18n.hpp"
#include "tests/gui/graphics_driver.hpp"
#include "tests/gui/quark_arrays.hpp"
#include "tests/gui/screen_reader.hpp"

#if defined(__SANITIZE_ADDRESS__)
// What the shared libraries allocate in their own constructors, before any code of this program
// runs, is theirs: GLib's first array of quark names among it, which GLib drops on purpose once it
// outgrows it (tests/gui/quark_arrays.hpp notes the arrays that follow). Only the leak check
// ignores those blocks. The loader runs this program's pre-initialisers before any library's
// constructor, and its own constructors after all of them.
namespace {
void leak_check_ignore_library_constructors(int, char**, char**) {
    corvanta::testing::quark_arrays::watch();
    __lsan_disable();
}
__attribute__((constructor(101))) void leak_check_from_program_start() { __lsan_enable(); }
}  // namespace
using LeakCheckPreinit = void (*)(int, char**, char**);
__attribute__((section(".preinit_array"), used)) static const LeakCheckPreinit corvanta_leak_check_preinit =
    leak_check_ignore_library_constructors;
#endif

namespace corvanta::testing {
namespace {
GtkApplication* the_app = nullptr;
}  // namespace
GtkApplication* gui_application() { return the_app; }

namespace {
// Runs once the filter has chosen the tests and before the first widget exists: GTK takes the
// accessibility back end it finds then for the whole process.
class AccessibilityBackEnd : public ::testing::Environment {
public:
    void SetUp() override {
        const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
        bool wanted = false;
        for (int i = 0; i < tests.total_test_suite_count(); ++i) {
            const ::testing::TestSuite& suite = *tests.GetTestSuite(i);
            wanted = wanted || (suite.name() == screen_reader::kSuite && suite.should_run());
        }
        if (!wanted) return;
        if (auto failed = screen_reader::start()) GTEST_FAIL() << "accessibility bus: " << *failed;
        // GTK 4.8 names its objects on the accessibility bus after the default application's bus
        // path, which an application registered without a bus lacks (it would name none); with no
        // default application it names them after a random path of its own.
        g_application_set_default(nullptr);
    }
    void TearDown() override { screen_reader::stop(); }
};
}  // namespace
}  // namespace corvanta::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's case list is made from it after each link) needs no display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    corvanta::testing::quark_arrays::check_at_exit();
    setenv("GTK_A11Y", "test", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("LANGUAGE", "en", 1);
    // The graphics driver's compiled shaders go to the build folder, not the user's cache.
    setenv("MESA_SHADER_CACHE_DIR", CORVANTA_BUILD_DIR "/tests/mesa-shader-cache", 0);
    corvanta::testing::graphics_driver::pin_drivers();
    if (!gtk_init_check()) {
        fprintf(stderr, "corvanta_gui_tests: no display (run under xvfb-run -a)\n");
        return 1;
    }
    // GDK chose and started its OpenGL back end when it opened the display.
    corvanta::testing::graphics_driver::pin_loaded_objects();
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
    ::testing::AddGlobalTestEnvironment(new corvanta::testing::AccessibilityBackEnd);
    int status = RUN_ALL_TESTS();
    corvanta::window::APP_HOLD.reset();
    return status;
}
