// The desktop program against an owner of the service's bus name that answers every call badly:
// replies of the wrong type, errors of 100,000 characters full of control and markup characters,
// or no answer at all. The program stays alive, and every page ends in a short, readable state
// (calls that are never answered end at their time limit, shortened here).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "glib/glib_ptr.hpp"
#include "gui/app/window.hpp"
#include "gui/link/dbus_client.hpp"
#include "gui/link/dbus_runtime.hpp"
#include "gui/overview/dashboard.hpp"
#include "gui/widgets/util.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace corvanta::testing {
namespace {

// HugeError: lines of text with markup, escape sequences and other control characters;
// UnbrokenError: one word of 100,000 letters, which once made the program end in the renderer.
enum class Answer { WrongType, HugeError, UnbrokenError, Nothing };

// Owns the service's name on the test bus and answers every call to the service's interface the
// same bad way, from the connection's own thread.
class HostileOwner {
public:
    HostileOwner(const PrivateBus& bus, Answer answer) : connection_(bus.connect()), answer_(answer) {
        if (answer == Answer::UnbrokenError) {
            huge_.assign(100000, 'x');
        } else {
            for (int i = 0; g_utf8_strlen(huge_.c_str(), -1) < 100000; ++i) {
                huge_ += i % 5 == 0 ? "<b>bold</b> &amp; \x01\x1b[31m\r\n\t" : "client stderr line ";
            }
        }
        filter_ = g_dbus_connection_add_filter(connection_.get(), &HostileOwner::filter, this, nullptr);
        glib::Ptr<GVariant> owned(g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", dbus_client::kBusName, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    }
    ~HostileOwner() { g_dbus_connection_remove_filter(connection_.get(), filter_); }

    int calls() const { return calls_.load(); }

private:
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
        auto* self = static_cast<HostileOwner*>(data);
        const char* iface = g_dbus_message_get_interface(message);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            iface == nullptr || std::strcmp(iface, dbus_client::kInterfaceName) != 0) {
            return message;
        }
        ++self->calls_;
        glib::Ptr<GDBusMessage> reply;
        switch (self->answer_) {
            case Answer::Nothing: break;
            case Answer::WrongType:
                reply.reset(g_dbus_message_new_method_reply(message));
                g_dbus_message_set_body(reply.get(), g_variant_new("(ia{sv})", 42, nullptr));
                break;
            case Answer::HugeError:
            case Answer::UnbrokenError:
                reply.reset(g_dbus_message_new_method_error_literal(message, "org.freedesktop.DBus.Error.Failed",
                                                                    self->huge_.c_str()));
                break;
        }
        if (reply)
            g_dbus_connection_send_message(connection, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(message);
        return nullptr;
    }

    glib::Ptr<GDBusConnection> connection_;
    Answer answer_;
    std::string huge_;
    guint filter_ = 0;
    std::atomic<int> calls_{0};
};

// Every text a label below `root` shows, depth first.
void collect_labels(GtkWidget* root, std::vector<std::string>& out) {
    if (GTK_IS_LABEL(root)) out.emplace_back(gtk_label_get_text(GTK_LABEL(root)));
    for (GtkWidget* c = gtk_widget_get_first_child(root); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
        collect_labels(c, out);
    }
}

// Short and free of control characters (the longest a page adds around an error is a sentence).
void expect_readable(const std::string& text, const std::string& where) {
    EXPECT_LE(g_utf8_strlen(text.c_str(), -1), static_cast<long>(dbus_client::kMaxErrorChars + 400)) << where;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\n' && c != '\t') {
            ADD_FAILURE() << where << ": control character " << static_cast<int>(u);
            return;
        }
    }
}

class HostileServiceTest : public GuiTest, public ::testing::WithParamInterface<Answer> {
protected:
    HostileServiceTest() { with_daemon_ = false; }
    void SetUp() override {
        GuiTest::SetUp();
        dbus_client::detail::set_default_call_limit_cap(std::chrono::seconds(2));
        window::set_dashboard_options({15, {}, std::chrono::seconds(2)});
        util::detail::set_toast_observer([this](const std::string& text) { toasts_.push_back(text); });
    }
    void TearDown() override {
        util::detail::set_toast_observer(nullptr);
        iterate_until([] { return dbus_runtime::calls_in_flight() == 0; }, std::chrono::seconds(30));
        window::set_dashboard_options({});
        dbus_client::detail::set_default_call_limit_cap(std::nullopt);
        GuiTest::TearDown();
    }
    std::vector<std::string> toasts_;
};

TEST_P(HostileServiceTest, EveryPageEndsReadableAndTheProgramLives) {
    HostileOwner owner(bus(), GetParam());
    present();
    for (const std::string name : {"dashboard", "profiles", "restore", "encryption", "logs", "settings", "about"}) {
        SCOPED_TRACE(name);
        // As the sidebar does: the stack's page changes, and the shell builds or refreshes it.
        gtk_stack_set_visible_child_name(stack(), name.c_str());
        ASSERT_TRUE(iterate_until([&] { return visible_page() == name; }));
        // Every call the page started has ended: answered, refused or past its time limit.
        ASSERT_TRUE(iterate_until([] { return dbus_runtime::calls_in_flight() == 0; }, std::chrono::seconds(30)));
        std::vector<std::string> labels;
        collect_labels(GTK_WIDGET(window()), labels);
        for (const auto& text : labels) expect_readable(text, std::string("label on ") + name);
        for (const auto& text : toasts_) expect_readable(text, "toast");
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
    }
    EXPECT_GT(owner.calls(), 0);
    // The overview says what went wrong, shortened.
    window::switch_to_overview();
    const char* marker = GetParam() == Answer::HugeError       ? "client stderr line"
                         : GetParam() == Answer::UnbrokenError ? "xxxxxxxxxxxxxxxxxxxx"
                         : GetParam() == Answer::WrongType     ? "Invalid D-Bus method reply"
                                                               : "Timeout was reached";
    EXPECT_TRUE(iterate_until(
        [&] {
            std::vector<std::string> labels;
            collect_labels(GTK_WIDGET(window()), labels);
            for (const auto& t : labels) {
                if (t.find(marker) != std::string::npos) return true;
            }
            return false;
        },
        std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileServiceTest,
                         ::testing::Values(Answer::WrongType, Answer::HugeError, Answer::UnbrokenError,
                                           Answer::Nothing),
                         [](const ::testing::TestParamInfo<Answer>& info) {
                             switch (info.param) {
                                 case Answer::WrongType: return std::string("WrongType");
                                 case Answer::HugeError: return std::string("HugeError");
                                 case Answer::UnbrokenError: return std::string("UnbrokenError");
                                 case Answer::Nothing: return std::string("Nothing");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
}  // namespace corvanta::testing
