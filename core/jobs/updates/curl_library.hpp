// libcurl, loaded when the first HTTP request is about to be made instead of at program start. The
// service checks for releases once a day; linked in, the library and what it pulls along (TLS,
// Kerberos, LDAP, SSH, IDN: about 25 shared objects) would be loaded, relocated and kept resident
// by every start of both programs. Part of the `updates` module (core/jobs/updates/).
#pragma once

#include <curl/curl.h>

#include <string>

#include <tl/expected.hpp>

namespace corvanta::updates {

// The library's functions that the HTTP client calls.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_free) free = nullptr;
};

// The library, loaded and initialised by the first call and kept for the life of the process. When
// it cannot be loaded (not installed, too old, its initialisation failed) the answer is a text
// saying so, and the next call tries again: installing the library needs no restart.
[[nodiscard]] tl::expected<const CurlLibrary*, std::string> curl_library();

namespace detail {
// Tests: the file to load instead of "libcurl.so.4"; takes effect while nothing is loaded yet.
void set_curl_library_file_for_tests(std::string file);
}  // namespace detail

}  // namespace corvanta::updates
