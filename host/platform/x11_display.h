// Connections to the X display, and the display's end under a running
// program (the desktop session ended, the server killed). Xlib ends the
// program (exit) from inside the call that finds its connection broken;
// connections opened here fail that call instead and report the break
// through one handler, so that the program can stop in order.
#pragma once

#include <functional>
#include <string>

struct _XDisplay;
struct xcb_connection_t;

namespace platform {

// A connection to $DISPLAY whose break is reported, not ended on; nullptr
// without a display. Closed with XCloseDisplay.
_XDisplay *open_x11_display();
// The same for a connection opened elsewhere (the toolkit's own).
void report_x11_break(_XDisplay *display);

// Called on the thread whose Xlib call found a connection broken (once a
// connection), in place of Xlib's own handler, which ends the program.
// Replaces the toolkit's handler too: set it after the toolkit connected.
void on_x11_break(std::function<void()> handler);

// Whether an xcb connection (the toolkit's) has broken.
bool xcb_connection_broken(xcb_connection_t *connection);

// Whether the X display named takes a connection now (it answers).
bool x11_display_answers(const std::string &name);

}  // namespace platform
