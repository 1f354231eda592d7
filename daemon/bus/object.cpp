#include "daemon/bus/object.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "daemon/bus/errors.hpp"
#include "daemon/bus/introspection.hpp"
#include "daemon/bus/method_table.hpp"
#include "daemon/bus/names.hpp"
#include "glib/bus_text.hpp"

namespace corvanta::daemon {

namespace {

// The log target of the bus layer, as log filters (CORVANTA_LOG) name it.
constexpr const char* kObjectLog = "corvanta::daemon::dbus_iface";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";

using WeakObject = std::weak_ptr<ServiceObject>;

// What an asynchronous question about a caller's user carries to its answer.
struct UidQuestion {
    WeakObject object;
    std::string sender;
    // The answer: the caller's user, or why the bus gave none.
    std::optional<std::uint32_t> uid;
    std::string failure;
};

// The bus's error for a name that has left: the caller went before its user could be checked.
constexpr std::string_view kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
constexpr const char* kBusDriver = "org.freedesktop.DBus";

// The answers of the standard interfaces on the object itself (Peer is left to the connection).
CallResult dispatch_standard(const std::string& iface, const std::string& member, GVariant* body) {
    if (iface == kIntrospectable || (iface.empty() && member == "Introspect")) {
        if (member == "Introspect") return CallValue(object_introspection());
        return unknown_method(member);
    }
    // Properties: the object has none.
    if (member == "GetAll") return CallValue(EmptyDictionary{});
    if (member == "Get" || member == "Set") {
        std::string property;
        if (body != nullptr && g_variant_n_children(body) >= 2) {
            glib::Ptr<GVariant> v(g_variant_get_child_value(body, 1));
            if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) property = g_variant_get_string(v.get(), nullptr);
        }
        return unknown_property(property);
    }
    return unknown_method(member);
}

}  // namespace

std::shared_ptr<ServiceObject> ServiceObject::create(DaemonService service, GDBusConnection* connection) {
    return create(std::move(service), connection, Options{});
}

std::shared_ptr<ServiceObject> ServiceObject::create(DaemonService service, GDBusConnection* connection,
                                                     Options options) {
    return std::shared_ptr<ServiceObject>(new ServiceObject(std::move(service), connection, options));
}

ServiceObject::ServiceObject(DaemonService service, GDBusConnection* connection, Options options)
    : service_(std::move(service)),
      connection_(glib::take_ref(connection)),
      options_(options),
      methods_(&method_table()),
      call_threads_(options_.start_thread, options_.idle_thread_limit) {}

ServiceObject::~ServiceObject() {
    if (filter_id_ != 0) g_dbus_connection_remove_filter(connection_.get(), filter_id_);
    if (names_subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), names_subscription_);
}

void ServiceObject::attach() {
    // Before the filter exists, so every call sees it set.
    if (uid_lookup_) {
        bus_uid_ = uid_lookup_(kBusDriver);
    } else {
        glib::Ptr<GVariant> reply(g_dbus_connection_call_sync(
            connection_.get(), kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetConnectionUnixUser",
            g_variant_new("(s)", kBusDriver), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
        if (reply) {
            guint32 value = 0;
            g_variant_get(reply.get(), "(u)", &value);
            bus_uid_ = value;
        }
    }
    filter_id_ = g_dbus_connection_add_filter(connection_.get(), &ServiceObject::filter, new WeakObject(weak_from_this()),
                                              [](gpointer data) { delete static_cast<WeakObject*>(data); });
    // Every departure of a unique name; the callback keeps only those of callers it knows.
    names_subscription_ = g_dbus_connection_signal_subscribe(
        connection_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &ServiceObject::on_name_owner_changed, new WeakObject(weak_from_this()),
        [](gpointer data) { delete static_cast<WeakObject*>(data); });
}

void ServiceObject::on_name_owner_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                                          GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const char* name = nullptr;
    const char* new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
    if (name[0] != ':' || new_owner[0] != '\0') return;
    try {
        if (auto self = static_cast<WeakObject*>(data)->lock()) self->forget_uid(name);
    } catch (...) {
        // Only an allocation can fail here; the entry then waits for the cache's limit.
    }
}

GDBusMessage* ServiceObject::filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* path = g_dbus_message_get_path(message);
    if (path == nullptr) return message;
    const std::string_view p(path);
    const char* iface = g_dbus_message_get_interface(message);
    if (p != kObjectPath) {
        // Paths above the object answer introspection so tools can walk down to it; the
        // interface name of a call is optional, so Introspect without one is the same call.
        const char* member = g_dbus_message_get_member(message);
        if (!is_ancestor_of_object(p) || (iface != nullptr && std::string_view(iface) != kIntrospectable) ||
            member == nullptr || std::string_view(member) != "Introspect") {
            return message;
        }
    } else if (iface != nullptr && std::string_view(iface) == kPeer) {
        return message;  // the connection answers Ping and GetMachineId itself
    }
    std::shared_ptr<ServiceObject> self = static_cast<WeakObject*>(data)->lock();
    if (!self) return message;  // the object is ending: nothing serves its path any more
    self->admit(glib::Ptr<GDBusMessage>(message));
    return nullptr;
}

void ServiceObject::admit(glib::Ptr<GDBusMessage> call) noexcept {
    // The connection's thread, inside GLib's C frames: nothing may escape, nothing may block.
    try {
        {
            std::lock_guard lock(calls_mutex_);
            if (!accepting_) {
                refuse(call.get(), shutting_down(leaving_));
                return;
            }
        }
        const char* sender_c = g_dbus_message_get_sender(call.get());
        if (sender_c == nullptr) {
            serve_as(std::move(call), std::nullopt, "the call names no sender");
            return;
        }
        const std::string sender(sender_c);
        std::optional<std::uint32_t> known;
        {
            std::lock_guard lock(uid_mutex_);
            if (auto it = uid_cache_.find(sender); it != uid_cache_.end()) {
                known = it->second;
            } else if (auto waiting = pending_checks_.find(sender); waiting != pending_checks_.end()) {
                waiting->second.push_back(std::move(call));
                return;
            } else if (!uid_lookup_) {
                pending_checks_[sender].push_back(std::move(call));
            }
        }
        if (known) {
            serve_as(std::move(call), known, {});
        } else if (uid_lookup_) {
            serve_as(std::move(call), known_uid(sender), std::string(kNameHasNoOwner));
        } else {
            // Answered on this thread (its thread-default context), so no other loop must run.
            g_dbus_connection_call(
                connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixUser", g_variant_new("(s)", sender_c), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                -1, nullptr, &ServiceObject::on_uid_reply, new UidQuestion{weak_from_this(), sender, std::nullopt, {}});
        }
    } catch (const std::exception& e) {
        try {
            log::error(kObjectLog, "could not take a call", {{"err", e.what()}});
        } catch (...) {}
    } catch (...) {}
}

void ServiceObject::on_uid_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<UidQuestion> question(static_cast<UidQuestion*>(data));
    glib::Ptr<GError> error;
    glib::Ptr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, glib::out(error)));
    try {
        if (reply) {
            guint32 value = 0;
            g_variant_get(reply.get(), "(u)", &value);
            question->uid = value;
        } else if (error) {
            glib::Ptr<char> remote(g_dbus_error_get_remote_error(error.get()));
            question->failure = remote ? remote.get() : error->message;
        }
        // GDBus may run this while it holds the connection's lock, which sending a reply takes
        // again: the waiting calls go on in the next turn of this thread's loop.
        glib::Ptr<GSource> later(g_idle_source_new());
        g_source_set_callback(
            later.get(),
            [](gpointer p) -> gboolean {
                const auto* q = static_cast<UidQuestion*>(p);
                try {
                    if (auto self = q->object.lock()) self->checked(q->sender, q->uid, q->failure);
                } catch (...) {
                    // Only an allocation can fail here; the waiting calls then go unanswered.
                }
                return G_SOURCE_REMOVE;
            },
            question.release(), [](gpointer p) { delete static_cast<UidQuestion*>(p); });
        g_source_attach(later.get(), g_main_context_get_thread_default());
    } catch (...) {
        // As above.
    }
}

void ServiceObject::checked(const std::string& sender, std::optional<std::uint32_t> uid, const std::string& failure) {
    std::vector<glib::Ptr<GDBusMessage>> waiting;
    {
        std::lock_guard lock(uid_mutex_);
        if (uid) {
            if (uid_cache_.size() >= options_.uid_cache_limit) uid_cache_.clear();
            uid_cache_[sender] = *uid;
        }
        const auto it = pending_checks_.find(sender);
        if (it == pending_checks_.end()) return;
        waiting = std::move(it->second);
        pending_checks_.erase(it);
    }
    for (auto& call : waiting) serve_as(std::move(call), uid, failure);
}

void ServiceObject::serve_as(glib::Ptr<GDBusMessage> call, std::optional<std::uint32_t> uid,
                             const std::string& failure) {
    const auto own = static_cast<std::uint32_t>(::getuid());
    if (uid && *uid == own) {
        start_call(std::move(call));
        return;
    }
    const char* sender_c = g_dbus_message_get_sender(call.get());
    const char* member_c = g_dbus_message_get_member(call.get());
    const std::string sender = sender_c ? sender_c : "";
    const std::string member = member_c ? member_c : "";
    if (!uid && failure == kNameHasNoOwner && bus_uid_ == own) {
        // Typical of a call that asked for no reply from a client that disconnected at once: the
        // bus of this user let it in, so it is of this user, and dropping it would undo the
        // caller's intent without a word.
        log::warn(kObjectLog, "serving a call whose caller left before its check; this user's bus admitted it",
                  {{"sender", sender}, {"member", member}});
        start_call(std::move(call));
        return;
    }
    if (uid) {
        log::warn(kObjectLog, "refused a call from another user", {{"sender", sender}, {"member", member}});
    } else if (failure == kNameHasNoOwner) {
        // The bus runs as another user (or would not say which): the caller cannot be known.
        log::warn(kObjectLog, "refused a call from a caller that left before it could be checked",
                  {{"sender", sender}, {"member", member}});
    } else {
        log::warn(kObjectLog, "refused a call whose caller could not be checked",
                  {{"sender", sender}, {"member", member}, {"err", failure}});
    }
    if ((g_dbus_message_get_flags(call.get()) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
        send(call.get(), access_denied());
    }
}

void ServiceObject::start_call(glib::Ptr<GDBusMessage> call) noexcept {
    // This runs on the connection's worker thread, inside GLib's C frames: nothing may escape.
    try {
        {
            std::lock_guard lock(calls_mutex_);
            if (!accepting_) {
                refuse(call.get(), shutting_down(leaving_));
                return;
            }
        }
        if (auto reason = enter_call()) {
            refuse(call.get(), limits_exceeded(*reason));
            return;
        }
        // Every call gets a thread of its own so that a slow call never holds up the others (nor
        // this thread). The work owns the object and the message until the call is answered. It
        // gets its own reference: a thread that cannot start destroys what it was given, and the
        // call must still be answered then.
        try {
            // Shared rather than unique: the work travels in a std::function, which copies.
            std::shared_ptr<GDBusMessage> message = glib::share(call.get());
            call_threads_.run([self = shared_from_this(), message = std::move(message)] {
                struct Leave {
                    ServiceObject& object;
                    ~Leave() { object.leave_call(); }
                } leave{*self};
                try {
                    self->run_call(message.get());
                } catch (const std::exception& e) {
                    try {
                        log::error(kObjectLog, "method call failed", {{"err", e.what()}});
                    } catch (...) {
                    }
                } catch (...) {
                    try {
                        log::error(kObjectLog, "method call failed");
                    } catch (...) {
                    }
                }
            });
        } catch (const std::exception& e) {
            leave_call();
            refuse(call.get(), limits_exceeded(fmt::format("cannot start a thread for the call: {}", e.what())));
        }
    } catch (const std::exception& e) {
        try {
            log::error(kObjectLog, "could not take a call", {{"err", e.what()}});
        } catch (...) {
        }
    } catch (...) {
    }
}

void ServiceObject::refuse(GDBusMessage* call, const DbusError& error) {
    const char* member = g_dbus_message_get_member(call);
    log::warn(kObjectLog, "refused a call", {{"member", member ? member : ""}, {"err", error.message}});
    if ((g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) send(call, error);
}

std::optional<std::string> ServiceObject::enter_call() {
    std::lock_guard lock(calls_mutex_);
    if (calls_in_flight_ >= options_.max_calls_in_flight) return "too many calls in flight";
    const std::size_t needed = options_.descriptor_reserve + options_.descriptors_per_call * (calls_in_flight_ + 1);
    // Counting the process's descriptors takes half a dozen system calls, as much as the rest of
    // a small call. A count under 100 ms old that left ample room answers for the next call: in
    // that time the service opens descriptors only a few at a time (a call's share is counted
    // above, a backup's child takes a handful). Near the limit every call counts again.
    const auto now = std::chrono::steady_clock::now();
    std::size_t free = 0;
    if (!options_.free_descriptors && last_descriptor_count_ && now - last_descriptor_count_->at < kCountKept &&
        last_descriptor_count_->free >= needed + kAmpleRoom) {
        free = last_descriptor_count_->free;
    } else if (options_.free_descriptors) {
        free = options_.free_descriptors();
    } else {
        free = process::free_descriptors();
        last_descriptor_count_ = DescriptorCount{now, free};
    }
    if (free < needed) return "too few file descriptors left";
    ++calls_in_flight_;
    return std::nullopt;
}

void ServiceObject::leave_call() {
    std::lock_guard lock(calls_mutex_);
    --calls_in_flight_;
    if (calls_in_flight_ == 0) calls_done_.notify_all();
}

void ServiceObject::stop_accepting(Leaving why) {
    std::lock_guard lock(calls_mutex_);
    if (accepting_) leaving_ = why;
    accepting_ = false;
}

bool ServiceObject::finish_calls() {
    std::unique_lock lock(calls_mutex_);
    accepting_ = false;
    return calls_done_.wait_for(lock, options_.finish_limit, [&] { return calls_in_flight_ == 0; });
}

std::size_t ServiceObject::calls_in_flight() {
    std::lock_guard lock(calls_mutex_);
    return calls_in_flight_;
}

std::size_t ServiceObject::uid_cache_size() {
    std::lock_guard lock(uid_mutex_);
    return uid_cache_.size();
}

void ServiceObject::forget_uid(const std::string& sender) {
    std::lock_guard lock(uid_mutex_);
    uid_cache_.erase(sender);
}

void ServiceObject::remember_uid(const std::string& sender, std::uint32_t uid) {
    // Unique names are never reused on a bus, so a remembered answer stays true. A departure
    // missed (say, one that raced the question) would leave its entry for good: past the limit
    // the cache starts over, which costs only questions.
    std::lock_guard lock(uid_mutex_);
    if (uid_cache_.size() >= options_.uid_cache_limit) uid_cache_.clear();
    uid_cache_[sender] = uid;
}

std::optional<std::uint32_t> ServiceObject::known_uid(const std::string& sender) {
    {
        std::lock_guard lock(uid_mutex_);
        auto it = uid_cache_.find(sender);
        if (it != uid_cache_.end()) return it->second;
    }
    if (!uid_lookup_) return std::nullopt;
    auto uid = uid_lookup_(sender);
    if (uid) remember_uid(sender, *uid);
    return uid;
}

bool ServiceObject::sender_allowed(const char* sender) {
    if (sender == nullptr) return false;
    const auto uid = known_uid(sender);
    return uid && *uid == static_cast<std::uint32_t>(::getuid());
}

void ServiceObject::handle_call(GDBusMessage* message) {
    if (sender_allowed(g_dbus_message_get_sender(message))) {
        run_call(message);
        return;
    }
    const char* sender = g_dbus_message_get_sender(message);
    // Not ours: refused as serving a call from the bus would refuse it.
    serve_as(glib::take_ref(message), sender ? known_uid(sender) : std::nullopt, std::string(kNameHasNoOwner));
}

void ServiceObject::run_call(GDBusMessage* message) {
    const bool no_reply = (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0;
    const char* member = g_dbus_message_get_member(message);
    bool force = false;
    CallResult result;
    try {
        result = dispatch(message, force);
    } catch (const std::exception& e) {
        // A handler's fault answers its own call only; the service goes on.
        log::error(kObjectLog, "method call failed", {{"member", member ? member : ""}, {"err", e.what()}});
        result = handler_failed(e.what());
    } catch (...) {
        log::error(kObjectLog, "method call failed", {{"member", member ? member : ""}});
        result = handler_failed("unknown error");
    }
    if (!no_reply || force) send(message, std::move(result));
}

CallResult ServiceObject::dispatch(GDBusMessage* message, bool& reply_even_without_request) {
    const char* member_c = g_dbus_message_get_member(message);
    const std::string member = member_c ? member_c : "";
    const char* iface_c = g_dbus_message_get_interface(message);
    const std::string iface = iface_c ? iface_c : "";
    GVariant* body = g_dbus_message_get_body(message);
    const char* sig = g_dbus_message_get_signature(message);
    const std::string signature = sig ? sig : "";
    const std::string_view path = g_dbus_message_get_path(message);

    if (path != kObjectPath) return CallValue(ancestor_introspection(path));
    if (iface == kIntrospectable || iface == kProperties || (iface.empty() && member == "Introspect")) {
        return dispatch_standard(iface, member, body);
    }
    if (!iface.empty() && iface != kInterfaceName) return unknown_interface(iface);

    const MethodSpec* spec = find_method(*methods_, member);
    if (spec == nullptr) return unknown_method(member);
    const std::string expected = spec->in_signature();
    if (!expected.empty() && signature != expected) {
        // Answered even to a call that asked for no reply.
        reply_even_without_request = true;
        return signature_mismatch(signature, expected);
    }
    return spec->handler(service_, CallArgs(body));
}

namespace {

// An error text cut to what a message can carry, at a character's start.
std::string fitting_error_text(const std::string& message) {
    if (message.size() <= kMaxAnswerBytes) return message;
    std::size_t end = kMaxAnswerBytes - 3;
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
    return message.substr(0, end) + "\u2026";
}

}  // namespace

void ServiceObject::send(GDBusMessage* call, CallResult result) {
    glib::Ptr<GDBusMessage> reply;
    const auto error_reply = [call](const DbusError& err) {
        return glib::Ptr<GDBusMessage>(
            g_dbus_message_new_method_error_literal(call, err.name.c_str(), fitting_error_text(err.message).c_str()));
    };
    if (const auto* err = std::get_if<DbusError>(&result)) {
        reply = error_reply(*err);
    } else {
        reply.reset(g_dbus_message_new_method_reply(call));
        CallValue& value = std::get<CallValue>(result);
        if (auto* s = std::get_if<std::string>(&value)) {
            // D-Bus strings must be valid UTF-8 without NUL. Almost every reply already is (large
            // catalog listings included), so only one that is not is cleaned.
            if (!glib::is_bus_text(*s)) {
                std::string cleaned = text::utf8_lossy(*s);
                cleaned.erase(std::remove(cleaned.begin(), cleaned.end(), '\0'), cleaned.end());
                *s = std::move(cleaned);
            }
            if (s->size() > kMaxAnswerBytes) {
                // The bus would cut the service off for good rather than carry it.
                const char* member = g_dbus_message_get_member(call);
                log::warn(kObjectLog, "an answer too large for the bus was replaced by an error",
                          {{"member", member ? member : ""}, {"bytes", s->size()}});
                reply = error_reply(answer_too_large(s->size(), kMaxAnswerBytes));
            } else {
                // The body is the text itself, handed over rather than copied: a one-string
                // tuple is serialized as the string and its closing NUL, and the text was just
                // checked, so GVariant may trust it. A catalog listing can be a megabyte.
                auto* held = new std::string(std::move(*s));
                const GDestroyNotify release = [](gpointer p) { delete static_cast<std::string*>(p); };
                g_dbus_message_set_body(reply.get(), g_variant_new_from_data(G_VARIANT_TYPE("(s)"), held->c_str(),
                                                                             held->size() + 1, TRUE, release, held));
            }
        } else if (std::holds_alternative<EmptyDictionary>(value)) {
            g_dbus_message_set_body(reply.get(),
                                    g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
        } else if (const auto* b = std::get_if<bool>(&value)) {
            g_dbus_message_set_body(reply.get(), g_variant_new("(b)", *b ? TRUE : FALSE));
        } else if (const auto* u = std::get_if<std::uint32_t>(&value)) {
            g_dbus_message_set_body(reply.get(), g_variant_new("(u)", *u));
        }
    }
    glib::Ptr<GError> error;
    if (!g_dbus_connection_send_message(connection_.get(), reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                        glib::out(error))) {
        log::warn(kObjectLog, "could not send a reply", {{"err", error ? error->message : "unknown"}});
    }
}

}  // namespace corvanta::daemon
