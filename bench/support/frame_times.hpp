// The frames a shown window draws, for the benchmarks of drawn pages: when the latest frame's
// layout and drawing began ("before-paint") and ended ("after-paint"), so its work is measured
// without the wait for the frame clock's tick, and how many frames have been painted so far.
// Header only: the programs that use it link the toolkit, the other benchmarks do not.
#pragma once

#include <gtk/gtk.h>

#include <chrono>

namespace corvanta::bench {

struct FrameTimes {
    std::chrono::steady_clock::time_point begin{};
    std::chrono::steady_clock::time_point end{};
    long painted = 0;

    // The latest frame's layout and drawing, in milliseconds.
    [[nodiscard]] double work_ms() const { return std::chrono::duration<double, std::milli>(end - begin).count(); }
};

// Records the frames of the shown `window` into `frame`, which must outlive the window's frame
// clock; false (nothing recorded) when the window has no frame clock, as one not shown.
inline bool watch_frames(GtkWidget* window, FrameTimes& frame) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    if (clock == nullptr) return false;
    g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                         static_cast<FrameTimes*>(data)->begin = std::chrono::steady_clock::now();
                     }),
                     &frame);
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                         auto* f = static_cast<FrameTimes*>(data);
                         f->end = std::chrono::steady_clock::now();
                         ++f->painted;
                     }),
                     &frame);
    return true;
}

}  // namespace corvanta::bench
