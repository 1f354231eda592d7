// The desktop's notification server (org.freedesktop.Notifications) reached through the service's
// own session-bus connection, so that a live notification can be taken off the screen, which
// notify-send cannot do.
#pragma once

#include <gio/gio.h>

namespace corvanta::daemon {

// From now on, the process's notifications go to the notification server over `connection` while
// one owns its name (watched on the calling thread's main context), and to notify-send while none
// does. Only the one call that needs the new notification's id waits for an answer, within a
// short time limit; every other request is only sent.
void use_bus_notification_server(GDBusConnection* connection);

}  // namespace corvanta::daemon
