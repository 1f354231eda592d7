// Snapshot mounts under Xvfb against the real service on a private bus, the fake backup client and
// the mount-tool stand-ins (FUSE is a file named by CORVANTA_FUSE_DEVICE for the service and by the
// test hook for this process): an archive is mounted after its confirmation with the exact request,
// the overview's "Mounted backups" group lists it, activating its row opens the folder through the
// xdg-open stand-in, and "Disconnect…" asks first and then takes the mount and the group away.
// Every way a mount can end without a mount shows its text and ends the flow exactly once.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json_value.hpp"
#include "core/client/pbs_mount.hpp"
#include "gui/app/window.hpp"
#include "gui/overview/dashboard.hpp"
#include "gui/state/mount_ui.hpp"
#include "tests/gui/gui_fixture.hpp"
#include "tests/gui/served_fixture.hpp"
#include "tests/integration/bus_monitor.hpp"
#include "tests/support/fake_pbs.hpp"

namespace corvanta::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSnap = "host/pc1/2024-05-01T10:00:00Z";
const browser::ArchiveBrowseItem kHome{"home.pxar", "/home/u/Docs & <b>more</b>"};
constexpr const char* kNoFuseHere =
    "FUSE is not available on this system. Install fuse3 to mount backups in the file manager.";

class MountsTest : public ServedGuiTest {
protected:
    std::vector<process::EnvChange> extra_env() override { return {{"CORVANTA_FUSE_DEVICE", service_fuse().string()}}; }
    void TearDown() override {
        pbs_mount::detail::set_fuse_device_for_tests(std::nullopt);
        ServedGuiTest::TearDown();
    }
    fs::path service_fuse() { return sandbox().root() / "service-fuse"; }
    fs::path local_fuse() { return sandbox().root() / "local-fuse"; }

    // A profile with one snapshot of two archives, both FUSE devices, and the overview shown.
    std::int64_t prepare() {
        const std::int64_t id = add_profile("Laptop");
        fake().add_snapshot("store1",
                            R"({"backup-id":"pc1","backup-time":1714557600,"archives":["home.pxar","etc.pxar"]})");
        tools_.install(sandbox());
        Sandbox::write_file(service_fuse(), "");
        Sandbox::write_file(local_fuse(), "");
        pbs_mount::detail::set_fuse_device_for_tests(local_fuse());
        present();
        EXPECT_TRUE(iterate_until([] { return window::DASHBOARD_POLL != 0; }));
        settle();
        return id;
    }
    void settle() {
        EXPECT_TRUE(
            iterate_until([] { return !window::DASHBOARD_REFRESH_IN_FLIGHT && !window::DASHBOARD_REFRESH_PENDING; }));
    }
    AdwToastOverlay* overlay() const { return window::TOAST_OVERLAY.get(); }

    // Starts the mount flow of `item`; its completions are counted in `ended`.
    void mount(std::int64_t profile_id, const browser::ArchiveBrowseItem& item) {
        mount_ui::confirm_and_mount_archive(window(), overlay(), profile_id, kSnap, item, {}, [this] { ++ended; });
    }
    // Waits for the named dialog and clicks its button labelled `label`, as a user does (the
    // dialog then closes).
    static void answer(const char* dialog_name, const char* label) {
        GtkWidget* dialog = nullptr;
        ASSERT_TRUE(iterate_until([&] { return (dialog = toplevel_named(dialog_name)) != nullptr; })) << dialog_name;
        GtkWidget* text = find_label(dialog, label);
        ASSERT_NE(text, nullptr) << label;
        ASSERT_TRUE(click(gtk_widget_get_ancestor(text, GTK_TYPE_BUTTON)));
        ASSERT_TRUE(iterate_until([&] { return toplevel_named(dialog_name) == nullptr; })) << "closes";
    }
    // The argument lists xdg-open was started with, oldest first.
    std::vector<std::vector<std::string>> opened() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& line : lines_of(read_file(fake_log_dir() / "xdg-open.log"))) {
            auto v = json::parse_value(line);
            const json::Value* args = v ? v->get("argv") : nullptr;
            EXPECT_TRUE(args != nullptr && args->is_array()) << line;
            if (args == nullptr || !args->is_array()) continue;
            std::vector<std::string> argv;
            for (const auto& a : *args->as_array()) argv.push_back(std::string(a.as_str().value_or("<not text>")));
            out.push_back(argv);
        }
        return out;
    }
    GtkWidget* banner() const { return find("dashboard-mount-banner"); }

    MountToolShims tools_;
    int ended = 0;  // completions of the mount flows
};

TEST_F(MountsTest, MountShowsInTheOverviewOpensThenDisconnectsAfterAsking) {
    const std::int64_t id = prepare();
    ASSERT_FALSE(gtk_widget_get_visible(banner()));
    BusMonitor monitor(bus());
    mount(id, kHome);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (dialog = toplevel_named("mount-confirm-dialog")) != nullptr; }));
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(dialog)), "Mount backup in file manager?");
    const std::string body = adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(dialog));
    EXPECT_TRUE(body.starts_with(
        "Mount «/home/u/Docs & <b>more</b>» from snapshot 2024-05-01T10:00:00Z as a read-only folder?\n\n"))
        << body;
    EXPECT_STREQ(adw_message_dialog_get_default_response(ADW_MESSAGE_DIALOG(dialog)), "cancel");
    EXPECT_EQ(adw_message_dialog_get_response_appearance(ADW_MESSAGE_DIALOG(dialog), "mount"), ADW_RESPONSE_SUGGESTED);
    EXPECT_EQ(ended, 0);
    answer("mount-confirm-dialog", "Mount");

    const fs::path point = pbs_mount::mounts_dir() / std::to_string(id) / "host_pc1_2024-05-01T10:00:00Z" / "home";
    ASSERT_TRUE(iterate_until([&] { return count_toasts("Mounted at " + point.string()) == 1; }));
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(fs::exists(mount_mark(point)));
    const auto calls = monitor.calls_of({"MountSnapshot"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body,
              "('{\"profile_id\":" + std::to_string(id) + ",\"snapshot\":\"" + kSnap +
                  "\",\"archive_name\":\"home.pxar\",\"source_label\":\"/home/u/Docs & <b>more</b>\"}',)");

    // The page's copy of the live mounts.
    std::optional<std::vector<pbs_mount::ActiveMount>> live;
    mount_ui::fetch_active_mounts([&](auto mounts) { live = std::move(mounts); });
    ASSERT_TRUE(iterate_until([&] { return live.has_value(); }));
    ASSERT_EQ(live->size(), 1u);
    EXPECT_EQ(live->front().id, std::to_string(id) + "|" + kSnap + "|home.pxar");
    EXPECT_EQ(mount_ui::mount_state_for_archive(*live, id, kSnap, "home.pxar", {}), mount_ui::MountState::Mounted);
    EXPECT_EQ(mount_ui::mount_state_for_archive(*live, id, kSnap, "etc.pxar", {}), mount_ui::MountState::NotMounted);

    // The overview lists the mount: its label as written, its folder below.
    GtkWidget* row = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (row = find("dashboard-mount-row")) != nullptr; }));
    EXPECT_TRUE(gtk_widget_get_visible(banner()));
    EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row)),
                 "“/home/u/Docs & <b>more</b>” mounted read-only");
    EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(row)));
    EXPECT_EQ(adw_action_row_get_subtitle(ADW_ACTION_ROW(row)), point.string());
    EXPECT_NE(find_label(banner(), "Mounted backups"), nullptr);
    EXPECT_TRUE(gtk_widget_has_css_class(find("dashboard-mount-disconnect"), "destructive-action"));
    save_png(GTK_WIDGET(window()), sandbox().root() / "overview-mounted.png");

    // Activating the row opens the folder: the path is xdg-open's one argument.
    ASSERT_TRUE(click(row));
    ASSERT_TRUE(iterate_until([&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], std::vector<std::string>{point.string()});
    // Nothing but an absolute path is handed on, and no shell ever reads one.
    mount_ui::open_path_in_file_manager("");
    mount_ui::open_path_in_file_manager("--help");
    mount_ui::open_path_in_file_manager("file:///etc");
    const std::string odd = sandbox().root().string() + "/a b;$(touch pwned) 'q'";
    mount_ui::open_path_in_file_manager(odd);
    ASSERT_TRUE(iterate_until([&] { return opened().size() == 2; }));
    EXPECT_EQ(opened()[1], std::vector<std::string>{odd});
    EXPECT_FALSE(fs::exists("pwned"));

    // The same archive again (the page's list being old): the existing mount, no second client.
    mount(id, kHome);
    answer("mount-confirm-dialog", "Mount");
    ASSERT_TRUE(iterate_until([&] { return count_toasts("Mounted at " + point.string()) == 2; }));
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(fake().calls_of("mount").size(), 1u);

    // "Disconnect…": cancelled sends nothing, confirmed takes the mount away.
    ASSERT_TRUE(click(find("dashboard-mount-disconnect")));
    GtkWidget* ask = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (ask = toplevel_named("unmount-confirm-dialog")) != nullptr; }));
    EXPECT_STREQ(adw_message_dialog_get_heading(ADW_MESSAGE_DIALOG(ask)), "Disconnect mounted backup?");
    EXPECT_EQ(std::string(adw_message_dialog_get_body(ADW_MESSAGE_DIALOG(ask))),
              "Stop exposing “/home/u/Docs & <b>more</b>” at " + point.string() +
                  "?\n\nFiles in the file manager will no longer be available until you mount again.");
    EXPECT_EQ(adw_message_dialog_get_response_appearance(ADW_MESSAGE_DIALOG(ask), "unmount"), ADW_RESPONSE_DESTRUCTIVE);
    answer("unmount-confirm-dialog", "Cancel");
    drain_main_context();
    EXPECT_EQ(monitor.count("UnmountSnapshot"), 0u);
    ASSERT_TRUE(click(find("dashboard-mount-disconnect")));
    answer("unmount-confirm-dialog", "Disconnect");
    ASSERT_TRUE(iterate_until([&] { return count_toasts("Mount disconnected.") == 1; }));
    EXPECT_EQ(monitor.calls_of({"UnmountSnapshot"}).at(0).body,
              "('" + std::to_string(id) + "|" + kSnap + "|home.pxar',)");
    EXPECT_FALSE(fs::exists(mount_mark(point)));
    ASSERT_TRUE(iterate_until([&] { return find("dashboard-mount-row") == nullptr; }));
    EXPECT_FALSE(gtk_widget_get_visible(banner()));
    live.reset();
    mount_ui::fetch_active_mounts([&](auto mounts) { live = std::move(mounts); });
    ASSERT_TRUE(iterate_until([&] { return live.has_value(); }));
    EXPECT_TRUE(live->empty());
    settle();
}

TEST_F(MountsTest, EveryMountThatMakesNoMountShowsWhyAndEndsOnce) {
    const std::int64_t id = prepare();
    BusMonitor monitor(bus());

    // No FUSE here: the toast, no question, no request.
    fs::remove(local_fuse());
    mount(id, kHome);
    EXPECT_EQ(ended, 1);
    ASSERT_TRUE(iterate_until([&] { return count_toasts(kNoFuseHere) == 1; }));
    EXPECT_EQ(toplevel_named("mount-confirm-dialog"), nullptr);
    Sandbox::write_file(local_fuse(), "");

    // Cancelled, and closed with Escape (the close response): nothing sent.
    mount(id, kHome);
    answer("mount-confirm-dialog", "Cancel");
    ASSERT_TRUE(iterate_until([&] { return ended == 2; }));
    mount(id, kHome);
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (dialog = toplevel_named("mount-confirm-dialog")) != nullptr; }));
    gtk_window_close(GTK_WINDOW(dialog));
    ASSERT_TRUE(iterate_until([&] { return ended == 3; }));
    drain_main_context();
    EXPECT_EQ(monitor.count("MountSnapshot"), 0u);

    // Refused by the service, as a D-Bus error and as an answer.
    struct Case {
        std::int64_t profile_id;
        const char* toast;
    };
    const Case cases[] = {
        {999, "Mount failed: profile not found: 999"},
        {id, "FUSE is not available (install fuse3, user must be allowed to use FUSE)."},
    };
    fs::remove(service_fuse());  // the service's own check (the second case)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.toast);
        const int before = ended;
        mount(c.profile_id, kHome);
        answer("mount-confirm-dialog", "Mount");
        ASSERT_TRUE(iterate_until([&] { return count_toasts(c.toast) == 1; }));
        EXPECT_EQ(ended, before + 1);
    }
    drain_main_context();
    EXPECT_EQ(ended, 5);
    EXPECT_EQ(monitor.count("MountSnapshot"), 2u);
    EXPECT_TRUE(fake().calls_of("mount").empty());
    EXPECT_EQ(find("dashboard-mount-row"), nullptr);
    EXPECT_TRUE(opened().empty());
}

}  // namespace
// The Restore page's archive rows go through the same flow: the button says "Mounting…" while
// the request is out, "Mounted" once the service lists the mount, and then opens its folder.
TEST_F(MountsTest, AnArchiveRowOfTheRestorePageMountsThenOpensItsFolder) {
    const std::int64_t id = prepare();
    gtk_stack_set_visible_child_name(window::VIEW_STACK.get(), "restore");
    GtkWidget* snapshot = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (snapshot = find("snap|" + kSnap)) != nullptr; }));
    gtk_list_box_select_row(GTK_LIST_BOX(find("restore-snapshots-list")), GTK_LIST_BOX_ROW(snapshot));
    auto mount_button = [&]() -> GtkWidget* {
        GtkWidget* row = find("arc|home.pxar");
        return row != nullptr ? find_widget(row, "restore-archive-mount") : nullptr;
    };
    auto tooltip = [&] {
        GtkWidget* b = mount_button();
        const char* t = b != nullptr ? gtk_widget_get_tooltip_text(b) : nullptr;
        return std::string(t != nullptr ? t : "");
    };
    ASSERT_TRUE(iterate_until([&] { return mount_button() != nullptr; }));
    EXPECT_EQ(tooltip(), "Mount read-only in file manager…");
    ASSERT_TRUE(click(mount_button()));
    ASSERT_TRUE(iterate_until([&] { return toplevel_named("mount-confirm-dialog") != nullptr; }));
    EXPECT_EQ(tooltip(), "Mounting…");
    answer("mount-confirm-dialog", "Mount");

    const fs::path point = pbs_mount::mounts_dir() / std::to_string(id) / "host_pc1_2024-05-01T10:00:00Z" / "home";
    ASSERT_TRUE(iterate_until([&] { return tooltip() == "Mounted — click to open in file manager"; })) << tooltip();
    EXPECT_TRUE(fs::exists(mount_mark(point)));
    ASSERT_TRUE(click(mount_button()));
    ASSERT_TRUE(iterate_until([&] { return !opened().empty(); }));
    EXPECT_EQ(opened().back(), std::vector<std::string>{point.string()});
}

// A declined confirmation leaves the row as it was, not at "Mounting…".
TEST_F(MountsTest, ADeclinedMountFromTheRestorePageLeavesTheRowUnmounted) {
    prepare();
    gtk_stack_set_visible_child_name(window::VIEW_STACK.get(), "restore");
    GtkWidget* snapshot = nullptr;
    ASSERT_TRUE(iterate_until([&] { return (snapshot = find("snap|" + kSnap)) != nullptr; }));
    gtk_list_box_select_row(GTK_LIST_BOX(find("restore-snapshots-list")), GTK_LIST_BOX_ROW(snapshot));
    GtkWidget* button = nullptr;
    ASSERT_TRUE(iterate_until([&] {
        GtkWidget* row = find("arc|home.pxar");
        return row != nullptr && (button = find_widget(row, "restore-archive-mount")) != nullptr;
    }));
    ASSERT_TRUE(click(button));
    answer("mount-confirm-dialog", "Cancel");
    ASSERT_TRUE(iterate_until([&] {
        GtkWidget* row = find("arc|home.pxar");
        GtkWidget* b = row != nullptr ? find_widget(row, "restore-archive-mount") : nullptr;
        const char* t = b != nullptr ? gtk_widget_get_tooltip_text(b) : nullptr;
        return t != nullptr && std::string(t) == "Mount read-only in file manager…" && gtk_widget_get_sensitive(b);
    }));
}

}  // namespace corvanta::testing
