// The desktop program's widget tests under Xvfb: the service rung (DaemonTest: a sandbox, a private
// dbus-daemon as this process's session bus, the real corvanta-daemon and the fake backup client),
// and the real window built in this process.
//
// GTK is initialised once per process by the suite's main() (gui_main.cpp), which also registers
// one application for every test (window::APP). Each test gets a fresh sandbox and bus; TearDown
// closes the window, waits for the service checks the shell started and empties the shell's slots.
//
//   TEST_F(GuiTest, Something) {
//       present();                                        // builds and shows the main window
//       ASSERT_TRUE(iterate_until([&] { return find("logs-page") != nullptr; }));
//       click(find("sidebar-toggle"));
//       save_png(window(), "shot.png");
//   }
//
// Wait for conditions with iterate_until() (it runs the GTK main context up to a deadline); never
// sleep.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/gui/capture/widget_capture.hpp"
#include "tests/integration/daemon_fixture.hpp"

namespace corvanta::testing {

// The application the suite registered once (non-unique, id "ch.quillfern.corvanta.tests").
GtkApplication* gui_application();

// The first widget named `name` at or below `root` (depth-first, pre-order); null when none.
GtkWidget* find_widget(GtkWidget* root, std::string_view name);
// The first descendant of `root` (or root) of GType `type`; null when none.
GtkWidget* find_widget_of_type(GtkWidget* root, GType type);
// The first GtkLabel at or below `root` whose text is `text`.
GtkWidget* find_label(GtkWidget* root, std::string_view text);

// The visible toplevel window (a dialog, most often) whose widget name is `name`; null when none.
GtkWidget* toplevel_named(std::string_view name);

// How many handlers (not blocked) `signal` of `instance` has.
std::size_t signal_handler_count(gpointer instance, const char* signal);

// Watches widgets without holding them: alive() tells how many are not freed yet.
class FreedWatch {
public:
    explicit FreedWatch(std::vector<GtkWidget*> widgets);
    ~FreedWatch();
    FreedWatch(const FreedWatch&) = delete;
    FreedWatch& operator=(const FreedWatch&) = delete;
    [[nodiscard]] std::size_t alive() const;
    // The watched widgets not freed yet.
    [[nodiscard]] std::vector<GtkWidget*> survivors() const;

private:
    std::vector<GtkWidget*> widgets_;  // each entry turns null when its widget is freed
};

// Holds widgets alive while it lives, so that a widget freed on the way cannot hand its address to
// a new one: a test that tells kept rows from new ones by their addresses needs that.
class HeldWidgets {
public:
    explicit HeldWidgets(std::vector<GtkWidget*> widgets);
    ~HeldWidgets();
    HeldWidgets(const HeldWidgets&) = delete;
    HeldWidgets& operator=(const HeldWidgets&) = delete;

private:
    std::vector<GtkWidget*> widgets_;
};

// Counts the layouts `window`'s frame clock runs while the counter lives (a widget whose size or
// text changed asks for one).
class LayoutCount {
public:
    explicit LayoutCount(GtkWindow* window);
    ~LayoutCount();
    LayoutCount(const LayoutCount&) = delete;
    LayoutCount& operator=(const LayoutCount&) = delete;
    [[nodiscard]] int layouts() const { return layouts_; }

private:
    GdkFrameClock* clock_;
    gulong handler_ = 0;
    int layouts_ = 0;
};

// Asks `window` for a frame and waits until one is drawn (running whatever layout was asked for
// before); false when none is.
bool draw_frame(GtkWindow* window);

// Waits until no service call of the program is in flight (their completions run), then draws
// frames until one needs no layout, so that what a test then counts is its own doing and not the
// end of something earlier (on a loaded machine a page's last rows, or another page's late answer,
// can still be coming in). A failure says what never ended: a call still in flight, no frame
// drawn, or every frame laid out, within `limit` in all.
::testing::AssertionResult draw_until_quiet(GtkWindow* window,
                                            std::chrono::milliseconds limit = std::chrono::seconds(90));

// Whether `widget`'s accessible `property` (its name, GTK_ACCESSIBLE_PROPERTY_LABEL, or its
// description), which screen readers read over AT-SPI, is exactly `expected`; the failure says
// what it is instead.
::testing::AssertionResult accessible_text_is(GtkWidget* widget, GtkAccessibleProperty property,
                                              std::string_view expected);

// Catches the toolkit's criticals and warnings (GTK, libadwaita, GDK, GObject, GLib) while it
// lives, as "Domain: message", and passes them on to the default handler as well: what a key press
// set off is then the test's to check.
class ToolkitComplaints {
public:
    ToolkitComplaints();
    ~ToolkitComplaints();
    ToolkitComplaints(const ToolkitComplaints&) = delete;
    ToolkitComplaints& operator=(const ToolkitComplaints&) = delete;
    [[nodiscard]] std::vector<std::string> heard() const;

private:
    std::vector<std::pair<std::string, guint>> handlers_;  // domain, handler id
    mutable std::mutex mutex_;                             // a worker thread may complain too
    std::vector<std::string> heard_;
};

// Acts on a widget the way a user's click does: a button's "clicked", a list row's activation
// through its list box, otherwise gtk_widget_activate(). False when nothing took the click.
bool click(GtkWidget* widget);

class GuiTest : public DaemonTest {
protected:
    GuiTest() : DaemonTest({.fake_client = true, .session_bus = true}) {}
    void SetUp() override;
    void TearDown() override;

    // Builds and shows the main window (window::present) and waits until it is mapped.
    void present();
    GtkWindow* window() const;
    // Gives the main window this size and waits until its surface has it (the window's frame lies
    // inside the surface); false when it never does.
    bool resize(int width, int height);
    GtkStack* stack() const;
    // find_widget() below the main window.
    GtkWidget* find(std::string_view name) const;
    // The name of the stack's visible page ("" when none).
    std::string visible_page() const;

    // Service checks the shell started whose result reached the GTK thread (all tests so far).
    int service_checks_done() const;

    // Writes app-settings.json with `close_to_tray` and `show_tray_icon`.
    void write_tray_settings(bool close_to_tray, bool show_tray_icon);

    // A fixture that sets this false in its constructor gets the bus without the service.
    bool with_daemon_ = true;

    // Exit statuses window::quit_application() asked for (the test process never ends).
    std::vector<int> exits;
};

}  // namespace corvanta::testing
