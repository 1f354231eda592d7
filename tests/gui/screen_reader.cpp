#include "tests/gui/screen_reader.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/process.hpp"
#include "glib/glib_ptr.hpp"
#include "tests/integration/bus_fixture.hpp"
#include "tests/support/sandbox.hpp"

namespace corvanta::testing::screen_reader {
namespace {

// Where Debian's and Fedora's at-spi2-core install the launcher.
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// How long one answer of the launcher, the registry or GTK may take on a loaded machine.
constexpr int kCallLimitMs = 30000;

struct Started {
    std::filesystem::path runtime;  // the launcher's runtime folder
    std::unique_ptr<PrivateBus> session;
    std::optional<process::Child> launcher;
    glib::Ptr<GDBusConnection> reader;  // the screen reader's own connection to the accessibility bus

    Started() = default;
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    // Also after a start that failed half-way.
    ~Started() {
        if (reader) g_dbus_connection_close_sync(reader.get(), nullptr, nullptr);
        // The launcher quits, ending its accessibility bus, when its session bus goes.
        if (session) session->stop();
        if (launcher && !launcher->wait(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
            (void)launcher->signal(SIGTERM);
            (void)launcher->wait(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        }
        std::error_code ec;
        if (!runtime.empty()) std::filesystem::remove_all(runtime, ec);
    }
};
Started* STARTED = nullptr;

// An object on the accessibility bus.
struct Node {
    std::string bus_name;
    std::string path;
};

// A method call whose answer is awaited while the default main context runs: GTK answers the
// calls about its widgets on that context, in this process.
glib::Ptr<GVariant> call(const std::string& destination, const std::string& path, const char* interface,
                         const char* method, GVariant* args, const char* reply_type, std::string& error) {
    struct Pending {
        bool done = false;
        GVariant* reply = nullptr;
        GError* error = nullptr;
    };
    Pending pending;
    g_dbus_connection_call(
        STARTED->reader.get(), destination.c_str(), path.c_str(), interface, method, args,
        reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
            p->done = true;
        },
        &pending);
    // The call's own time limit ends the wait at the latest.
    while (!pending.done) g_main_context_iteration(nullptr, TRUE);
    if (pending.error != nullptr) {
        error = std::string(method) + " on " + path + ": " + pending.error->message;
        g_error_free(pending.error);
    }
    return glib::Ptr<GVariant>(pending.reply);
}

std::optional<Node> child_at(const Node& node, int index, std::string& error) {
    auto reply =
        call(node.bus_name, node.path, kAccessible, "GetChildAtIndex", g_variant_new("(i)", index), "((so))", error);
    if (!reply) return std::nullopt;
    const char* name = nullptr;
    const char* path = nullptr;
    g_variant_get(reply.get(), "((&s&o))", &name, &path);
    return Node{name, path};
}

std::optional<std::string> string_property(const Node& node, const char* property, std::string& error) {
    auto reply = call(node.bus_name, node.path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", kAccessible, property), "(v)", error);
    if (!reply) return std::nullopt;
    glib::Ptr<GVariant> value;
    {
        GVariant* inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        value.reset(inner);
    }
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
        error = std::string(property) + " is not a string";
        return std::nullopt;
    }
    return std::string(g_variant_get_string(value.get(), nullptr));
}

std::optional<int> child_count(const Node& node, std::string& error) {
    auto reply = call(node.bus_name, node.path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", kAccessible, "ChildCount"), "(v)", error);
    if (!reply) return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    glib::Ptr<GVariant> value(inner);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) {
        error = "ChildCount is not a number";
        return std::nullopt;
    }
    return g_variant_get_int32(value.get());
}

std::optional<std::string> role_name(const Node& node, std::string& error) {
    auto reply = call(node.bus_name, node.path, kAccessible, "GetRoleName", nullptr, "(s)", error);
    if (!reply) return std::nullopt;
    const char* role = nullptr;
    g_variant_get(reply.get(), "(&s)", &role);
    return std::string(role);
}

// Whether GTK shows `widget` to assistive technologies as a child of its parent: a visible widget
// whose role is not "none" or "presentation" and that is not marked hidden.
bool presented(GtkWidget* widget) {
    if (!gtk_widget_get_visible(widget)) return false;
    const GtkAccessibleRole role = gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(widget));
    if (role == GTK_ACCESSIBLE_ROLE_NONE || role == GTK_ACCESSIBLE_ROLE_PRESENTATION) return false;
    char* differs = gtk_test_accessible_check_state(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE);
    const bool hidden = differs == nullptr;
    g_free(differs);
    return !hidden;
}

int presented_children(GtkWidget* widget) {
    int count = 0;
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        if (presented(c)) ++count;
    }
    return count;
}

// `child`'s place among the children of its parent (or, for a window, among the toplevels) that
// GTK presents; -1 when it is not presented.
int presented_index(GtkWidget* child) {
    int index = 0;
    if (GtkWidget* parent = gtk_widget_get_parent(child)) {
        for (GtkWidget* c = gtk_widget_get_first_child(parent); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
            if (c == child) return presented(c) ? index : -1;
            if (presented(c)) ++index;
        }
        return -1;
    }
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GtkWidget*>(g_list_model_get_item(toplevels, i));
        g_object_unref(window);
        if (window == child) return presented(window) ? index : -1;
        if (presented(window)) ++index;
    }
    return -1;
}

// This process's application on the accessibility bus, as the registry lists it once GTK has
// registered it.
std::optional<Node> own_application(std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallLimitMs);
    while (true) {
        auto reply = call(kRegistry, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))", error);
        if (!reply) return std::nullopt;
        GVariantIter* iter = nullptr;
        g_variant_get(reply.get(), "(a(so))", &iter);
        const char* name = nullptr;
        const char* path = nullptr;
        std::optional<Node> found;
        while (!found && g_variant_iter_next(iter, "(&s&o)", &name, &path)) {
            std::string pid_error;
            auto pid = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)", pid_error);
            guint32 value = 0;
            if (pid) g_variant_get(pid.get(), "(u)", &value);
            if (pid && value == static_cast<guint32>(::getpid())) found = Node{name, path};
        }
        g_variant_iter_free(iter);
        if (found) return found;
        if (std::chrono::steady_clock::now() > deadline) {
            error = "the application never registered with the accessibility registry";
            return std::nullopt;
        }
        // GTK registers its application asynchronously, once its first window is realized.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::optional<std::string> start() {
    if (STARTED != nullptr) return std::nullopt;
    if (!std::filesystem::exists(kBusLauncher)) {
        return std::string(kBusLauncher) + " is missing (scripts/deps.sh test installs at-spi2-core)";
    }
    auto started = std::make_unique<Started>();
    try {
        started->session = std::make_unique<PrivateBus>();
    } catch (const std::exception& e) {
        return std::string("session bus: ") + e.what();
    }
    // The launcher puts its bus's socket into the runtime folder, else into the home's cache:
    // a folder of its own, removed with it.
    std::string runtime = (std::filesystem::temp_directory_path() / "corvanta-a11y-XXXXXX").string();
    if (::mkdtemp(runtime.data()) == nullptr) return std::string("cannot make a runtime folder");
    started->runtime = runtime;
    process::Command launcher(kBusLauncher, {"--launch-immediately"});
    launcher.set_env("DBUS_SESSION_BUS_ADDRESS", started->session->address());
    launcher.set_env("XDG_RUNTIME_DIR", runtime);
    launcher.set_env("XDG_CACHE_HOME", runtime);
    launcher.set_env("HOME", runtime);
    launcher.stdio(process::StdioPreset::Silent);
    launcher.end_with_parent = true;
    auto child = process::Child::spawn(launcher);
    if (!child) return "cannot start " + std::string(kBusLauncher) + ": " + child.error().display();
    started->launcher.emplace(std::move(*child));

    // The launcher owns org.a11y.Bus on the session bus once its accessibility bus is up.
    BusClient session(*started->session);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallLimitMs);
    while (!session.name_has_owner("org.a11y.Bus")) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::string("the bus launcher never owned org.a11y.Bus");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    glib::Ptr<GError> error;
    glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(
        session.connection(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, glib::out(error)));
    if (!reply) return std::string("org.a11y.Bus.GetAddress: ") + (error ? error->message : "?");
    const char* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    started->reader.reset(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, glib::out(error)));
    if (!started->reader) return std::string("accessibility bus: ") + (error ? error->message : "?");
    g_dbus_connection_set_exit_on_close(started->reader.get(), FALSE);
    // Read by GTK when its first widget asks for an accessibility context. The bus connections just
    // made have threads of their own reading the environment.
    replace_environment_variable("AT_SPI_BUS_ADDRESS", std::string(address));
    replace_environment_variable("GTK_A11Y", std::string("atspi"));
    STARTED = started.release();
    return std::nullopt;
}

void stop() {
    delete STARTED;
    STARTED = nullptr;
}

bool started() { return STARTED != nullptr; }

namespace {

// The object on the accessibility bus that stands for `widget`: its window is found among the
// application's children and the widget along its chain of accessible children.
std::optional<Node> node_of(GtkWidget* widget, std::string& error) {
    if (STARTED == nullptr) {
        error = "no accessibility bus in this process";
        return std::nullopt;
    }
    if (widget == nullptr) {
        error = "no widget";
        return std::nullopt;
    }
    // The chain from the window down to the widget.
    std::vector<GtkWidget*> chain;
    for (GtkWidget* w = widget; w != nullptr; w = gtk_widget_get_parent(w)) chain.insert(chain.begin(), w);
    auto node = own_application(error);
    if (!node) return std::nullopt;
    for (GtkWidget* step : chain) {
        const int index = presented_index(step);
        if (index < 0) {
            char* hidden = gtk_test_accessible_check_state(GTK_ACCESSIBLE(step), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE);
            error = std::string(G_OBJECT_TYPE_NAME(step)) + " " + gtk_widget_get_name(step) +
                    " is not shown to assistive technologies (visible " + std::to_string(gtk_widget_get_visible(step)) +
                    ", role " + std::to_string(gtk_accessible_get_accessible_role(GTK_ACCESSIBLE(step))) + ", hidden " +
                    (hidden == nullptr ? "true" : hidden) + ")";
            g_free(hidden);
            return std::nullopt;
        }
        GtkWidget* parent = gtk_widget_get_parent(step);
        auto next = child_at(*node, index, error);
        if (!next) return std::nullopt;
        // A stack's children hang below an object of their own for each page (the tab panel).
        if (parent != nullptr && GTK_IS_STACK(parent)) {
            auto role = role_name(*next, error);
            if (!role) return std::nullopt;
            if (*role == "tab panel") {
                next = child_at(*next, 0, error);
                if (!next) return std::nullopt;
            }
        }
        node = next;
        // The object reached stands for `step` when it has as many children as GTK presents of it.
        auto count = child_count(*node, error);
        if (!count) return std::nullopt;
        if (*count != presented_children(step)) {
            auto role = role_name(*node, error);
            error = "the object reached for " + std::string(G_OBJECT_TYPE_NAME(step)) + " (" + role.value_or("?") +
                    ") has " + std::to_string(*count) + " children, the widget presents " +
                    std::to_string(presented_children(step));
            return std::nullopt;
        }
    }
    return node;
}

}  // namespace

Spoken name_of(GtkWidget* widget) {
    Spoken out;
    auto node = node_of(widget, out.error);
    if (!node) return out;
    auto name = string_property(*node, "Name", out.error);
    if (name) out.name = *name;
    return out;
}

Checked checked_of(GtkWidget* widget) {
    Checked out;
    auto node = node_of(widget, out.error);
    if (!node) return out;
    auto reply = call(node->bus_name, node->path, kAccessible, "GetState", nullptr, "(au)", out.error);
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(au)", &iter);
    std::vector<guint32> words;
    guint32 word = 0;
    while (g_variant_iter_next(iter, "u", &word)) words.push_back(word);
    g_variant_iter_free(iter);
    // AT-SPI's state set: one bit per state, "checked" is state 4 of the first word.
    constexpr guint32 kCheckedBit = 1u << 4;
    out.checked = !words.empty() && (words[0] & kCheckedBit) != 0;
    return out;
}

}  // namespace corvanta::testing::screen_reader
