// Typing and clicking as an operator does, on the tests' private X server:
// XTest events go through the server to whichever window has the focus or
// lies under the pointer, as real keys and buttons would. Between steps
// the test thread's event loop runs, so the windows take what arrives.
#pragma once

#include <QPoint>
#include <chrono>
#include <string>

#include "event_loop.h"

struct _XDisplay;
class QWidget;

namespace hosttest {

// Starts a window manager (openbox) on the private server once; false when
// it cannot run. Call after start_xvfb().
bool start_window_manager();

class x_input {
 public:
  x_input();
  ~x_input();
  x_input(const x_input &) = delete;
  x_input &operator=(const x_input &) = delete;

  void move_to(QPoint global);
  void press();
  void release();
  void click(QPoint global);
  void double_click(QPoint global);
  // Types the text (letters, digits, space and common punctuation; "\n" is
  // Return); false when a character has no key.
  bool type_text(const std::string &text);
  // Presses and releases one key by its X name ("Return", "Escape").
  bool press_key(const char *name);
  // The window that has the X server's keyboard focus.
  unsigned long focus();
  // Asks the window manager to activate the window, as a task bar does: the
  // operator's own choice, which focus-stealing prevention lets through.
  // Waits first until the manager has taken the window in.
  void activate(unsigned long window);
  // Has the window manager give the window the keyboard focus, as the
  // operator does by picking it in a task bar: asked again now and then
  // while the focus does not come (a loaded manager may pass a request
  // over). True once the X server's focus is on the window.
  bool give_focus(unsigned long window, std::chrono::milliseconds timeout = kEventTimeout);
  // Whether the window manager manages the top-level window (it has put
  // its WM_STATE on it: framed and placed); waits for that.
  bool managed(unsigned long window);
  bool wait_managed(unsigned long window, std::chrono::milliseconds timeout = kEventTimeout);
  // Where the top-left corner of the window is on the screen, as the X
  // server has it.
  QPoint origin(unsigned long window);
  // Waits until the window manager has placed the top-level window and Qt
  // knows where: clicks aimed through Qt's coordinates then land inside.
  bool wait_placed(const QWidget &window, std::chrono::milliseconds timeout = kEventTimeout);

 private:
  bool key(unsigned long symbol, bool shifted);
  void button(bool down);
  void settle();

  _XDisplay *display_;
};

// A second keyboard on the private server, as a USB scanner is: its keys
// come from a device of their own (the XTest keyboard of a master pair made
// for it), which the host can grab apart from the operator's keyboard.
class x_scanner {
 public:
  explicit x_scanner(const std::string &name = "scanner");
  ~x_scanner();
  x_scanner(const x_scanner &) = delete;
  x_scanner &operator=(const x_scanner &) = delete;

  bool ok() const { return device_ != nullptr; }
  // Whether a client holds it: a grabbed keyboard is detached from its pair.
  bool grabbed();
  // Types the text as one burst, "gap_ms" between key events (the server
  // waits): "\n" is Return, "\r" too; false when a character has no key.
  bool type_text(const std::string &text, unsigned gap_ms = 2);

 private:
  _XDisplay *display_;
  int master_ = 0;
  int keyboard_ = 0;
  void *device_ = nullptr;  // Xlib's XDevice, which has no name to declare
};

}  // namespace hosttest
