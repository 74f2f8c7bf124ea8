#include "host/platform/x11_map.h"

#include "host/platform/x11_errors.h"

#include <X11/Xlib.h>

namespace platform {

bool has_wm_state(Display *display, Window window) {
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char *data = nullptr;
  const bool read = XGetWindowProperty(display, window, wm_state, 0, 2, False, wm_state, &type, &format, &count,
                                       &after, &data) == Success;
  if (data != nullptr) XFree(data);
  return read && type == wm_state && count > 0;
}

bool map_if_unmanaged(unsigned long window) {
  if (window == 0) return false;
  // A connection of its own: the check is rare, and the toolkit's
  // connection stays the toolkit's.
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  bool asked = false;
  {
    const x11_error_guard guard(display);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsUnmapped &&
        !has_wm_state(display, window)) {
      XMapWindow(display, window);
      asked = true;
    }
  }
  XCloseDisplay(display);
  return asked;
}

}  // namespace platform
