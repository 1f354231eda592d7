#include "daemon/notification_server.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/jobs/notify.hpp"
#include "glib/glib_ptr.hpp"

namespace corvanta::daemon {

namespace {

constexpr const char* kNotificationsLog = "corvanta::daemon::notifications";
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// How long a new notification's id is waited for; a server that takes longer gets no live
// notification for that run.
constexpr int kAnswerLimitMillis = 2000;

// One hint as the bus carries it: "int:value" and "42" become ("value", <int32 42>). A hint of a
// type not known here, or whose value does not parse, is left out.
void add_hint(GVariantBuilder* builder, const notify::Hint& hint) {
    const auto colon = hint.prefix.find(':');
    if (colon == std::string::npos) return;
    const std::string type = hint.prefix.substr(0, colon);
    const std::string name = hint.prefix.substr(colon + 1);
    GVariant* value = nullptr;
    if (type == "int") {
        if (auto n = text::parse_decimal_u32(hint.value); n && *n <= 0x7fffffffU) {
            value = g_variant_new_int32(static_cast<gint32>(*n));
        }
    } else if (type == "string") {
        value = g_variant_new_string(hint.value.c_str());
    }
    if (value != nullptr) g_variant_builder_add(builder, "{sv}", name.c_str(), value);
}

class BusNotificationServer final : public notify::NotificationServer {
public:
    explicit BusNotificationServer(GDBusConnection* connection) : connection_(glib::take_ref(connection)) {}

    [[nodiscard]] bool available() const override { return present_.load(); }
    void set_present(bool present) { present_.store(present); }
    [[nodiscard]] GDBusConnection* connection() const { return connection_.get(); }

    std::optional<std::uint32_t> notify(std::string_view summary, std::string_view body,
                                        std::optional<std::uint32_t> replace_id, std::uint32_t display_millis,
                                        const std::vector<notify::Hint>& hints, bool want_id) override {
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        GVariantBuilder hint_builder;
        g_variant_builder_init(&hint_builder, G_VARIANT_TYPE("a{sv}"));
        for (const auto& hint : hints) add_hint(&hint_builder, hint);
        const std::string summary_text(summary);
        const std::string body_text(body);
        const std::string app(notify::kAppName);
        const std::string icon(notify::kIconName);
        GVariant* args = g_variant_new("(susssasa{sv}i)", app.c_str(), replace_id.value_or(0), icon.c_str(),
                                       summary_text.c_str(), body_text.c_str(), &actions, &hint_builder,
                                       static_cast<gint32>(std::min<std::uint32_t>(display_millis, 0x7fffffffU)));
        if (!want_id) {
            // Without a callback the request goes out marked as wanting no reply: nothing waits.
            g_dbus_connection_call(connection_.get(), kName, kPath, kName, "Notify", args, nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
            return replace_id;
        }
        glib::Ptr<GError> error;
        glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(connection_.get(), kName, kPath, kName, "Notify", args,
                                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                              kAnswerLimitMillis, nullptr, glib::out(error)));
        if (!reply) {
            log::warn(kNotificationsLog, "the notification server did not take a notification",
                      {{"err", error ? error->message : "no answer"}});
            return std::nullopt;
        }
        guint32 id = 0;
        g_variant_get(reply.get(), "(u)", &id);
        return id;
    }

    void close(std::uint32_t id) override {
        g_dbus_connection_call(connection_.get(), kName, kPath, kName, "CloseNotification", g_variant_new("(u)", id),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

private:
    glib::Ptr<GDBusConnection> connection_;
    std::atomic<bool> present_{false};
};

// Whether the name has an owner now, asked once within the time limit; the watch keeps it up to
// date afterwards.
bool has_owner_now(GDBusConnection* connection) {
    glib::Ptr<GVariant> reply(
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, kAnswerLimitMillis, nullptr, nullptr));
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply.get(), "(b)", &owned);
    return owned != FALSE;
}

void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer user_data) {
    static_cast<BusNotificationServer*>(user_data)->set_present(true);
}

void on_vanished(GDBusConnection*, const gchar*, gpointer user_data) {
    static_cast<BusNotificationServer*>(user_data)->set_present(false);
}

}  // namespace

void use_bus_notification_server(GDBusConnection* connection) {
    // Lives as long as the process: the watch and the notify module hold it.
    static std::shared_ptr<BusNotificationServer> server;
    if (server) return;
    server = std::make_shared<BusNotificationServer>(connection);
    server->set_present(has_owner_now(connection));
    (void)g_bus_watch_name_on_connection(connection, kName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished,
                                         server.get(), nullptr);
    notify::set_notification_server(server);
}

}  // namespace corvanta::daemon
