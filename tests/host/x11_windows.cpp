#include "x11_windows.h"

// Xlib's macros clash with other headers: it comes alone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace hosttest {

namespace {

// A window's property of 32-bit items (Xlib hands them as longs).
std::vector<unsigned long> long_property(Display *display, Window window, const char *name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto *values = reinterpret_cast<const unsigned long *>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

std::string title_of(Display *display, Window window) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(display, "UTF8_STRING", False), &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<const char *>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

// A window listed a moment ago may be gone when asked: no answer then.
int ignore_error(Display *, XErrorEvent *) { return 0; }

}  // namespace

std::vector<x_window> managed_windows(pid_t pid) {
  std::vector<x_window> windows;
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) return windows;
  const XErrorHandler previous = XSetErrorHandler(ignore_error);
  for (const unsigned long window : long_property(display, DefaultRootWindow(display), "_NET_CLIENT_LIST", XA_WINDOW)) {
    const std::vector<unsigned long> owner = long_property(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid) windows.push_back({window, title_of(display, window)});
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return windows;
}

x_window managed_window(pid_t pid, const std::string &title) {
  for (const x_window &window : managed_windows(pid)) {
    if (window.title.rfind(title, 0) == 0) return window;
  }
  return {};
}

frame_extents frame_of(unsigned long window) {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) return {};
  const std::vector<unsigned long> sides = long_property(display, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  XCloseDisplay(display);
  if (sides.size() != 4) return {};
  return {static_cast<int>(sides[0]), static_cast<int>(sides[1]), static_cast<int>(sides[2]),
          static_cast<int>(sides[3])};
}

void close_box(unsigned long window) {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);
}

void press_alt_f4() {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
  const KeyCode f4 = XKeysymToKeycode(display, XK_F4);
  XTestFakeKeyEvent(display, alt, True, CurrentTime);
  XTestFakeKeyEvent(display, f4, True, CurrentTime);
  XTestFakeKeyEvent(display, f4, False, CurrentTime);
  XTestFakeKeyEvent(display, alt, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace hosttest
