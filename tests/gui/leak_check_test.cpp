// The widget suites' leak check sees what the program's own callbacks lose, wherever the toolkit
// runs them: a signal handler, an idle or a timeout callback, an asynchronous call's completion.
// Each test has the toolkit run one such callback, which allocates one block with new[] and one
// with g_malloc() and frees both. With CORVANTA_TEST_LEAK_IN naming one kind, that kind's callback
// keeps its two blocks instead: CTest runs the suite so once per kind and expects the leak check
// to fail it with both blocks reported (corvanta_gui_tests.LeakCheckSeesTheCallback.<kind>, whose
// expected sizes are the ones below). Only this test program holds such code. The last tests make
// many quarks, which GLib's own bookkeeping must not turn into a reported leak, while a block the
// program loses is reported even when it looks like GLib's.
#include <adwaita.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/gui/capture/widget_capture.hpp"
#include "tests/gui/quark_arrays.hpp"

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

// How many quarks exist (quark 0 stands for none): the first number GLib has no name for.
GQuark quark_count() {
    GQuark high = 1;
    while (g_quark_to_string(high) != nullptr) high *= 2;
    GQuark low = high / 2;  // has a name, or is 0
    while (high - low > 1) {
        const GQuark middle = low + (high - low) / 2;
        (g_quark_to_string(middle) != nullptr ? low : high) = middle;
    }
    return high;
}

// Makes new quarks until there are `count`.
void make_quarks_up_to(GQuark count, const char* prefix) {
    for (int i = 0; quark_count() < count; ++i) {
        (void)g_quark_from_string((prefix + std::to_string(i)).c_str());
    }
}

// GLib drops its array of quark names each time it outgrows it, every 2048 quarks: the leak check
// at the program's end reports none of those arrays, however many quarks the program makes.
TEST(LeakCheck, NewQuarksLeaveNothingToReport) { make_quarks_up_to(quark_count() + 10000, "leak-check-quark-"); }

// A block of the size GLib's next array of quark names will have, allocated just as GLib is about
// to make that array, is taken for one until the program ends; lost, it is reported all the same.
// Quarks are made up to 65536 first (unless there are more), so that its size is the one CTest's
// case expects: 67584 entries of 8 bytes. Another thread making a quark in between spoils the
// moment: the test then tries at the next growth.
TEST(LeakCheck, ABlockOfAQuarkArraysSize) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "only the sanitizer build watches GLib's quark arrays";
#endif
    constexpr GQuark kGrowth = 2048;
    GQuark made = std::max<GQuark>(65536, (quark_count() + kGrowth - 1) / kGrowth * kGrowth);
    gpointer block = nullptr;
    for (int attempt = 0; attempt < 3 && block == nullptr; ++attempt) {
        make_quarks_up_to(made, "leak-check-fill-");
        block = g_malloc((made + kGrowth) * sizeof(gchar*));
        if (quark_arrays::detail::noted(block)) break;
        g_free(block);
        block = nullptr;
        made += kGrowth;
    }
    ASSERT_NE(block, nullptr) << "never allocated as GLib was about to grow its array";
    // GLib grows its array now, to the same size.
    make_quarks_up_to(made + 1, "leak-check-growth-");
    if (!leak_check_keeps("quark-array-size")) g_free(block);
}

}  // namespace
}  // namespace corvanta::testing
