#include "tests/gui/graphics_driver.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::testing::graphics_driver {
namespace {

std::vector<std::string> driver_folders() {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("LIBGL_DRIVERS_PATH"); path != nullptr && *path != '\0') {
        std::string rest = path;
        size_t start = 0;
        while (start <= rest.size()) {
            size_t end = rest.find(':', start);
            if (end == std::string::npos) end = rest.size();
            if (end > start) folders.push_back(rest.substr(start, end - start));
            start = end + 1;
        }
        return folders;
    }
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&gtk_init_check), &info) != 0 && info.dli_fname != nullptr) {
        std::string library = info.dli_fname;
        size_t slash = library.rfind('/');
        if (slash != std::string::npos) folders.push_back(library.substr(0, slash) + "/dri");
    }
    return folders;
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int pin_one(dl_phdr_info* info, size_t /*size*/, void* /*data*/) {
    if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
        // Takes a reference on an object already loaded, marking it never to be unloaded.
        if (void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) {
            (void)handle;
        }
    }
    return 0;
}

void pin_all() { dl_iterate_phdr(pin_one, nullptr); }

}  // namespace

void pin_drivers() {
    // The drivers of one Mesa build are links to one file: it is loaded once.
    std::set<std::pair<dev_t, ino_t>> loaded;
    for (const std::string& folder : driver_folders()) {
        DIR* dir = opendir(folder.c_str());
        if (dir == nullptr) continue;
        // The software driver first: a file is known by the name it was first loaded under.
        std::vector<std::string> names{"swrast_dri.so"};
        while (const dirent* entry = readdir(dir)) {
            if (ends_with(entry->d_name, "_dri.so")) names.emplace_back(entry->d_name);
        }
        closedir(dir);
        for (const std::string& name : names) {
            std::string path = folder + "/" + name;
            struct stat st {};
            if (stat(path.c_str(), &st) != 0 || !loaded.insert({st.st_dev, st.st_ino}).second) continue;
            // The flags Mesa's loader opens it with, plus the one that keeps it.
            (void)dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
        }
    }
}

void pin_loaded_objects() {
    pin_all();
    std::atexit(pin_all);
}

}  // namespace corvanta::testing::graphics_driver
