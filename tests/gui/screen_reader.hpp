// A screen reader's view of the widget suite's windows: an accessibility bus of the suite's own
// (at-spi2-core's bus launcher on a private session bus, the way a desktop session starts it) and
// a small AT-SPI client on it that reads what a screen reader is told a widget is called. That name
// is computed by GTK's AT-SPI back end (the accessible label, then the labels of the widgets it is
// labelled by, all joined; a type name when there is none), so it can differ from the label
// property the test back end shows.
//
// GTK picks its accessibility back end once per process, when the first widget asks for one: the
// suite's main() calls start() before any widget exists when a test of kSuite is to run. The other
// suites keep the test back end, which needs no bus.
//
//   screen_reader::Spoken spoken = screen_reader::name_of(row);
//   EXPECT_EQ(spoken.name, "Name") << spoken.error;
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvanta::testing::screen_reader {

// The suite whose tests read names over AT-SPI.
inline constexpr std::string_view kSuite = "ScreenReaderTest";

// Starts the session bus, the accessibility bus and points GTK at it (GTK_A11Y, AT_SPI_BUS_ADDRESS);
// what went wrong when it could not.
std::optional<std::string> start();
// Ends what start() started (the launcher ends its accessibility bus with it).
void stop();
// Whether start() succeeded in this process.
bool started();

struct Spoken {
    std::string name;   // the name as the AT-SPI client read it
    std::string error;  // why none could be read (empty when `name` is what was read)
};

// The name a screen reader gets for `widget`, read over the accessibility bus: the widget's window
// is found among the application's children and the widget along its chain of accessible children.
// The main context runs while the answers come (GTK answers on it).
Spoken name_of(GtkWidget* widget);

struct Checked {
    bool checked = false;  // whether a screen reader is told the widget is checked (a switch: on)
    std::string error;     // why it could not be read (empty when `checked` is what was read)
};

// Whether a screen reader hears `widget` (a switch, a check box) as checked, read as name_of()
// reads its name.
Checked checked_of(GtkWidget* widget);

}  // namespace corvanta::testing::screen_reader
