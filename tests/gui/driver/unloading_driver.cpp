// A stand-in for Mesa's software DRI driver that behaves as the real one does on some processors:
// it allocates a block at load and keeps it only in a global of its own, then hands every call to
// the real driver. Once it is unloaded (GDK's EGL probe, the EGL tear-down at exit), the block is
// lost from the leak check's view and reported against "<unknown module>" unless the widget
// suite's start-up pinned it.
#include <dlfcn.h>

#include <cstdlib>

extern "C" {
// Not static, so the compiler keeps the store that makes the block reachable.
void* corvanta_unloading_driver_block = nullptr;
const void** __driDriverGetExtensions_swrast(void);
}

namespace {
void* real_driver = nullptr;

__attribute__((constructor)) void load() {
    corvanta_unloading_driver_block = std::malloc(128);
    real_driver = dlopen(CORVANTA_REAL_DRI_DRIVER, RTLD_NOW | RTLD_GLOBAL);
}
}  // namespace

const void** __driDriverGetExtensions_swrast(void) {
    using Get = const void** (*)();
    void* symbol = real_driver != nullptr ? dlsym(real_driver, "__driDriverGetExtensions_swrast") : nullptr;
    return symbol != nullptr ? reinterpret_cast<Get>(symbol)() : nullptr;
}
