/*
 * Loads libcurl on demand with dlopen and fills a table of function pointers through which the
 * HTTP client calls it. A caller first looks at an atomic pointer; only when that is null does it
 * take the mutex, look again and run the load, so one thread does the work while others wait.
 * Success is published for the life of the process, while a failure is handed back as text and
 * stored nowhere.
 */
#include "core/jobs/updates/curl_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace corvanta::updates {

namespace {

// The run-time name of libcurl 7.x and 8.x (the soname never changed with the major version).
constexpr const char* kDefaultFile = "libcurl.so.4";

std::mutex& load_mutex() {
    static std::mutex m;
    return m;
}
// Read by load() and written by the test hook, both with load_mutex() held.
std::string& library_file() {
    static std::string file = kDefaultFile;
    return file;
}
std::atomic<const CurlLibrary*> loaded{nullptr};

template <class Fn>
bool resolve(void* handle, const char* name, Fn& out, std::string& missing) {
    out = reinterpret_cast<Fn>(dlsym(handle, name));
    // Keeps only the first absent name, so load() can look up the whole table and test once at the
    // end.
    if (out == nullptr && missing.empty()) missing = name;
    return out != nullptr;
}

tl::expected<const CurlLibrary*, std::string> load() {
    const std::string& file = library_file();
    // Kept open for the life of the process: handles and global state live inside it.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return tl::unexpected(fmt::format("the HTTP library could not be loaded ({})", why ? why : file));
    }
    auto* lib = new CurlLibrary;
    std::string missing;
    resolve(handle, "curl_global_init", lib->global_init, missing);
    resolve(handle, "curl_easy_init", lib->easy_init, missing);
    resolve(handle, "curl_easy_cleanup", lib->easy_cleanup, missing);
    resolve(handle, "curl_easy_setopt", lib->easy_setopt, missing);
    resolve(handle, "curl_easy_perform", lib->easy_perform, missing);
    resolve(handle, "curl_easy_getinfo", lib->easy_getinfo, missing);
    resolve(handle, "curl_easy_strerror", lib->easy_strerror, missing);
    resolve(handle, "curl_slist_append", lib->slist_append, missing);
    resolve(handle, "curl_slist_free_all", lib->slist_free_all, missing);
    resolve(handle, "curl_url", lib->url, missing);
    resolve(handle, "curl_url_cleanup", lib->url_cleanup, missing);
    resolve(handle, "curl_url_set", lib->url_set, missing);
    resolve(handle, "curl_url_get", lib->url_get, missing);
    resolve(handle, "curl_free", lib->free, missing);
    // None of the looked-up functions has run yet, so the handle can still be closed here.
    if (!missing.empty()) {
        delete lib;
        dlclose(handle);
        return tl::unexpected(fmt::format("the HTTP library {} lacks the function {}", file, missing));
    }
    if (const CURLcode rc = lib->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        std::string why = lib->easy_strerror(rc);
        delete lib;
        // Not closed: a failed initialisation may have left threads or handlers inside it.
        return tl::unexpected(fmt::format("the HTTP library could not be initialised ({})", why));
    }
    return lib;
}

}  // namespace

tl::expected<const CurlLibrary*, std::string> curl_library() {
    if (const CurlLibrary* lib = loaded.load(std::memory_order_acquire)) return lib;
    std::lock_guard lock(load_mutex());
    // Another thread may have finished loading while this one waited for the mutex; without this
    // second look the library would be loaded and initialised again.
    if (const CurlLibrary* lib = loaded.load(std::memory_order_acquire)) return lib;
    auto lib = load();
    // The release store pairs with the acquire loads above: a thread that sees the pointer also
    // sees the filled table.
    if (lib) loaded.store(*lib, std::memory_order_release);
    return lib;
}

namespace detail {
void set_curl_library_file_for_tests(std::string file) {
    std::lock_guard lock(load_mutex());
    library_file() = std::move(file);
}
}  // namespace detail

}  // namespace corvanta::updates
