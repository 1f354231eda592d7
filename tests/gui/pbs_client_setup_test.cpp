// The overview's block for a missing backup client and the install terminal, under Xvfb: the block
// built once per detected system, the rows' actions, the terminals tried in their order (stand-ins
// from tests/fakes/shims/terminal linked into the sandbox; PATH holds nothing else, so no terminal
// of the machine is ever found), the private folder of each attempt and the wrapper run by a
// stand-in terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/window.hpp"
#include "gui/desktop/pbs_install_files.hpp"
#include "gui/overview/dashboard.hpp"
#include "gui/overview/pbs_client_setup.hpp"
#include "gui/state/backup_actions.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/support/fake_pbs.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;
namespace setup = pbs_client_setup;

constexpr const char* kScript = "#!/bin/bash\nexit 0\n";

class PbsClientSetupTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        runtime_ = sandbox().root() / "runtime";
        fs::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        sandbox().env().set("XDG_RUNTIME_DIR", runtime_.string());
        sandbox().env().set("CORVANTA_FAKE_TERMINAL_LOG", terminal_log().string());
        sandbox().env().unset("CORVANTA_FAKE_TERMINAL_RUN");
        // Candidates are looked up on this PATH only: the sandbox's stand-ins.
        sandbox().env().set("PATH", sandbox().bin().string());
        backup_actions::detail::set_toast_observer([this](const std::string& title) { toasts_.push_back(title); });
    }
    void TearDown() override {
        backup_actions::detail::set_toast_observer(nullptr);
        setup::detail::set_os_release_path({});
        close_notices();
        GuiTest::TearDown();
    }
    fs::path terminal_log() { return sandbox().root() / "terminal.log"; }
    void add_terminal(const std::string& name) {
        fs::create_symlink(fakes_dir() / "shims" / "terminal", sandbox().bin() / name);
    }
    void use_os_release(const std::string& text) {
        setup::detail::set_os_release_path(Sandbox::write_file(sandbox().root() / "os-release", text));
    }
    // The calls the stand-in terminals logged, each as its name and arguments.
    std::vector<std::vector<std::string>> terminal_calls() {
        std::vector<std::vector<std::string>> calls(1);
        for (const auto& line : lines_of(read_file(terminal_log()))) {
            if (line == "--end--") {
                calls.emplace_back();
            } else {
                calls.back().push_back(line);
            }
        }
        calls.pop_back();
        return calls;
    }
    std::vector<fs::path> attempt_dirs(const fs::path& base) const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(base)) {
            if (entry.path().filename().string().rfind(pbs_install_files::kFolderPrefix, 0) == 0) out.push_back(entry);
        }
        return out;
    }
    // The heading of the alert dialog on screen, if any.
    static std::optional<std::string> notice_heading() {
        GListModel* tops = gtk_window_get_toplevels();
        for (guint i = 0; i < g_list_model_get_n_items(tops); ++i) {
            auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i));
            g_object_unref(w);
            if (ADW_IS_MESSAGE_DIALOG(w)) return adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(w));
        }
        return std::nullopt;
    }
    static void close_notices() {
        GListModel* tops = gtk_window_get_toplevels();
        for (guint i = g_list_model_get_n_items(tops); i > 0; --i) {
            auto* w = static_cast<GtkWidget*>(g_list_model_get_item(tops, i - 1));
            g_object_unref(w);
            if (ADW_IS_MESSAGE_DIALOG(w)) gtk_window_destroy(GTK_WINDOW(w));
        }
    }
    static std::string clipboard_text() {
        struct Read {
            std::optional<std::string> text;
        } read;
        gdk_clipboard_read_text_async(
            gdk_display_get_clipboard(gdk_display_get_default()), nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, nullptr);
                static_cast<Read*>(data)->text = text != nullptr ? text : "";
                g_free(text);
            },
            &read);
        EXPECT_TRUE(iterate_until([&] { return read.text.has_value(); }));
        return read.text.value_or("");
    }
    GtkWidget* slot() { return find(setup::kSlotName); }
    void update_banner(bool available) {
        setup::update_dashboard_banner(window(), window::MAIN_WINDOW.get(), window::TOAST_OVERLAY.get(), available);
    }
    // The rows of the block's list, in order.
    std::vector<GtkWidget*> rows() {
        std::vector<GtkWidget*> out;
        GtkWidget* list = find_widget_of_type(slot(), GTK_TYPE_LIST_BOX);
        if (list == nullptr) return out;
        for (GtkWidget* r = gtk_widget_get_first_child(list); r != nullptr; r = gtk_widget_get_next_sibling(r)) {
            out.push_back(r);
        }
        return out;
    }

    fs::path runtime_;
    std::vector<std::string> toasts_;
};

TEST_F(PbsClientSetupTest, TheBlockIsBuiltOncePerSystemAndItsInstallRowReportsEachOutcome) {
    present();
    ASSERT_TRUE(iterate_until([] { return window::DASHBOARD_POLL != 0 && !window::DASHBOARD_REFRESH_IN_FLIGHT; }));
    use_os_release("ID=debian\nVERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\n");
    const int before = setup::detail::blocks_built();
    update_banner(false);
    update_banner(false);
    EXPECT_EQ(setup::detail::blocks_built(), before + 1);
    ASSERT_NE(slot(), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(slot()));
    EXPECT_STREQ(gtk_widget_get_name(gtk_widget_get_first_child(slot())), "pbs-setup-apt-bookworm");
    EXPECT_NE(find_label(slot(), "Detected system: 12 (bookworm)"), nullptr);
    auto list = rows();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_NE(find_label(list[0], "Install in terminal"), nullptr);
    EXPECT_NE(find_label(list[1], "Copy install script"), nullptr);
    EXPECT_NE(find_label(list[2], "Open installation guide"), nullptr);

    // The copy row puts the script on the clipboard and says so.
    gtk_widget_activate(list[1]);
    const auto script =
        pbs_install::PbsClientInstallGuide::from_os_release("ID=debian\nVERSION_CODENAME=bookworm\n").install_script();
    ASSERT_TRUE(script);
    EXPECT_EQ(clipboard_text(), *script);
    EXPECT_EQ(toasts_, std::vector<std::string>{"Install script copied to clipboard"});

    // No terminal on PATH: the script goes to the clipboard, a toast and a notice say so, and the
    // attempt's folder is gone again.
    gtk_widget_activate(list[0]);
    const std::string no_terminal =
        "Could not open a terminal — install script copied to clipboard. Run it in a root shell.";
    EXPECT_EQ(toasts_.back(), no_terminal);
    EXPECT_EQ(notice_heading(), "Terminal could not be started");
    EXPECT_TRUE(attempt_dirs(runtime_).empty());
    close_notices();

    // The result file's folder cannot be made (so an outcome could not be recorded): nothing is
    // started and nothing copied.
    gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), "before");
    const fs::path blocker = Sandbox::write_file(sandbox().root() / "blocker", "");
    sandbox().env().set("XDG_DATA_HOME", (blocker / "data").string());
    gtk_widget_activate(list[0]);
    sandbox().env().set("XDG_DATA_HOME", sandbox().data_home().string());
    EXPECT_EQ(toasts_.back(), "Could not prepare installation files. Check write access to /tmp.");
    EXPECT_EQ(notice_heading(), "Installation not started");
    EXPECT_EQ(clipboard_text(), "before");
    close_notices();

    // Another system: a new block; Fedora's third row is the COPR page.
    use_os_release("ID=fedora\nVERSION=\"40\"\n");
    update_banner(false);
    EXPECT_EQ(setup::detail::blocks_built(), before + 2);
    EXPECT_STREQ(gtk_widget_get_name(gtk_widget_get_first_child(slot())), "pbs-setup-dnf-copr");
    list = rows();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_NE(find_label(list[2], "COPR package page"), nullptr);

    use_os_release("ID=arch\n");
    update_banner(false);
    EXPECT_STREQ(gtk_widget_get_name(gtk_widget_get_first_child(slot())), "pbs-setup-manual-arch");
    list = rows();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(
        find_label(list[0], "Install from the AUR or use the static client binary from the Proxmox documentation."),
        nullptr);

    // The client is there: hidden and emptied.
    update_banner(true);
    EXPECT_FALSE(gtk_widget_get_visible(slot()));
    EXPECT_EQ(gtk_widget_get_first_child(slot()), nullptr);
}

TEST_F(PbsClientSetupTest, TerminalsAreTriedInOrderAndTheWrapperRunsFromAPrivateFolder) {
    // kgx is present but cannot be started (no execute permission): the next one is tried.
    Sandbox::write_file(sandbox().bin() / "kgx", "#!/bin/sh\n");
    add_terminal("konsole");
    add_terminal("xterm");
    ASSERT_EQ(setup::launch_install_terminal(kScript), setup::LaunchOutcome::Started);
    auto dirs = attempt_dirs(runtime_);
    ASSERT_EQ(dirs.size(), 1u);
    const fs::path wrapper = dirs[0] / "run-install-pbs-client.sh";
    ASSERT_TRUE(eventually([&] { return terminal_calls().size() == 1; }));
    EXPECT_EQ(terminal_calls(), (std::vector<std::vector<std::string>>{{"konsole", "-e", "bash", wrapper.string()}}));
    struct stat st {};
    ASSERT_EQ(::lstat(dirs[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(mode_of(wrapper), 0700u);
    EXPECT_EQ(mode_of(dirs[0] / "install-pbs-client.sh"), 0700u);
    EXPECT_EQ(read_file(dirs[0] / "install-pbs-client.sh"), kScript);
    // A second attempt gets a folder of its own.
    fs::remove(terminal_log());
    ASSERT_EQ(setup::launch_install_terminal(kScript), setup::LaunchOutcome::Started);
    EXPECT_EQ(attempt_dirs(runtime_).size(), 2u);
    for (const auto& d : attempt_dirs(runtime_)) fs::remove_all(d);

    // The stand-in runs the wrapper: the result is recorded and the folder removed.
    sandbox().add_script("proxmox-backup-client", "#!/bin/sh\nexit 0\n");
    sandbox().env().set("CORVANTA_FAKE_TERMINAL_RUN", "1");
    const fs::path result = sandbox().data_home() / "corvanta" / "pbs-client-install-result.json";
    ASSERT_EQ(setup::launch_install_terminal(kScript), setup::LaunchOutcome::Started);
    EXPECT_TRUE(eventually([&] { return read_file(result) == "{\"status\":\"success\"}\n"; })) << read_file(result);
    EXPECT_TRUE(eventually([&] { return attempt_dirs(runtime_).empty(); }));
}

TEST_F(PbsClientSetupTest, OneArgumentForXfceHostTerminalsFirstInsideFlatpakAndNothingLeftWhenNoneStarts) {
    add_terminal("xfce4-terminal");
    ASSERT_EQ(setup::launch_install_terminal(kScript), setup::LaunchOutcome::Started);
    auto dirs = attempt_dirs(runtime_);
    ASSERT_EQ(dirs.size(), 1u);
    const std::string wrapper = (dirs[0] / "run-install-pbs-client.sh").string();
    ASSERT_TRUE(eventually([&] { return terminal_calls().size() == 1; }));
    EXPECT_EQ(terminal_calls(),
              (std::vector<std::vector<std::string>>{{"xfce4-terminal", "-e", "bash '" + wrapper + "'"}}));

    // Inside Flatpak the scripts go where the host sees them, and the host's terminal comes first.
    const fs::path shared = runtime_ / "app" / "ch.quillfern.corvanta";
    fs::create_directories(shared);
    sandbox().env().set("FLATPAK_ID", "ch.quillfern.corvanta");
    const fs::path host_bin = sandbox().root() / "host-bin";
    fs::create_directories(host_bin);
    const fs::path flatpak_log = sandbox().root() / "flatpak.log";
    install_fake_flatpak_spawn(sandbox(), host_bin, flatpak_log);
    fs::remove(terminal_log());
    ASSERT_EQ(setup::launch_install_terminal(kScript), setup::LaunchOutcome::Started);
    dirs = attempt_dirs(shared);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(eventually([&] { return !read_file(flatpak_log).empty(); }));
    EXPECT_EQ(read_file(flatpak_log),
              "--host xdg-terminal-exec -- bash " + (dirs[0] / "run-install-pbs-client.sh").string() + "\n");
    EXPECT_FALSE(fs::exists(terminal_log()));
    // Without flatpak-spawn the sandbox's own terminals are tried.
    fs::remove(sandbox().bin() / "flatpak-spawn");
    ASSERT_EQ(setup::launch_install_terminal(kScript), setup::LaunchOutcome::Started);
    ASSERT_TRUE(eventually([&] { return terminal_calls().size() == 1; }));
    EXPECT_EQ(terminal_calls()[0][0], "xfce4-terminal");

    // No terminal at all: nothing is left behind.
    sandbox().env().unset("FLATPAK_ID");
    fs::remove(sandbox().bin() / "xfce4-terminal");
    for (const auto& d : attempt_dirs(runtime_)) fs::remove_all(d);
    EXPECT_EQ(setup::launch_install_terminal(kScript), setup::LaunchOutcome::NoTerminal);
    EXPECT_TRUE(attempt_dirs(runtime_).empty());

    // A base folder no attempt folder can be made in (not even by root).
    add_terminal("xterm");
    sandbox().env().set("XDG_RUNTIME_DIR", "/proc");
    EXPECT_EQ(setup::launch_install_terminal(kScript), setup::LaunchOutcome::FilesNotWritten);
    EXPECT_EQ(terminal_calls().size(), 1u);
}

}  // namespace
}  // namespace corvanta::testing
