#include "host/platform/x11_held_keyboards.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstring>

#include "host/platform/x11_display.h"
#include "host/platform/x11_errors.h"
#include "host/platform/x11_property.h"

namespace platform {

namespace {

constexpr char kPropertyName[] = "_TAVOLY_HELD_KEYBOARDS";

// The pairs of device and master, as 32-bit items (longs to Xlib).
std::vector<held_keyboard> read_held_keyboards(Display *display) {
  const Atom property = XInternAtom(display, kPropertyName, True);
  if (property == None) return {};
  unsigned long items = 0;
  const std::vector<unsigned char> bytes =
      read_property(display, DefaultRootWindow(display), property, XA_INTEGER, 32, &items);
  std::vector<long> values(items);
  if (items != 0) std::memcpy(values.data(), bytes.data(), items * sizeof(long));
  std::vector<held_keyboard> held;
  for (unsigned long i = 0; i + 1 < items; i += 2)
    held.push_back({static_cast<int>(values[i]), static_cast<int>(values[i + 1])});
  return held;
}

}  // namespace

void publish_held_keyboards(_XDisplay *display, const std::vector<held_keyboard> &keyboards) {
  const Atom property = XInternAtom(display, kPropertyName, False);
  if (keyboards.empty()) {
    XDeleteProperty(display, DefaultRootWindow(display), property);
  } else {
    std::vector<long> values;
    for (const held_keyboard &keyboard : keyboards) {
      values.push_back(keyboard.device);
      values.push_back(keyboard.master);
    }
    XChangeProperty(display, DefaultRootWindow(display), property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(values.data()), static_cast<int>(values.size()));
  }
  XFlush(display);
}

std::vector<int> give_back_held_keyboards(const std::string &display_name) {
  // A server that keeps the connection waiting would hold the caller.
  if (x11_display_answer(display_name) != display_answer::answers) return {};
  Display *display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return {};
  report_x11_break(display);
  std::vector<int> given_back;
  int opcode = 0, event_base = 0, error_base = 0, major = 2, minor = 0;
  const std::vector<held_keyboard> held = read_held_keyboards(display);
  if (!held.empty() && XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base) &&
      XIQueryVersion(display, &major, &minor) == Success) {
    const x11_error_guard guard(display);
    int count = 0;
    XIDeviceInfo *devices = XIQueryDevice(display, XIAllDevices, &count);
    const auto find = [&](int id) -> const XIDeviceInfo * {
      for (int i = 0; i < count; ++i)
        if (devices[i].deviceid == id) return &devices[i];
      return nullptr;
    };
    int first_master = 0;
    for (int i = 0; i < count && first_master == 0; ++i)
      if (devices[i].use == XIMasterKeyboard) first_master = devices[i].deviceid;
    std::vector<int> tried;
    for (const held_keyboard &keyboard : held) {
      const XIDeviceInfo *device = find(keyboard.device);
      if (device == nullptr || device->use != XIFloatingSlave) continue;
      const XIDeviceInfo *master = find(keyboard.master);
      XIAttachSlaveInfo attach{XIAttachSlave, keyboard.device,
                               master != nullptr && master->use == XIMasterKeyboard ? keyboard.master : first_master};
      if (attach.new_master == 0) continue;
      // One at a time: the server refuses some (XTest's own devices).
      XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo *>(&attach), 1);
      tried.push_back(keyboard.device);
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
    XSync(display, False);
    for (const int id : tried) {
      XIDeviceInfo *device = XIQueryDevice(display, id, &count);
      if (device != nullptr && count == 1 && device->use == XISlaveKeyboard) given_back.push_back(id);
      if (device != nullptr) XIFreeDeviceInfo(device);
    }
  }
  XCloseDisplay(display);
  return given_back;
}

}  // namespace platform
