// Installing an offered update: "Update now" in the update dialog downloads the release's package
// and checks its digest on a worker, installs it through `pkexec` and restarts the service on
// another worker, then shows the result. The window stays responsive throughout, also while the
// authentication dialog waits for a password. GTK thread only, apart from the two workers.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "core/jobs/updates/update_error.hpp"
#include "core/store/update_state.hpp"
#include "gui/link/dbus_runtime.hpp"

namespace corvanta::updates {

// The widget name of the two result dialogs.
inline constexpr const char* kResultDialogName = "update-result-dialog";

// Downloads, verifies and installs `availability` (copied), with the result dialogs on `parent`.
// One flow at a time in this process: a start while one runs is ignored.
void start_install_flow(const UpdateAvailability& availability, GtkWindow* parent);
// Whether a flow has started and not yet shown its result.
[[nodiscard]] bool install_flow_running();

// "Update failed": "Could not install the update: {detail}", answered with "OK".
GtkWidget* show_install_error(GtkWindow* parent, std::string_view detail);
// "Update installed", answered with "Later" or "Restart now" (suggested): the latter restarts the
// program; any other answer restarts the service if it is still older than this program.
GtkWidget* show_install_success(GtkWindow* parent);

// Runs `task` on a worker thread and hands its result to `then` on the GTK thread; a task that ends
// abnormally arrives as the network error "background task failed: …".
template <class T>
void spawn_update_result_task(std::function<tl::expected<T, UpdateError>()> task,
                              std::function<void(tl::expected<T, UpdateError>)> then) {
    using Result = tl::expected<T, UpdateError>;
    dbus_runtime::spawn<Result>([task = std::move(task)]() -> dbus_runtime::Outcome<Result> { return task(); },
                                [then = std::move(then)](dbus_runtime::Outcome<Result> outcome) {
                                    if (!outcome) {
                                        then(tl::unexpected(UpdateError::Network{outcome.error().display()}));
                                        return;
                                    }
                                    then(std::move(*outcome));
                                });
}

namespace detail {
// Tests: what runs on the worker in place of the service restart after an installation; an empty
// function brings the restart back.
void set_service_restart(std::function<void()> restart);
}  // namespace detail

}  // namespace corvanta::updates
