#include "tests/gui/quark_arrays.hpp"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (sanitizer/allocator_interface.h, which GCC does not ship).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* block);
std::size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif

namespace corvanta::testing::quark_arrays {

#if defined(__SANITIZE_ADDRESS__)
namespace {

// Entries GLib adds to the array at each growth (QUARK_BLOCK_SIZE in gquark.c).
constexpr std::size_t kQuarkBlock = 2048;
// Arrays noted at most: room for over eight million quarks. Past that, arrays go unnoted and the
// leak check reports them.
constexpr std::size_t kMaxNoted = 4096;

// Read by the leak check as roots: every block here is reachable.
std::atomic<void*> NOTED[kMaxNoted];
std::atomic<std::size_t> NOTED_COUNT{0};

// Runs for every block the program allocates, on the allocating thread, so it allocates nothing
// and takes no lock. GLib grows the array while it makes quark number n, n a multiple of 2048, to
// n + 2048 entries: at that moment quark n does not exist yet and quark n - 1 does. The first
// array (2048 entries) is made by GLib's constructor, which the suite's start keeps out of the leak
// check's sight; a block of its size is never noted.
void note_if_quark_array(const volatile void* block, std::size_t size) {
    constexpr std::size_t kGrowthBytes = kQuarkBlock * sizeof(gchar*);
    if (size % kGrowthBytes != 0 || size < 2 * kGrowthBytes) return;
    const std::size_t made = size / sizeof(gchar*) - kQuarkBlock;
    if (made > G_MAXUINT32) return;
    if (g_quark_to_string(static_cast<GQuark>(made)) != nullptr) return;
    if (g_quark_to_string(static_cast<GQuark>(made - 1)) == nullptr) return;
    const std::size_t slot = NOTED_COUNT.fetch_add(1, std::memory_order_relaxed);
    if (slot < kMaxNoted) NOTED[slot].store(const_cast<void*>(block), std::memory_order_relaxed);
}

void ignore_free(const volatile void*) {}

// Whether `block` is still allocated and holds, for each of its entries, the name of that quark or
// nothing for a quark not made yet: one of GLib's arrays, the one in use or a dropped one.
bool is_quark_array(void* block) {
    if (__sanitizer_get_ownership(block) == 0) return false;
    const std::size_t entries = __sanitizer_get_allocated_size(block) / sizeof(gchar*);
    if (entries < kQuarkBlock || entries > G_MAXUINT32) return false;
    const auto* names = static_cast<const gchar* const*>(block);
    for (std::size_t quark = 1; quark < entries; ++quark) {
        if (names[quark] != g_quark_to_string(static_cast<GQuark>(quark))) return false;
    }
    return true;
}

// Lets go of every noted block that is not a quark array.
void let_go_of_other_blocks() {
    const std::size_t noted = std::min(NOTED_COUNT.load(), kMaxNoted);
    for (std::size_t i = 0; i < noted; ++i) {
        if (void* block = NOTED[i].load(); block != nullptr && !is_quark_array(block)) NOTED[i].store(nullptr);
    }
}

}  // namespace

void watch() {
    if (__sanitizer_install_malloc_and_free_hooks(note_if_quark_array, ignore_free) == 0) {
        std::fputs("corvanta_gui_tests: the allocator took no hook; GLib's dropped quark arrays will be reported\n",
                   stderr);
    }
}

void check_at_exit() { std::atexit(let_go_of_other_blocks); }

bool detail::noted(const void* block) {
    const std::size_t noted = std::min(NOTED_COUNT.load(), kMaxNoted);
    for (std::size_t i = 0; i < noted; ++i) {
        if (NOTED[i].load() == block) return true;
    }
    return false;
}
#else
void watch() {}
void check_at_exit() {}
bool detail::noted(const void*) { return false; }
#endif

}  // namespace corvanta::testing::quark_arrays
