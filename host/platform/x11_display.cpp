#include "host/platform/x11_display.h"

#include <utility>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace platform {

namespace {

std::function<void()> g_break_handler;

int report_break(Display *) {
  if (g_break_handler) g_break_handler();
  return 0;
}

// After the handler Xlib calls the connection's exit handler; this one
// lets the call that found the break fail, and every later call on the
// connection return at once.
void go_on(Display *, void *) {}

}  // namespace

_XDisplay *open_x11_display() {
  Display *display = XOpenDisplay(nullptr);
  report_x11_break(display);
  return display;
}

void report_x11_break(_XDisplay *display) {
  if (display != nullptr) XSetIOErrorExitHandler(display, go_on, nullptr);
}

void on_x11_break(std::function<void()> handler) {
  g_break_handler = std::move(handler);
  XSetIOErrorHandler(report_break);
}

bool xcb_connection_broken(xcb_connection_t *connection) {
  return connection != nullptr && xcb_connection_has_error(connection) != 0;
}

bool x11_display_answers(const std::string &name) {
  xcb_connection_t *connection = xcb_connect(name.c_str(), nullptr);
  const bool answers = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return answers;
}

}  // namespace platform
