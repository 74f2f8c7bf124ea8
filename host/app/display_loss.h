// The end of the X display under the running host (the desktop session
// ended, the server was killed), or of the host's connection to it alone
// (a window manager's force-quit kills it). Qt's X connection and Xlib
// both end the program (exit) from inside the event loop when they find
// their connection broken, which would skip the host's orderly stop; and
// the event loop cannot be gone back to once the connection is gone. So
// the orderly stop runs where the break is found, and the program ends
// there.
#pragma once

#include <QString>
#include <functional>

// From here on, the first break of a connection to the display found on
// the GUI thread runs "stop" there, once, with the display's name and
// whether the display has gone (platform::x11_display_gone); the program
// then ends, with status 0 when it has, else with a failure status. Set
// once the application has connected; an empty "stop" (the host has
// stopped) leaves the display's end to Qt.
void stop_on_display_loss(std::function<void(const QString &display, bool display_gone)> stop);
