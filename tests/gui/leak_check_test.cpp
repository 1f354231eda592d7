// The widget suites' leak check sees what the program's own callbacks lose, wherever the toolkit
// runs them: a signal handler, an idle or a timeout callback, an asynchronous call's completion.
// Each test has the toolkit run one such callback, which allocates one block with new[] and one
// with g_malloc() and frees both. With CORVANTA_TEST_LEAK_IN naming one kind, that kind's callback
// keeps its two blocks instead: CTest runs the suite so once per kind and expects the leak check
// to fail it with both blocks reported (corvanta_gui_tests.LeakCheckSeesTheCallback.<kind>, whose
// expected sizes are the ones below). Only this test program holds such code. The last test makes
// many quarks, which the toolkit's own bookkeeping must not turn into a reported leak.
#include <adwaita.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/gui/capture/widget_capture.hpp"

namespace corvanta::testing {
namespace {

// Whether the switch names this kind of callback: its blocks are then kept.
bool leak_check_keeps(const char* kind) {
    const char* wanted = std::getenv("CORVANTA_TEST_LEAK_IN");
    return wanted != nullptr && std::strcmp(wanted, kind) == 0;
}

// What a callback under test does: two blocks of the given sizes, freed unless the switch names it.
void leak_check_allocate(const char* kind, size_t with_new, size_t with_g_malloc) {
    char* block = new char[with_new];
    gpointer g_block = g_malloc(with_g_malloc);
    if (leak_check_keeps(kind)) return;
    delete[] block;
    g_free(g_block);
}

struct LeakCheckRuns {
    int count = 0;
};

// As the About page's logo follows the style: the style manager emits the signal.
void leak_check_on_dark(GObject*, GParamSpec*, gpointer data) {
    leak_check_allocate("signal-handler", 91, 93);
    ++static_cast<LeakCheckRuns*>(data)->count;
}

gboolean leak_check_on_idle(gpointer data) {
    leak_check_allocate("idle-callback", 77, 79);
    ++static_cast<LeakCheckRuns*>(data)->count;
    return G_SOURCE_REMOVE;
}

gboolean leak_check_on_timeout(gpointer data) {
    leak_check_allocate("timeout-callback", 71, 73);
    ++static_cast<LeakCheckRuns*>(data)->count;
    return G_SOURCE_REMOVE;
}

void leak_check_on_info(GObject* file, GAsyncResult* result, gpointer data) {
    GFileInfo* info = g_file_query_info_finish(G_FILE(file), result, nullptr);
    if (info != nullptr) g_object_unref(info);
    leak_check_allocate("call-completion", 61, 63);
    ++static_cast<LeakCheckRuns*>(data)->count;
}

TEST(LeakCheck, ASignalHandler) {
    LeakCheckRuns runs;
    AdwStyleManager* style = adw_style_manager_get_default();
    gulong handler = g_signal_connect(style, "notify::dark", G_CALLBACK(leak_check_on_dark), &runs);
    adw_style_manager_set_color_scheme(
        style, adw_style_manager_get_dark(style) ? ADW_COLOR_SCHEME_FORCE_LIGHT : ADW_COLOR_SCHEME_FORCE_DARK);
    EXPECT_TRUE(iterate_until([&] { return runs.count == 1; }));
    g_signal_handler_disconnect(style, handler);
    adw_style_manager_set_color_scheme(style, ADW_COLOR_SCHEME_DEFAULT);
}

TEST(LeakCheck, AnIdleCallback) {
    LeakCheckRuns runs;
    g_idle_add(leak_check_on_idle, &runs);
    EXPECT_TRUE(iterate_until([&] { return runs.count == 1; }));
}

TEST(LeakCheck, ATimeoutCallback) {
    LeakCheckRuns runs;
    g_timeout_add(1, leak_check_on_timeout, &runs);
    EXPECT_TRUE(iterate_until([&] { return runs.count == 1; }));
}

TEST(LeakCheck, ACallsCompletion) {
    LeakCheckRuns runs;
    GFile* file = g_file_new_for_path(CORVANTA_SOURCE_DIR);
    g_file_query_info_async(file, G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE, G_PRIORITY_DEFAULT, nullptr,
                            leak_check_on_info, &runs);
    EXPECT_TRUE(iterate_until([&] { return runs.count == 1; }));
    g_object_unref(file);
}

// GLib drops its array of quark names each time it outgrows it; the suite's start makes room for
// more than this many new ones, so the leak check reports none of those arrays.
TEST(LeakCheck, NewQuarksLeaveNothingToReport) {
    for (int i = 0; i < 2000; ++i) {
        EXPECT_NE(g_quark_from_string(("leak-check-quark-" + std::to_string(i)).c_str()), 0U);
    }
}

}  // namespace
}  // namespace corvanta::testing
