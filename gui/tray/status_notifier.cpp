/*
 * Exports a tray item and its menu as two D-Bus objects on one connection and answers the host's
 * calls on them. serve_item() exports both objects first and only then requests a bus name;
 * announce() may then tell the watcher that name, and register_item() does both in one go. Item
 * properties are read from the model at each request, while the menu is answered from nodes_, a
 * flat copy that rebuild_menu() replaces. refresh() compares the model with shown_, the state last
 * signalled, and a menu click ends in a refresh too. The destructor withdraws both objects and
 * closes the connection.
 */
#include "gui/tray/status_notifier.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "gui/link/dbus_client.hpp"
#include "gui/tray/host.hpp"

namespace corvanta::tray {
namespace {

// The order of the two interfaces matters: serve() takes the item as interfaces[0] and the menu as
// interfaces[1]. GDBus checks incoming calls against this description before the callbacks run, so
// the handlers can unpack arguments with fixed types, and the last branches of item_property(),
// menu_property() and menu_method() can stand for the names left over. A name added here needs its
// own branch there.
constexpr const char* kIntrospection =
    "<node>"
    "<interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' "
    "direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' "
    "direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/><signal name='NewMenu'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "<signal name='NewIconThemePath'><arg name='icon_theme_path' type='s'/></signal>"
    "</interface>"
    "<interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' name='parentId' direction='in'/>"
    "<arg type='i' name='recursionDepth' direction='in'/><arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='u' name='revision' direction='out'/><arg type='(ia{sv}av)' name='layout' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='as' name='propertyNames' direction='in'/>"
    "<arg type='a(ia{sv})' name='properties' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' name='id' direction='in'/><arg type='s' name='name' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<method name='Event'><arg type='i' name='id' direction='in'/><arg type='s' name='eventId' direction='in'/>"
    "<arg type='v' name='data' direction='in'/><arg type='u' name='timestamp' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' name='events' direction='in'/>"
    "<arg type='ai' name='idErrors' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' name='id' direction='in'/>"
    "<arg type='b' name='needUpdate' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' name='ids' direction='in'/>"
    "<arg type='ai' name='updatesNeeded' direction='out'/><arg type='ai' name='idErrors' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})' name='updatedProps'/>"
    "<arg type='a(ias)' name='removedProps'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u' name='revision'/><arg type='i' name='parent'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i' name='id'/><arg type='u' name='timestamp'/></signal>"
    "</interface>"
    "</node>";

// Parsed once, on the first call, and kept for the life of the process, so every item shares one
// description.
GDBusNodeInfo* introspection() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// Returns a floating reference, which the caller hands to a reply or a format string that takes it
// over. The explicit builder type lets an empty list still produce a valid empty array. The pixel
// bytes are copied, so the result doesn't depend on `pixmaps` afterwards.
GVariant* pixmaps_variant(const std::vector<icons::TrayPixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& p : pixmaps) {
        g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.data.data(), p.data.size(), 1));
    }
    return g_variant_builder_end(&builder);
}

// "&s" only borrows each string from `array`; emplace_back makes the copy that may outlive it.
std::vector<std::string> strings_of(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const char* s = nullptr;
    while (g_variant_iter_next(&iter, "&s", &s)) out.emplace_back(s);
    return out;
}

// An empty list asks for every property, as the menu protocol has it. With {"label"}, "label"
// passes and "icon-name" doesn't.
bool wanted(const std::vector<std::string>& names, const char* name) {
    if (names.empty()) return true;
    for (const auto& n : names) {
        if (n == name) return true;
    }
    return false;
}

// Keeps bus names apart when one process serves several items; atomic because items may be served
// from different threads. fetch_add returns the old value, so the first item of process 4242 is
// named org.kde.StatusNotifierItem-4242-1. A number is used up even when the name request then
// fails.
std::atomic<unsigned> g_instances{0};

}  // namespace

// One menu entry in flattened form. Children are ids, that is indexes into the same vector, not
// pointers, so two builds can be compared node by node.
struct StatusNotifierItem::Node {
    std::string label;
    std::string icon_name;
    bool separator = false;
    std::function<void()> action;
    std::vector<int> children;
    // The action is left out because std::function objects can't be compared. A menu in which only
    // actions changed therefore counts as the same to the host.
    bool same_look(const Node& other) const {
        return label == other.label && icon_name == other.icon_name && separator == other.separator &&
               children == other.children;
    }
};

// Only stores its arguments; nothing is on the bus until serve() has run.
StatusNotifierItem::StatusNotifierItem(glib::Ptr<GDBusConnection> connection, std::shared_ptr<ItemModel> model)
    : connection_(std::move(connection)), model_(std::move(model)) {}

// The exported objects carry a raw pointer to this item, so they go before it does. An id of 0
// means that object was never exported, which happens when serve() stopped halfway. Closing the
// connection also makes the bus drop the item's name.
StatusNotifierItem::~StatusNotifierItem() {
    if (item_object_ != 0) g_dbus_connection_unregister_object(connection_.get(), item_object_);
    if (menu_object_ != 0) g_dbus_connection_unregister_object(connection_.get(), menu_object_);
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

// Needs to run once, before the item gets its bus name. On failure it undoes nothing itself: the
// caller drops the item and the destructor withdraws whatever was exported.
bool StatusNotifierItem::serve(std::string& error) {
    // The callbacks are C function pointers, so the lambdas capture nothing and get the item
    // through the user data, the `this` given at registration. The item must therefore stay at one
    // address. The null third entry is the property setter; all declared properties are read-only.
    static const GDBusInterfaceVTable item_vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
           GDBusMethodInvocation* invocation,
           gpointer self) { static_cast<StatusNotifierItem*>(self)->item_method(method, invocation); },
        [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
           gpointer self) -> GVariant* { return static_cast<StatusNotifierItem*>(self)->item_property(property); },
        nullptr,
        {}};
    static const GDBusInterfaceVTable menu_vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
           GDBusMethodInvocation* invocation,
           gpointer self) { static_cast<StatusNotifierItem*>(self)->menu_method(method, parameters, invocation); },
        [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
           gpointer self) -> GVariant* { return static_cast<StatusNotifierItem*>(self)->menu_property(property); },
        nullptr,
        {}};
    glib::Ptr<GError> failure;
    item_object_ = g_dbus_connection_register_object(connection_.get(), kItemPath, introspection()->interfaces[0],
                                                     &item_vtable, this, nullptr, glib::out(failure));
    // The menu is tried only after the item succeeded, so `failure` is filled at most once.
    if (item_object_ != 0) {
        menu_object_ = g_dbus_connection_register_object(connection_.get(), kMenuPath, introspection()->interfaces[1],
                                                         &menu_vtable, this, nullptr, glib::out(failure));
    }
    if (item_object_ == 0 || menu_object_ == 0) {
        error = failure ? failure->message : "cannot export the tray item";
        return false;
    }
    // The baseline for the first refresh(); without it, that refresh would compare with empty
    // defaults and signal nearly everything as new.
    shown_ = model_->properties();
    // Nodes must exist before the host can ask for them: with nodes_ empty, even the root id 0
    // would be unknown. The first build always differs from the empty vector, so it raises the
    // revision to 1.
    rebuild_menu();
    return true;
}

std::unique_ptr<StatusNotifierItem> serve_item(const std::string& bus_address, std::shared_ptr<ItemModel> model,
                                               std::chrono::milliseconds limit, std::string& error) {
    // A connection of the item's own (the link's connection rules: a closed bus ends nothing).
    auto proxy = dbus_client::connect_to(bus_address);
    if (!proxy) {
        error = proxy.error().display();
        return nullptr;
    }
    // The item takes its own reference, since `proxy` gives up its hold on the connection when
    // this function returns.
    glib::Ptr<GDBusConnection> connection = glib::take_ref(proxy->connection());
    // The raw pointer is taken before the move on the next line empties `connection`. It stays
    // valid as long as `item` lives.
    GDBusConnection* bus = connection.get();
    std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(connection), std::move(model)));
    if (!item->serve(error)) return nullptr;

    // The host looks the item up by this name on the watcher's word.
    item->bus_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(g_instances.fetch_add(1) + 1);
    glib::Ptr<GError> failure;
    // Requested only now, with both objects exported, so whoever finds the name also finds the
    // item and menu behind it.
    glib::Ptr<GVariant> owned(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", item->bus_name_.c_str(), 4U /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, glib::out(failure)));
    // Stays 0 when the call failed. The bus answers 1 for the primary owner, and because queueing
    // is off, a name held by someone else gives 3. One test thus covers both failures, and
    // `failure` tells them apart for the message.
    guint32 owner = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &owner);
    if (owner != 1) {
        error = failure ? failure->message : "the item's bus name is taken";
        return nullptr;
    }
    return item;
}

// Blocks for up to two bus calls, so up to twice `limit`. It changes nothing in the item, so it
// can be repeated when a new watcher appears.
Registration::Outcome StatusNotifierItem::announce(std::chrono::milliseconds limit, std::string& error) {
    using Outcome = Registration::Outcome;
    const int limit_ms = static_cast<int>(limit.count());
    GDBusConnection* bus = connection_.get();
    glib::Ptr<GError> failure;
    // No watcher, or one without a host: nothing would show the icon yet.
    glib::Ptr<GVariant> host(
        g_dbus_connection_call_sync(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", kWatcherName, kHostRegisteredProperty), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms, nullptr, glib::out(failure)));
    bool host_registered = false;
    if (host) {
        // The reply is a tuple holding a variant holding the value, so it is unwrapped twice. The
        // type is checked before the boolean is read, because the "(v)" reply type says nothing
        // about what the variant contains.
        glib::Ptr<GVariant> inner(g_variant_get_child_value(host.get(), 0));
        glib::Ptr<GVariant> value(g_variant_get_variant(inner.get()));
        host_registered =
            g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
    }
    // A failed call, a timeout and a value of another type all end here as well, and `error` is
    // left untouched. The calls don't auto-start a watcher, so asking has no side effect on the
    // desktop.
    if (!host_registered) return Outcome::NoHost;

    failure.reset();
    glib::Ptr<GVariant> registered(
        g_dbus_connection_call_sync(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                                    g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    limit_ms, nullptr, glib::out(failure)));
    // A successful call returns a non-null tuple even when it is empty, so null means an error and
    // not an empty answer.
    if (!registered) {
        error = failure ? failure->message : "the watcher refused the item";
        return Outcome::Failed;
    }
    return Outcome::Registered;
}

Registration register_item(const std::string& bus_address, std::shared_ptr<ItemModel> model,
                           std::chrono::milliseconds limit) {
    // The outcome starts as Failed, which makes the early return below correct without setting it.
    Registration result;
    auto item = serve_item(bus_address, std::move(model), limit, result.error);
    if (!item) return result;
    result.outcome = item->announce(limit, result.error);
    // Only a registered item is handed out. In the other cases `item` is destroyed on return,
    // which takes its objects and connection off the bus.
    if (result.outcome == Registration::Outcome::Registered) result.item = std::move(item);
    return result;
}

// A null destination broadcasts the signal to every listener. `args` may be null for signals
// without arguments; a floating value is taken over by the call.
void StatusNotifierItem::emit_item_signal(const char* name, GVariant* args) {
    g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemPath, kItemInterface, name, args, nullptr);
}

// The signals mostly say that something changed, and the host then reads the properties, which
// item_property() takes fresh from the model. The id and category have no change signal in the
// interface, so a change in them isn't announced.
void StatusNotifierItem::refresh() {
    ItemProperties now = model_->properties();
    if (now.title != shown_.title) emit_item_signal("NewTitle");
    if (now.icon_name != shown_.icon_name || now.pixmaps != shown_.pixmaps) emit_item_signal("NewIcon");
    if (now.overlay_icon_name != shown_.overlay_icon_name) emit_item_signal("NewOverlayIcon");
    // The icon name counts here too because the ToolTip property carries it as its first field. A
    // new icon name thus sends both NewIcon and NewToolTip, while new pixmaps alone send only
    // NewIcon.
    if (now.icon_name != shown_.icon_name || now.tooltip_title != shown_.tooltip_title ||
        now.tooltip_description != shown_.tooltip_description) {
        emit_item_signal("NewToolTip");
    }
    if (now.status != shown_.status) emit_item_signal("NewStatus", g_variant_new("(s)", now.status.c_str()));
    if (now.icon_theme_path != shown_.icon_theme_path) {
        emit_item_signal("NewIconThemePath", g_variant_new("(s)", now.icon_theme_path.c_str()));
    }
    // Replaced only after all comparisons, which need the old values.
    shown_ = std::move(now);
    rebuild_menu();
}

// Flattens the model's menu so that a node's id is its index. For Open, Pause with submenu entries
// A and B, and Quit, the ids are Open 1, Pause 2, A 3, B 4 and Quit 5; the root's children are {1,
// 2, 5} and Pause's are {3, 4}.
bool StatusNotifierItem::rebuild_menu() {
    std::vector<std::shared_ptr<Node>> nodes;
    // The invisible root takes index 0, the id by which the host asks for the whole menu. It
    // exists even when the model's menu is empty.
    nodes.push_back(std::make_shared<Node>());
    // Ids in depth-first order, so an unchanged menu keeps its ids.
    std::function<void(int, std::vector<MenuEntry>&)> add = [&](int parent, std::vector<MenuEntry>& entries) {
        for (auto& entry : entries) {
            // Taken before the push, so it equals the index the node is about to get.
            const int id = static_cast<int>(nodes.size());
            nodes[static_cast<std::size_t>(parent)]->children.push_back(id);
            auto node = std::make_shared<Node>();
            node->label = std::move(entry.label);
            node->icon_name = std::move(entry.icon_name);
            node->separator = entry.separator;
            node->action = std::move(entry.action);
            // The node has to be in the vector before the recursion, which looks it up by id to
            // append its children.
            nodes.push_back(node);
            add(id, entry.children);
        }
    };
    auto entries = model_->menu();
    add(0, entries);
    // Comparing the sizes first keeps the loop inside nodes_, and `same` ends it at the first
    // difference.
    bool same = nodes.size() == nodes_.size();
    for (std::size_t i = 0; same && i < nodes.size(); ++i) same = nodes[i]->same_look(*nodes_[i]);
    // Replaced even when the menu looks the same, because the new entries may carry new actions
    // and a click must run the current ones.
    nodes_ = std::move(nodes);
    if (same) return false;
    // Raised before the signal, so LayoutUpdated and a later GetLayout report the same number. The
    // 0 in the signal names the root as the changed parent, so the whole tree is to be read again.
    ++revision_;
    g_dbus_connection_emit_signal(connection_.get(), nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", revision_, 0), nullptr);
    return true;
}

// Each read asks the model, not shown_, so a host may see a new value before refresh() has
// signalled it. The result is a floating reference that GDBus takes over, and its type must match
// the one declared in the introspection data.
GVariant* StatusNotifierItem::item_property(const char* name) {
    const std::string p = name;
    const ItemProperties now = model_->properties();
    if (p == "Category") return g_variant_new_string(now.category.c_str());
    if (p == "Id") return g_variant_new_string(now.id.c_str());
    if (p == "Title") return g_variant_new_string(now.title.c_str());
    if (p == "Status") return g_variant_new_string(now.status.c_str());
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(now.icon_name.c_str());
    if (p == "IconPixmap") return pixmaps_variant(now.pixmaps);
    if (p == "OverlayIconName") return g_variant_new_string(now.overlay_icon_name.c_str());
    if (p == "ToolTip") {
        return g_variant_new("(s@a(iiay)ss)", now.icon_name.c_str(), pixmaps_variant({}), now.tooltip_title.c_str(),
                             now.tooltip_description.c_str());
    }
    if (p == "IconThemePath") return g_variant_new_string(now.icon_theme_path.c_str());
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // False tells the host that a primary click has its own meaning, so it can call Activate
    // instead of opening the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // These are declared as pixmap arrays, so they need a typed empty array and can't share the
    // empty string below.
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps_variant({});
    return g_variant_new_string("");  // AttentionIconName, AttentionMovieName
}

GVariant* StatusNotifierItem::menu_property(const char* name) {
    const std::string p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    // Declared as a string array, so the empty answer is an empty array. The length of 0 keeps the
    // null pointer from being read.
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

void StatusNotifierItem::item_method(const char* method, GDBusMethodInvocation* invocation) {
    // The model runs before the reply is sent, so the host's call stays open until activate()
    // returns. None of the four methods has a result, so one empty reply serves them all.
    if (std::string(method) == "Activate") model_->activate();
    // ContextMenu, SecondaryActivate and Scroll do nothing: the host shows the menu itself.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// `id` must already have passed known(), as the index isn't checked here. Properties that don't
// apply are left out, not sent empty, and on_get_property() relies on that to report them as
// unknown.
GVariant* StatusNotifierItem::node_properties(int id, const std::vector<std::string>& names) const {
    const Node& node = *nodes_[static_cast<std::size_t>(id)];
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* key, GVariant* value) {
        if (wanted(names, key)) {
            g_variant_builder_add(&props, "{sv}", key, value);
        } else {
            // An unwanted value is still floating and nobody will take it over; sinking it and
            // then dropping the reference frees it.
            g_variant_unref(g_variant_ref_sink(value));
        }
    };
    if (id != 0) {
        if (node.separator) {
            add("type", g_variant_new_string("separator"));
        } else {
            add("label", g_variant_new_string(node.label.c_str()));
            if (!node.icon_name.empty()) add("icon-name", g_variant_new_string(node.icon_name.c_str()));
        }
        add("enabled", g_variant_new_boolean(TRUE));
        add("visible", g_variant_new_boolean(TRUE));
    }
    // Outside the block above so that the root gets it too.
    if (!node.children.empty()) add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
}

// `depth` counts the levels below `id` to include: 0 gives the node alone, 1 adds its direct
// children, and a negative value is passed down unchanged and so never stops the descent. A
// submenu cut off by the depth still says "children-display", so the host knows there is more to
// ask for. `id` must be known.
GVariant* StatusNotifierItem::layout_of(int id, int depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
        for (int child : nodes_[static_cast<std::size_t>(id)]->children) {
            g_variant_builder_add(&children, "v", layout_of(child, depth < 0 ? depth : depth - 1, names));
        }
    }
    // The "av" in the format takes the builder by address and ends it, so it needs no separate end
    // call.
    return g_variant_new("(i@a{sv}av)", id, node_properties(id, names), &children);
}

bool StatusNotifierItem::click(int id) {
    if (id < 0 || static_cast<std::size_t>(id) >= nodes_.size()) return false;
    // A copy of the shared pointer, not a reference into nodes_: the action may trigger a refresh
    // that replaces the vector, and the node must outlive its own running action.
    auto node = nodes_[static_cast<std::size_t>(id)];
    if (node->action) node->action();
    // Runs even for an entry without an action. The menu and properties then follow whatever the
    // click changed.
    refresh();
    return true;
}

// Ids come from the host, which may still hold an older layout. Each one has to pass here before
// node_properties() or layout_of() uses it as an index.
bool StatusNotifierItem::known(std::int32_t id) const {
    return id >= 0 && static_cast<std::size_t>(id) < nodes_.size();
}

void StatusNotifierItem::on_get_layout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 parent = 0;
    gint32 depth = -1;
    glib::Ptr<GVariant> names_variant(g_variant_get_child_value(parameters, 2));
    g_variant_get_child(parameters, 0, "i", &parent);
    g_variant_get_child(parameters, 1, "i", &depth);
    if (!known(parent)) {
        // Answering uses up the invocation, so every path through a handler must answer exactly
        // once; hence the return right after.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "unknown menu item");
        return;
    }
    // The layout is floating and is taken over by the "@" in the reply. The revision sent with it
    // lets the host match the layout to a LayoutUpdated signal.
    GVariant* layout = layout_of(parent, depth, strings_of(names_variant.get()));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout));
}

// Unknown ids are skipped without an error, unlike in GetLayout, so the reply may hold fewer
// entries than were asked for.
void StatusNotifierItem::on_get_group_properties(GVariant* parameters, GDBusMethodInvocation* invocation) {
    glib::Ptr<GVariant> ids(g_variant_get_child_value(parameters, 0));
    glib::Ptr<GVariant> names_variant(g_variant_get_child_value(parameters, 1));
    const auto names = strings_of(names_variant.get());
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize count = 0;
    const auto* wanted_ids = static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &count, sizeof(gint32)));
    std::vector<gint32> list(wanted_ids, wanted_ids + count);
    // An empty id list asks for all nodes, the root included.
    if (list.empty()) {
        for (std::size_t i = 0; i < nodes_.size(); ++i) list.push_back(static_cast<gint32>(i));
    }
    for (gint32 id : list) {
        if (known(id)) g_variant_builder_add(&out, "(i@a{sv})", id, node_properties(id, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
}

void StatusNotifierItem::on_get_property(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    // node_properties() filters by the one name, leaving at most one entry. The result is
    // floating, so it is sunk before the smart pointer owns it.
    glib::Ptr<GVariant> props(known(id) ? g_variant_ref_sink(node_properties(id, {name})) : nullptr);
    glib::Ptr<GVariant> value(props ? g_variant_lookup_value(props.get(), name, nullptr) : nullptr);
    // Covers an unknown id, an unknown name and a property the node doesn't have, such as "label"
    // on a separator or "enabled" on the root.
    if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "unknown menu item or property");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
}

void StatusNotifierItem::on_event(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get_child(parameters, 0, "i", &id);
    g_variant_get_child(parameters, 1, "&s", &event);
    // Decided before the reply, because `event` is borrowed from the call's parameters and
    // answering gives up the invocation.
    const bool clicked = std::string(event) == "clicked";
    if (!known(id)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                   "unknown menu item");
        return;
    }
    // Answered before the action runs, so a slow action doesn't keep the host waiting. Events
    // other than "clicked" are only acknowledged.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked) click(id);
}

void StatusNotifierItem::on_event_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    glib::Ptr<GVariant> events(g_variant_get_child_value(parameters, 0));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Clicks are collected and run after the reply. With five nodes, the events (2, "clicked"),
    // (99, "clicked") and (3, "hovered") give idErrors [99] and a single click on 2.
    std::vector<gint32> clicks;
    GVariantIter iter;
    g_variant_iter_init(&iter, events.get());
    gint32 id = 0;
    const char* event = nullptr;
    // The null pointers skip the event's data and timestamp. `event` is borrowed from `events`, so
    // it is compared within the loop.
    while (g_variant_iter_next(&iter, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!known(id)) {
            g_variant_builder_add(&errors, "i", id);
        } else if (std::string(event) == "clicked") {
            clicks.push_back(id);
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // Each click refreshes the menu before the next one runs, so click() checks the range again:
    // the menu may have become shorter meanwhile.
    for (gint32 clicked : clicks) click(clicked);
}

// The ids asked about don't matter, since the whole menu is rebuilt at once. A change is reported
// as the root needing an update.
void StatusNotifierItem::on_about_to_show_group(GDBusMethodInvocation* invocation) {
    const bool changed = rebuild_menu();
    const gint32 root = 0;
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(@ai@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &root, changed ? 1 : 0, sizeof root),
                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
}

// Leaves the answer to the handler it picks, except for AboutToShow, which is answered here.
void StatusNotifierItem::menu_method(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string m = method;
    if (m == "GetLayout") {
        on_get_layout(parameters, invocation);
    } else if (m == "GetGroupProperties") {
        on_get_group_properties(parameters, invocation);
    } else if (m == "GetProperty") {
        on_get_property(parameters, invocation);
    } else if (m == "Event") {
        on_event(parameters, invocation);
    } else if (m == "EventGroup") {
        on_event_group(parameters, invocation);
    } else if (m == "AboutToShow") {
        // The menu is about to open: built afresh, so a label follows a change made since the last
        // build (the pause entry after the service stored the pause).
        const bool changed = rebuild_menu();
        // Sent after the rebuild, so a GetLayout that follows gets the new nodes. When the menu
        // changed, LayoutUpdated has already been emitted by then.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
    } else {  // AboutToShowGroup
        on_about_to_show_group(invocation);
    }
}

}  // namespace corvanta::tray
