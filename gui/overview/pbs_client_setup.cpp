/*
 * Shows a block on the overview while the backup client is missing and carries out the actions of
 * its rows. update_dashboard_banner detects the system and lets build_setup_block fill the slot.
 * The install row runs handle_install_in_terminal, which calls launch_install_terminal to write
 * two scripts and try terminals in turn through spawn_command; the outcome then decides the toast,
 * the clipboard copy and the notice. The rows of a block share one RowContext, which they turn
 * into strong references only while an action runs.
 */
#include "gui/overview/pbs_client_setup.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/store/pbs_install_result.hpp"
#include "glib/object_slot.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icon_names.hpp"
#include "gui/desktop/pbs_install_files.hpp"
#include "gui/state/backup_actions.hpp"
#include "gui/widgets/main_window.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::pbs_client_setup {

namespace fs = std::filesystem;
using i18n::tr_fmt;
using pbs_install::PbsClientInstallGuide;
using pbs_install::PbsInstallKind;

namespace {

constexpr std::string_view kTarget = "corvanta::pbs_client_setup";
constexpr unsigned kToastSeconds = 5;
// Three seconds, counted from the start of the terminal and not from the end of the installation.
constexpr guint kRefreshAfterStartMs = 3000;
// The COPR texts name the project in their message ids, so a translator sees the whole sentence.
constexpr std::string_view kCoprInstallSubtitle = i18n::N_(
    "Enable COPR quillfern/proxmox-backup-client and install proxmox-backup-client (Fedora/RHEL, sudo required)");
// N_ is evaluated at compile time here, so the constant holds the untranslated id; tr_fmt looks up
// the translation when the row is built.
constexpr std::string_view kCoprPageSubtitle =
    i18n::N_("Community build for Fedora and RHEL (quillfern/proxmox-backup-client)");
// The ids spell out the project literally. If kCoprProject changes and a text does not, the build
// stops here.
static_assert(kCoprInstallSubtitle.find(pbs_install::kCoprProject) != std::string_view::npos);
static_assert(kCoprPageSubtitle.find(pbs_install::kCoprProject) != std::string_view::npos);

// Without a value, detection reads kOsReleasePath. Being thread-local, an override is seen only on
// the thread that set it.
thread_local std::optional<fs::path> OS_RELEASE_PATH;
// Goes up once per build_setup_block call, which shows whether a refresh kept the block or built a
// new one.
thread_local int BLOCKS_BUILT = 0;

// What a row's action reaches later, held weakly: the rows live inside the main window.
struct RowContext {
    // A strong reference would close a cycle, from the window through the row and its closure back
    // to the window, and keep the window from being freed.
    glib::WeakSlot<GtkWindow> window;
    glib::WeakSlot<AdwToastOverlay> overlay;
};

// Strong references for one action, dropped when it returns.
struct Held {
    GtkWindow* window;
    AdwToastOverlay* overlay;
    // Either pointer is null when its object is already gone. Otherwise this object owns one
    // reference to it, which the destructor gives back.
    explicit Held(const RowContext& ctx) : window(ctx.window.get()), overlay(ctx.overlay.get()) {}
    // A copy would release the same references a second time.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (window != nullptr) g_object_unref(window);
        if (overlay != nullptr) g_object_unref(overlay);
    }
};

// Each row's closure keeps a copy of the shared pointer, so the context lives until the last of
// those closures is destroyed.
std::shared_ptr<RowContext> row_context(GtkWindow* window, AdwToastOverlay* overlay) {
    auto ctx = std::make_shared<RowContext>();
    ctx->window.set(window);
    ctx->overlay.set(overlay);
    return ctx;
}

void toast(AdwToastOverlay* overlay, const std::string& text) {
    backup_actions::show_toast_on(overlay, {text, kToastSeconds});
}

GtkWidget* wrapping_label(std::string_view text) {
    GtkWidget* label = util::wrapping_label(text);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    return label;
}

void set_row_margins(GtkWidget* widget) {
    gtk_widget_set_margin_start(widget, 12);
    gtk_widget_set_margin_end(widget, 12);
    gtk_widget_set_margin_top(widget, 10);
    gtk_widget_set_margin_bottom(widget, 10);
}

// An activatable row with a title, a dimmed subtitle and an icon at its end; `action` runs on the
// row's activation (keyboard) and on a click.
GtkWidget* clickable_row(std::string_view title, std::string_view subtitle, const char* icon_name,
                         std::function<void()> action) {
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
    gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    set_row_margins(content);
    gtk_widget_set_hexpand(content, TRUE);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_widget_set_hexpand(texts, TRUE);
    gtk_box_append(GTK_BOX(texts), wrapping_label(title));
    GtkWidget* sub = wrapping_label(subtitle);
    gtk_widget_add_css_class(sub, "dim-label");
    gtk_box_append(GTK_BOX(texts), sub);
    gtk_box_append(GTK_BOX(content), texts);
    GtkWidget* icon = compat::image_from_icon_name(icon_name);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 16);
    gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
    // Pointer events pass through the icon to the row beneath it.
    gtk_widget_set_can_target(icon, FALSE);
    util::set_decorative(icon);
    gtk_box_append(GTK_BOX(content), icon);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), content);

    // Both handlers below share one function object, which is freed when the last of them is
    // disconnected.
    auto shared = std::make_shared<std::function<void()>>(std::move(action));
    // GTK emits a row's "activate" for the keyboard. A mouse click is reported by the list's
    // "row-activated" instead, so the gesture below covers the mouse.
    glib::connect(row, "activate", [shared](GtkListBoxRow*) { (*shared)(); });
    GtkGesture* click = gtk_gesture_click_new();
    glib::connect(click, "released", [shared](GtkGestureClick*, int, double, double) { (*shared)(); });
    // The row takes ownership of the gesture, so there is no unref here.
    gtk_widget_add_controller(row, GTK_EVENT_CONTROLLER(click));
    return row;
}

GtkWidget* info_row(std::string_view text) {
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_widget_set_focusable(row, FALSE);  // only text, nothing to act on
    GtkWidget* label = wrapping_label(text);
    set_row_margins(label);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), label);
    return row;
}

// Both rows copy the script into their closures, because the caller's string is gone long before a
// row is activated.
void append_script_rows(GtkWidget* list, const PbsClientInstallGuide& guide, const std::string& script,
                        const std::shared_ptr<RowContext>& ctx) {
    const std::string install_subtitle = guide.kind == PbsInstallKind::DnfCopr
                                             ? tr_fmt(kCoprInstallSubtitle)
                                             : tr_fmt(
                                                   "Configure the official Proxmox APT repository and install "
                                                   "proxmox-backup-client (sudo required)");
    gtk_list_box_append(GTK_LIST_BOX(list), clickable_row(tr_fmt("Install in terminal"), install_subtitle,
                                                          icons::name(icons::Icon::Command), [script, ctx] {
                                                              // Held is a local of the closure, so the window and
                                                              // the overlay stay referenced until the whole launch
                                                              // and its report are done.
                                                              Held held(*ctx);
                                                              handle_install_in_terminal(script, held.window,
                                                                                         held.overlay);
                                                          }));
    gtk_list_box_append(GTK_LIST_BOX(list),
                        clickable_row(tr_fmt("Copy install script"),
                                      tr_fmt("Paste into a root shell if you prefer to install manually"),
                                      icons::name(icons::Icon::Copy), [script, ctx] {
                                          (void)util::copy_text_to_clipboard(script);
                                          Held held(*ctx);
                                          toast(held.overlay, tr_fmt("Install script copied to clipboard"));
                                      }));
}

GtkWidget* link_row(std::string_view title, std::string_view subtitle, std::string_view address,
                    const std::shared_ptr<RowContext>& ctx) {
    // The address is copied out of the view, since the closure can run long after the viewed text
    // has ended.
    return clickable_row(title, subtitle, icons::name(icons::Icon::ExternalLink),
                         [address = std::string(address), ctx] {
                             Held held(*ctx);
                             open_uri(held.window, address);
                         });
}

// Starts a one-shot refresh of the overview once the terminal has had a moment.
void refresh_dashboard_soon() {
    // The timeout fires once and removes itself. It captures no widget and asks for the host only
    // when it fires, so it does not depend on the block still existing.
    g_timeout_add_once(
        kRefreshAfterStartMs, [](gpointer) { main_window::host().refresh_page(main_window::Page::Overview); }, nullptr);
}

// The result file's path, with the data folder made; none when it cannot be made (then nothing is
// started: a result could not be recorded).
std::optional<fs::path> prepared_result_path() {
    if (auto made = paths::ensure_data_dirs(); !made) {
        log::warn(kTarget, "PBS install: could not prepare the data folder for the install result",
                  {{"err", made.error()}});
        return std::nullopt;
    }
    return pbs_install_result::install_result_path();
}

// Writes both scripts into a fresh private folder; none (and the folder removed) on any failure.
std::optional<pbs_install_files::AttemptFiles> write_attempt_files(std::string_view script) {
    // Checked before the folder is made, so a failure here leaves nothing to clean up.
    auto result_path = prepared_result_path();
    if (!result_path) return std::nullopt;
    auto dir = pbs_install_files::make_private_dir(pbs_install_files::base_dir());
    if (!dir) {
        log::warn(kTarget, "PBS install: could not write install script to temp dir", {{"err", dir.error()}});
        return std::nullopt;
    }
    // The install script is written first because the wrapper's text contains its path.
    auto install = pbs_install_files::write_script(*dir, kInstallScriptName, script);
    if (!install) {
        log::warn(kTarget, "PBS install: could not write install script to temp dir", {{"err", install.error()}});
        // From here on the folder exists, so each failure has to remove it before returning.
        pbs_install_files::remove_dir(*dir);
        return std::nullopt;
    }
    auto wrapper =
        pbs_install_files::write_script(*dir, kWrapperScriptName, wrapper_script_text(*result_path, *install, *dir));
    if (!wrapper) {
        log::warn(kTarget, "PBS install: could not write terminal wrapper script", {{"err", wrapper.error()}});
        pbs_install_files::remove_dir(*dir);
        return std::nullopt;
    }
    return pbs_install_files::AttemptFiles{*dir, *install, *wrapper};
}

// A variable that is unset or not valid UTF-8 counts as missing. The value is copied because a
// later change to the environment may invalidate getenv's pointer.
std::optional<std::string> valid_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

GtkWidget* build_placeholder() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // kSlotName goes through a std::string because GTK needs a terminated C string, which a string
    // view does not promise.
    gtk_widget_set_name(box, std::string(kSlotName).c_str());
    gtk_widget_set_visible(box, FALSE);
    return box;
}

void update_dashboard_banner(GtkWindow* root, GtkWindow* main_window, AdwToastOverlay* overlay, bool client_available) {
    GtkWidget* slot = util::find_child_by_name(GTK_WIDGET(root), kSlotName);
    if (slot == nullptr || !GTK_IS_BOX(slot)) return;
    if (client_available) {
        // Emptying the slot as well as hiding it means that a client that goes missing again gets
        // a newly built block.
        gtk_widget_set_visible(slot, FALSE);
        while (GtkWidget* child = gtk_widget_get_first_child(slot)) gtk_box_remove(GTK_BOX(slot), child);
        return;
    }
    // Detection runs at every update without a client, even when the block is then kept.
    const auto guide = PbsClientInstallGuide::detect(OS_RELEASE_PATH.value_or(pbs_install::kOsReleasePath));
    const std::string name = banner_widget_name(guide);
    GtkWidget* first = gtk_widget_get_first_child(slot);
    // The block's widget name serves as the key for reuse. With the same name the existing widgets
    // stay as they are; with another name, or an empty slot, the old block is removed and a new
    // one is built.
    if (first == nullptr || name != gtk_widget_get_name(first)) {
        while (GtkWidget* child = gtk_widget_get_first_child(slot)) gtk_box_remove(GTK_BOX(slot), child);
        gtk_box_append(GTK_BOX(slot), build_setup_block(guide, main_window, overlay));
    }
    gtk_widget_set_visible(slot, TRUE);
}

// Sets the widget name that update_dashboard_banner compares at the next refresh; without it the
// block would be rebuilt each time.
GtkWidget* build_setup_block(const PbsClientInstallGuide& guide, GtkWindow* main_window, AdwToastOverlay* overlay) {
    ++BLOCKS_BUILT;
    GtkWidget* block = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_name(block, banner_widget_name(guide).c_str());

    GtkWidget* title = wrapping_label(tr_fmt("Proxmox Backup Client"));
    // Turns off the wrapping that the helper's label comes with, for the title only.
    gtk_label_set_wrap(GTK_LABEL(title), FALSE);
    gtk_widget_add_css_class(title, "title-4");
    gtk_box_append(GTK_BOX(block), title);
    GtkWidget* detected = wrapping_label(tr_fmt("Detected system: {system}", {{"system", guide.system_name}}));
    gtk_widget_add_css_class(detected, "dim-label");
    gtk_box_append(GTK_BOX(block), detected);

    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    util::set_list_label(list, tr_fmt("Proxmox Backup Client"));
    auto ctx = row_context(main_window, overlay);
    // A manual guide gets one text row in place of the script rows. For the other kinds the script
    // is optional, and without one the list holds only the link row below.
    if (guide.kind == PbsInstallKind::Manual) {
        const bool arch = guide.os_id == "arch" || guide.os_id == "manjaro";
        gtk_list_box_append(
            GTK_LIST_BOX(list),
            info_row(
                arch ? tr_fmt("Install from the AUR or use the static client binary from the Proxmox documentation.")
                     : tr_fmt("See the Proxmox PBS installation guide for client-only repositories.")));
    } else if (auto script = guide.install_script()) {
        append_script_rows(list, guide, *script, ctx);
    }
    // Chosen independently of the rows above. A DnfCopr guide with a script therefore has three
    // rows (install, copy, COPR page), and a manual one has two (text, installation guide).
    if (guide.kind == PbsInstallKind::DnfCopr) {
        gtk_list_box_append(GTK_LIST_BOX(list), link_row(tr_fmt("COPR package page"), tr_fmt(kCoprPageSubtitle),
                                                         pbs_install::kCoprPage, ctx));
    } else {
        gtk_list_box_append(GTK_LIST_BOX(list),
                            link_row(tr_fmt("Open installation guide"),
                                     tr_fmt("Official Proxmox Backup Server documentation (Debian/Ubuntu)"),
                                     pbs_install::kInstallGuideUrl, ctx));
    }
    gtk_box_append(GTK_BOX(block), list);
    return block;
}

LaunchOutcome launch_install_terminal(std::string_view script) {
    auto files = write_attempt_files(script);
    if (!files) return LaunchOutcome::FilesNotWritten;
    std::error_code ec;
    // The error_code overload does not throw; if the path cannot be resolved, the path as written
    // is used.
    fs::path canonical = fs::canonical(files->wrapper, ec);
    const std::string wrapper = ec ? files->wrapper.string() : canonical.string();
    log::info(kTarget, "PBS install: trying to open terminal", {{"wrapper", wrapper}});

    const bool flatpak = paths::is_flatpak_runtime();
    const auto path_env = valid_env("PATH");
    // The order of the candidates is the order of preference: the first one that starts ends the
    // loop.
    for (const auto& candidate : terminal_candidates(wrapper, flatpak)) {
        // The host terminals are started through flatpak-spawn directly; it finds them on the host.
        if (!candidate.host && !terminal_is_present(candidate.program, path_env)) continue;
        // A terminal that is present but fails to start is not the end; the next candidate is
        // tried.
        if (!spawn_command(candidate.program, candidate.args)) continue;
        // For a host candidate the program is flatpak-spawn, so the terminal's own name is taken
        // from the second argument. Host candidates must therefore have at least two arguments.
        const std::string terminal = candidate.host ? candidate.args[1] : candidate.program;
        if (candidate.host) {
            log::info(kTarget, "PBS install: terminal started", {{"terminal", terminal}, {"host", true}});
        } else {
            log::info(kTarget, "PBS install: terminal started", {{"terminal", terminal}});
        }
        refresh_dashboard_soon();
        // The folder stays in place, because the terminal just started still needs the scripts in
        // it.
        return LaunchOutcome::Started;
    }
    log::warn(kTarget, "PBS install: no terminal emulator could be started");
    // Nothing was started, so nothing reads the scripts any more.
    pbs_install_files::remove_dir(files->dir);
    return LaunchOutcome::NoTerminal;
}

// The toast is shown for each outcome and the notice only for those with a heading; both use the
// same text.
void handle_install_in_terminal(const std::string& script, GtkWindow* main_window, AdwToastOverlay* overlay) {
    const LaunchOutcome outcome = launch_install_terminal(script);
    const std::string text = outcome_toast_text(outcome);
    // The script files are already removed in this case, so the clipboard gives the user the text
    // to run by hand.
    if (outcome == LaunchOutcome::NoTerminal) (void)util::copy_text_to_clipboard(script);
    toast(overlay, text);
    if (auto heading = outcome_notice_heading(outcome)) show_install_notice(main_window, *heading, text);
}

bool spawn_command(const std::string& program, const std::vector<std::string>& args) {
    process::Command cmd(program, args);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                             "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "TERM"}) {
        // A variable without a usable value is skipped, not set to an empty string.
        if (auto value = valid_env(name)) cmd.set_env(name, *value);
    }
    cmd.stdin_mode = process::Stdio::Inherit;
    cmd.stdout_mode = process::Stdio::Inherit;
    cmd.stderr_mode = process::Stdio::Inherit;
    cmd.keep_output = false;
    // The command is moved away here, so the failure log below works from `program` and `args`.
    auto child = process::Child::spawn(std::move(cmd));
    if (!child) {
        std::string joined;
        // Joins with single spaces for the log only: {"-e", "run.sh"} becomes "-e run.sh". The
        // program itself gets the separate arguments.
        for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
        log::debug(kTarget, "terminal spawn failed", {{"err", child.error()}, {"binary", program}, {"args", joined}});
        return false;
    }
    // Detached before the handle goes out of scope; true means that the program was started, not
    // that it succeeded.
    child->detach();
    return true;
}

// Returns as soon as the dialog is presented. No response handler is connected, so the answer has
// no further effect.
void show_install_notice(GtkWindow* parent, std::string_view heading, std::string_view body) {
    GtkWidget* dialog = compat::alert_dialog_new(parent, heading, body);
    adw_message_dialog_add_response(ADW_MESSAGE_DIALOG(dialog), "ok", tr_fmt("OK").c_str());
    gtk_window_present(GTK_WINDOW(dialog));
}

void open_uri(GtkWindow* window, std::string_view address) {
    // The callback owns a copy of the address, so its log message does not depend on the caller's
    // text still existing.
    compat::show_uri(window, address, [uri = std::string(address)](const std::string& err) {
        log::warn(kTarget, "failed to open PBS install documentation", {{"err", err}, {"uri", uri}});
    });
}

namespace detail {

// Takes effect at the next update_dashboard_banner call. A block already in the slot is replaced
// only if the newly detected guide gives it another name.
void set_os_release_path(fs::path path) {
    if (path.empty()) {
        OS_RELEASE_PATH.reset();
    } else {
        OS_RELEASE_PATH = std::move(path);
    }
}

// Counts the blocks built on the calling thread, including those from direct build_setup_block
// calls. It is not reset, so compare the values before and after a step.
int blocks_built() { return BLOCKS_BUILT; }

}  // namespace detail

}  // namespace corvanta::pbs_client_setup
