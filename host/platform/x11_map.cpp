#include "host/platform/x11_map.h"

#include "host/platform/x11_display.h"
#include "host/platform/x11_errors.h"
#include "host/platform/x11_property.h"

#include <X11/Xlib.h>

namespace platform {

bool has_wm_state(Display *display, Window window) {
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  unsigned long items = 0;
  read_property(display, window, wm_state, wm_state, 32, &items);
  return items > 0;
}

bool map_if_unmanaged(unsigned long window) {
  if (window == 0) return false;
  // A connection of its own: the check is rare, and the toolkit's
  // connection stays the toolkit's.
  Display *display = open_x11_display();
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
