// The About page: the program's and the backup client's versions, the branding logo in its light
// or dark form, the release notes and the update check, and the maker's legal and contact rows.
// GTK thread only; the backup client's version is asked on a worker.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "glib/object_slot.hpp"
#include "gui/about/about_model.hpp"
#include "gui/desktop/icon_roots_model.hpp"

namespace corvanta::about {

// The logo picture of the most recently built page (weakly); empty until a page with a logo is
// built. The colour scheme's change refreshes it (settings_apply).
inline thread_local glib::WeakSlot<GtkWidget> LOGO_SLOT;

// Builds the page; its root is a scrolled window named "about-page".
[[nodiscard]] GtkWidget* build_page(GtkWindow* window);

// The logo file for the stored colour scheme (and, for System, the desktop's dark appearance);
// none when no branding folder holds it.
[[nodiscard]] std::optional<std::filesystem::path> branding_logo_path();
// The logo's display size: at most 160 px wide, the aspect ratio kept (160 x 40 for a file that
// cannot be read).
[[nodiscard]] PixelSize scaled_logo_size(const std::filesystem::path& file);
// Shows the logo for the current appearance in `picture` (and sizes its box); nothing when the
// picture is gone or no logo file is found.
void refresh_logo_picture(const glib::WeakSlot<GtkWidget>& picture);
// Opens a web address with the desktop's handler; a failure is only logged ("failed to open link").
void open_uri(GtkWindow* window, std::string_view address);

namespace detail {
// Tests give the branding lookup their own folders; none brings the process's back.
void set_icon_env(std::optional<icons::IconEnv> env);
// How long a page built from now on waits for the backup client's version
// (pbs::kVersionTextLimit); tests on a busy machine, where the client takes seconds to start, give
// it more.
void set_client_version_limit(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace corvanta::about
