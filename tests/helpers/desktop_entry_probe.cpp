// Loads an applications-menu entry the way desktops do, through GLib's GDesktopAppInfo by its
// desktop id (looked for in XDG_DATA_HOME and XDG_DATA_DIRS), and prints what a menu reads of it:
// one "key=value" line each for the command line, the window class, the name and the file. With
// --launch it then starts the entry as a menu does and prints the started process as "pid=N".
// Exits 1 when GLib does not load the entry (a TryExec naming no program drops it) or cannot
// start it.
// Usage: desktop_entry_probe DESKTOP-ID [--launch]
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    const bool launch = argc == 3 && std::string_view(argv[2]) == "--launch";
    if (argc != 2 && !launch) {
        std::fputs("usage: desktop_entry_probe DESKTOP-ID [--launch]\n", stderr);
        return 2;
    }
    GDesktopAppInfo* info = g_desktop_app_info_new(argv[1]);
    if (info == nullptr) {
        std::fprintf(stderr, "GLib did not load %s\n", argv[1]);
        return 1;
    }
    GAppInfo* app = G_APP_INFO(info);
    const char* wm_class = g_desktop_app_info_get_startup_wm_class(info);
    std::printf("commandline=%s\nstartup_wm_class=%s\nname=%s\nfilename=%s\n", g_app_info_get_commandline(app),
                wm_class != nullptr ? wm_class : "", g_app_info_get_name(app), g_desktop_app_info_get_filename(info));
    int status = 0;
    if (launch) {
        GPid pid = 0;
        GError* error = nullptr;
        const auto took = +[](GDesktopAppInfo*, GPid started, gpointer out) { *static_cast<GPid*>(out) = started; };
        // The program's output goes nowhere, so it does not hold this probe's output open.
        const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const bool started = quiet >= 0 && g_desktop_app_info_launch_uris_as_manager_with_fds(
                                               info, nullptr, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, took, &pid,
                                               quiet, quiet, quiet, &error);
        if (quiet >= 0) ::close(quiet);
        if (started) {
            std::printf("pid=%d\n", static_cast<int>(pid));
        } else {
            std::fprintf(stderr, "GLib could not start %s: %s\n", argv[1],
                         error != nullptr ? error->message : "/dev/null cannot be opened");
            g_clear_error(&error);
            status = 1;
        }
    }
    g_object_unref(info);
    return status;
}
