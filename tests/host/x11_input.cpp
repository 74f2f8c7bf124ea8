#include "x11_input.h"

#include <QGuiApplication>
#include <QStyleHints>
#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "event_loop.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace hosttest {

bool start_window_manager() {
  static const bool started = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char *>(nullptr));
      _exit(127);
    }
    if (pid < 0) return false;
    static const pid_t manager = pid;
    std::atexit([] {
      kill(manager, SIGTERM);
      waitpid(manager, nullptr, 0);
    });
    // The manager is up once it owns the screen's selection.
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const Atom selection = XInternAtom(display, "WM_S0", False);
    bool owned = false;
    for (int i = 0; i < 500 && !owned; ++i) {
      owned = XGetSelectionOwner(display, selection) != None;
      if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(display);
    return owned;
  }();
  return started;
}

x_input::x_input() : display_(XOpenDisplay(nullptr)) {}

x_input::~x_input() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

void x_input::settle() {
  XSync(display_, False);
  pump_events(50);
}

void x_input::move_to(QPoint global) {
  XTestFakeMotionEvent(display_, -1, global.x(), global.y(), CurrentTime);
  settle();
}

void x_input::button(bool down) {
  XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
  settle();
}

void x_input::press() { button(true); }
void x_input::release() { button(false); }

void x_input::click(QPoint global) {
  // Clicks apart are never taken for a double click.
  pump_events(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
  move_to(global);
  press();
  release();
}

void x_input::double_click(QPoint global) {
  pump_events(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
  move_to(global);
  for (int i = 0; i < 2; ++i) {
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  }
  settle();
}

bool x_input::key(unsigned long symbol, bool shifted) {
  const KeyCode code = XKeysymToKeycode(display_, symbol);
  if (code == 0) return false;
  const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
  if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
  settle();
  return true;
}

bool x_input::type_text(const std::string &text) {
  if (display_ == nullptr) return false;
  static const std::string shifted_marks = "!\"#$%&()*+:<>?@^_{|}~";
  for (const char c : text) {
    if (c == '\n') {
      if (!key(XK_Return, false)) return false;
      continue;
    }
    // Latin-1 key symbols are the characters' own codes.
    const bool shifted = (c >= 'A' && c <= 'Z') || shifted_marks.find(c) != std::string::npos;
    if (!key(static_cast<unsigned char>(c), shifted)) return false;
  }
  return true;
}

bool x_input::press_key(const char *name) {
  const KeySym symbol = XStringToKeysym(name);
  return display_ != nullptr && symbol != NoSymbol && key(symbol, false);
}

unsigned long x_input::focus() {
  Window window = 0;
  int revert = 0;
  XGetInputFocus(display_, &window, &revert);
  return window;
}

}  // namespace hosttest
