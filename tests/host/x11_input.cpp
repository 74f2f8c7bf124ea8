#include "x11_input.h"

#include <QGuiApplication>
#include <QStyleHints>
#include <QWidget>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "event_loop.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace hosttest {

namespace {

// The key symbol of a character the tests type, and whether Shift is needed.
KeySym symbol_of(char c, bool &shifted) {
  static const std::string shifted_marks = "!\"#$%&()*+:<>?@^_{|}~";
  shifted = (c >= 'A' && c <= 'Z') || shifted_marks.find(c) != std::string::npos;
  if (c == '\n' || c == '\r') return XK_Return;
  // Latin-1 key symbols are the characters' own codes.
  return static_cast<unsigned char>(c);
}

// Whether the window manager takes a window in (puts its WM_STATE on it).
bool has_wm_state(Display *display, Window window) {
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char *data = nullptr;
  const bool read = XGetWindowProperty(display, window, wm_state, 0, 2, False, wm_state, &type, &format, &count,
                                       &left, &data) == Success;
  if (data != nullptr) XFree(data);
  return read && type == wm_state && count > 0;
}

// Openbox owns the screen before it has started, and a window mapped in
// that while is never managed (it stays unmapped): a window of its own is
// mapped, again now and then, until the manager takes it in.
bool manages_windows(Display *display, std::chrono::steady_clock::time_point end) {
  constexpr auto kMapAgain = std::chrono::seconds(1);
  const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  bool managed = false;
  while (!managed && std::chrono::steady_clock::now() < end) {
    XMapWindow(display, probe);
    XSync(display, False);
    const auto again = std::min(end, std::chrono::steady_clock::now() + kMapAgain);
    while (!(managed = has_wm_state(display, probe)) && std::chrono::steady_clock::now() < again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!managed) XUnmapWindow(display, probe);
  }
  XDestroyWindow(display, probe);
  XSync(display, False);
  return managed;
}

}  // namespace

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
    // The manager has the screen once it owns the screen's selection.
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const Atom selection = XInternAtom(display, "WM_S0", False);
    const auto end = std::chrono::steady_clock::now() + kEventTimeout;
    bool owned = false;
    while (!(owned = XGetSelectionOwner(display, selection) != None) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool running = owned && manages_windows(display, end);
    XCloseDisplay(display);
    return running;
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
  for (const char c : text) {
    bool shifted = false;
    const KeySym symbol = symbol_of(c, shifted);
    if (!key(symbol, shifted)) return false;
  }
  return true;
}

bool x_input::press_key(const char *name) {
  const KeySym symbol = XStringToKeysym(name);
  return display_ != nullptr && symbol != NoSymbol && key(symbol, false);
}

bool x_input::managed(unsigned long window) { return display_ != nullptr && has_wm_state(display_, window); }

bool x_input::wait_managed(unsigned long window, std::chrono::milliseconds timeout) {
  return pumped_until([&] { return managed(window); }, timeout);
}

QPoint x_input::origin(unsigned long window) {
  int x = 0;
  int y = 0;
  Window child = 0;
  if (display_ == nullptr ||
      !XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) {
    return QPoint(-1, -1);
  }
  return QPoint(x, y);
}

bool x_input::wait_placed(const QWidget &window, std::chrono::milliseconds timeout) {
  // What the caller's last change asked of Qt (a layout, a resize) is done
  // first: it may move the window's contents or the window itself.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  const unsigned long id = window.winId();
  if (!wait_managed(id, timeout)) return false;
  // Qt may learn a move only from the pointer's next event: the pointer
  // is put over the window while waiting.
  return pumped_until(
      [&] {
        if (window.mapToGlobal(QPoint(0, 0)) == origin(id)) return true;
        move_to(origin(id) + QPoint(window.width() / 2, window.height() / 2));
        return false;
      },
      timeout);
}

bool x_input::give_focus(unsigned long window, std::chrono::milliseconds timeout) {
  constexpr auto kAskAgain = std::chrono::seconds(3);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (focus() != window && std::chrono::steady_clock::now() < end) {
    activate(window);
    const auto next = std::min(end, std::chrono::steady_clock::now() + kAskAgain);
    if (pumped_until([&] { return focus() == window; },
                     std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()))) {
      return true;
    }
  }
  return focus() == window;
}

void x_input::activate(unsigned long window) {
  // A request for a window the manager has not taken in yet is lost.
  wait_managed(window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  settle();
}

unsigned long x_input::focus() {
  Window window = 0;
  int revert = 0;
  XGetInputFocus(display_, &window, &revert);
  return window;
}

x_scanner::x_scanner(const std::string &name) : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) return;
  std::string master_name = name;
  XIAddMasterInfo add{XIAddMaster, master_name.data(), True, True};
  XIChangeHierarchy(display_, reinterpret_cast<XIAnyHierarchyChangeInfo *>(&add), 1);
  XSync(display_, False);
  int count = 0;
  XIDeviceInfo *devices = XIQueryDevice(display_, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    const std::string device = devices[i].name;
    if (device == name + " keyboard") master_ = devices[i].deviceid;
    if (device == name + " XTEST keyboard") keyboard_ = devices[i].deviceid;
  }
  XIFreeDeviceInfo(devices);
  if (keyboard_ != 0) device_ = XOpenDevice(display_, static_cast<XID>(keyboard_));
}

x_scanner::~x_scanner() {
  if (display_ == nullptr) return;
  if (device_ != nullptr) XCloseDevice(display_, static_cast<XDevice *>(device_));
  if (master_ != 0) {
    XIRemoveMasterInfo remove{XIRemoveMaster, master_, XIFloating, 0, 0};
    XIChangeHierarchy(display_, reinterpret_cast<XIAnyHierarchyChangeInfo *>(&remove), 1);
  }
  XCloseDisplay(display_);
}

bool x_scanner::grabbed() {
  int count = 0;
  XIDeviceInfo *device = XIQueryDevice(display_, keyboard_, &count);
  const bool floating = count == 1 && device[0].use == XIFloatingSlave;
  if (device != nullptr) XIFreeDeviceInfo(device);
  return floating;
}

bool x_scanner::type_text(const std::string &text, unsigned gap_ms) {
  if (device_ == nullptr) return false;
  const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
  const auto key = [&](KeyCode code, bool down) {
    XTestFakeDeviceKeyEvent(display_, static_cast<XDevice *>(device_), code, down ? True : False, nullptr, 0, gap_ms);
  };
  for (const char c : text) {
    bool shifted = false;
    const KeyCode code = XKeysymToKeycode(display_, symbol_of(c, shifted));
    if (code == 0) return false;
    if (shifted) key(shift, true);
    key(code, true);
    key(code, false);
    if (shifted) key(shift, false);
  }
  XSync(display_, False);
  return true;
}

}  // namespace hosttest
