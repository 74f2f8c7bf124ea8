// Requests about other programs' windows and devices can fail at any moment
// (the window is gone, the keyboard unplugged); such a failure must not end
// the host, as Xlib's default error handler would.
#pragma once

#include <X11/Xlib.h>

namespace platform {

// Ignores X errors while it lives, and waits for the server's answer to
// everything sent before it ends, so the errors are met while it ignores them.
class x11_error_guard {
 public:
  explicit x11_error_guard(Display *display) : display_(display), previous_(XSetErrorHandler(ignore_error)) {}
  ~x11_error_guard() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  x11_error_guard(const x11_error_guard &) = delete;
  x11_error_guard &operator=(const x11_error_guard &) = delete;

 private:
  static int ignore_error(Display *, XErrorEvent *) { return 0; }

  Display *display_;
  XErrorHandler previous_;
};

}  // namespace platform
