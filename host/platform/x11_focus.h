// Which top-level window the operator works in, and handing it the focus
// back: the window manager's view (EWMH) read over a connection of its
// own to the X server. Without a display every answer is "none".
#pragma once

#include <QString>

struct _XDisplay;

namespace platform {

class x11_focus {
 public:
  using window_id = unsigned long;

  // Connects to $DISPLAY.
  x11_focus();
  ~x11_focus();
  x11_focus(const x11_focus &) = delete;
  x11_focus &operator=(const x11_focus &) = delete;

  bool available() const { return display_ != nullptr; }
  // The window the window manager reports active; 0 when none.
  window_id active_window() const;
  // Its title: the UTF-8 name, else the legacy name; empty when it has none
  // or is gone.
  QString window_title(window_id window) const;
  // Whether the window exists and is mapped where it can be seen.
  bool is_viewable(window_id window) const;
  // Asks the window manager to activate the window (as a pager would) and
  // raises it; false when it cannot be asked.
  bool bring_to_front(window_id window);

 private:
  _XDisplay *display_ = nullptr;
};

}  // namespace platform
