#include "host/platform/x11_focus.h"

#include "host/platform/x11_display.h"
#include "host/platform/x11_errors.h"
#include "host/platform/x11_property.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <vector>

namespace platform {

x11_focus::x11_focus() : display_(open_x11_display()) {}

x11_focus::~x11_focus() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

x11_focus::window_id x11_focus::active_window() const {
  if (display_ == nullptr) return 0;
  x11_error_guard guard(display_);
  unsigned long items = 0;
  const std::vector<unsigned char> bytes =
      read_property(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False),
                    XA_WINDOW, 32, &items);
  if (items == 0) return 0;
  long window = 0;
  std::copy(bytes.begin(), bytes.begin() + sizeof window, reinterpret_cast<unsigned char *>(&window));
  return static_cast<window_id>(window);
}

QString x11_focus::window_title(window_id window) const {
  if (display_ == nullptr || window == 0) return {};
  x11_error_guard guard(display_);
  unsigned long items = 0;
  const std::vector<unsigned char> utf8 =
      read_property(display_, window, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, &items);
  QString title = QString::fromUtf8(reinterpret_cast<const char *>(utf8.data()), static_cast<qsizetype>(items));
  if (title.isEmpty()) {
    XTextProperty name{};
    if (XGetWMName(display_, window, &name) != 0 && name.value != nullptr) {
      const auto *text = reinterpret_cast<const char *>(name.value);
      const auto length = static_cast<qsizetype>(name.nitems);
      // STRING is Latin-1 by definition; other encodings are taken as the locale's.
      title = name.encoding == XA_STRING ? QString::fromLatin1(text, length) : QString::fromLocal8Bit(text, length);
      XFree(name.value);
    }
  }
  // Cut at the first NUL, as a C string would be.
  const qsizetype end = title.indexOf(QChar(0));
  return end < 0 ? title : title.left(end);
}

bool x11_focus::is_viewable(window_id window) const {
  if (display_ == nullptr || window == 0) return false;
  x11_error_guard guard(display_);
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

bool x11_focus::bring_to_front(window_id window) {
  if (display_ == nullptr || window == 0) return false;
  x11_error_guard guard(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // the source is a pager: the window manager obeys without second thoughts
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  const Status sent = XSendEvent(display_, DefaultRootWindow(display_), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XRaiseWindow(display_, window);
  XFlush(display_);
  return sent != 0;
}

}  // namespace platform
