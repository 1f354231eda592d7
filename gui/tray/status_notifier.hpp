// A StatusNotifierItem with its DBusMenu, served with GDBus on a session-bus connection of its
// own. Everything here runs on the thread that registered the item, through that thread's
// thread-default main context: the item's method calls, property reads and menu events are
// dispatched there, and refresh() must be called there too.
//
// The item knows nothing of backups: an ItemModel supplies the properties, the menu and the
// activation. refresh() reads them all again, signals the host only what changed (one New* signal
// per changed group, LayoutUpdated when the menu differs) and keeps the menu for the host's layout
// requests until the next refresh. A menu click calls the entry's action and then refreshes; a
// host about to show the menu (AboutToShow) gets it built afresh, so it never shows a stale label.
//
// Serving and announcing are two steps: the item stays served on its connection for as long as it
// lives, and announce() tells whichever StatusNotifierWatcher owns the name now about it (again
// after the desktop's panel was restarted).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glib/glib_ptr.hpp"
#include "gui/desktop/tray_pixmaps.hpp"

namespace corvanta::tray {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

struct MenuEntry {
    std::string label;
    std::string icon_name;
    bool separator = false;
    std::function<void()> action;     // called on the item's thread
    std::vector<MenuEntry> children;  // a submenu when not empty
};

struct ItemProperties {
    std::string id;
    std::string title;
    std::string category;
    std::string status;
    std::string icon_name;
    std::string icon_theme_path;
    std::vector<icons::TrayPixmap> pixmaps;
    std::string overlay_icon_name;
    std::string tooltip_title;
    std::string tooltip_description;
    friend bool operator==(const ItemProperties&, const ItemProperties&) = default;
};

class ItemModel {
public:
    virtual ~ItemModel() = default;
    [[nodiscard]] virtual ItemProperties properties() = 0;
    [[nodiscard]] virtual std::vector<MenuEntry> menu() = 0;
    // A primary click on the icon.
    virtual void activate() = 0;
};

class StatusNotifierItem;

struct Registration {
    enum class Outcome { Registered, NoHost, Failed };
    Outcome outcome = Outcome::Failed;
    std::string error;                         // Failed: why
    std::unique_ptr<StatusNotifierItem> item;  // Registered: the served item
};

// Opens a connection to `bus_address` and serves the item and its menu on it under a bus name of
// its own, without announcing it. None when that fails, with the reason in `error`. Each bus call
// waits at most `limit`.
[[nodiscard]] std::unique_ptr<StatusNotifierItem> serve_item(const std::string& bus_address,
                                                             std::shared_ptr<ItemModel> model,
                                                             std::chrono::milliseconds limit, std::string& error);

// serve_item(), then announce(). NoHost when there is no watcher or no tray host behind it
// (nothing stays served); Failed for any other problem.
[[nodiscard]] Registration register_item(const std::string& bus_address, std::shared_ptr<ItemModel> model,
                                         std::chrono::milliseconds limit);

class StatusNotifierItem {
public:
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;
    ~StatusNotifierItem();

    // Registers the item with the watcher that owns the watcher's name now: Registered, NoHost (no
    // watcher, or no tray host behind it) or Failed with the reason in `error`. Each bus call waits
    // at most `limit`.
    [[nodiscard]] Registration::Outcome announce(std::chrono::milliseconds limit, std::string& error);
    // Reads the properties and builds the menu again; signals what changed.
    void refresh();
    [[nodiscard]] const std::string& bus_name() const { return bus_name_; }
    // The menu's layout revision (grows with each changed menu).
    [[nodiscard]] std::uint32_t menu_revision() const { return revision_; }

    // The bus callbacks (thread of the item only).
    struct Node;
    GVariant* item_property(const char* name);
    GVariant* menu_property(const char* name);
    void item_method(const char* method, GDBusMethodInvocation* invocation);
    void menu_method(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);

private:
    friend std::unique_ptr<StatusNotifierItem> serve_item(const std::string&, std::shared_ptr<ItemModel>,
                                                          std::chrono::milliseconds, std::string&);
    StatusNotifierItem(glib::Ptr<GDBusConnection> connection, std::shared_ptr<ItemModel> model);
    bool serve(std::string& error);
    // Whether the menu looks different from the last build (then LayoutUpdated was signalled).
    bool rebuild_menu();
    void emit_item_signal(const char* name, GVariant* args = nullptr);
    GVariant* layout_of(int id, int depth, const std::vector<std::string>& names) const;
    GVariant* node_properties(int id, const std::vector<std::string>& names) const;
    bool click(int id);
    [[nodiscard]] bool known(std::int32_t id) const;
    // The menu's methods, one each (menu_method picks the one asked for).
    void on_get_layout(GVariant* parameters, GDBusMethodInvocation* invocation);
    void on_get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation);
    void on_get_property(GVariant* parameters, GDBusMethodInvocation* invocation);
    void on_event(GVariant* parameters, GDBusMethodInvocation* invocation);
    void on_event_group(GVariant* parameters, GDBusMethodInvocation* invocation);
    void on_about_to_show_group(GDBusMethodInvocation* invocation);

    glib::Ptr<GDBusConnection> connection_;
    std::shared_ptr<ItemModel> model_;
    std::string bus_name_;
    guint item_object_ = 0;
    guint menu_object_ = 0;
    ItemProperties shown_;
    std::vector<std::shared_ptr<Node>> nodes_;  // index = menu id; 0 is the root
    std::uint32_t revision_ = 0;
};

}  // namespace corvanta::tray
