#include "host/keyboard/x11_key_hook.h"

#include <utility>

#include "host/keyboard/x11_key_symbols.h"
#include "host/platform/x11_display.h"
#include "host/platform/x11_held_keyboards.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "host/platform/x11_errors.h"

namespace platform {

namespace {

constexpr int kRetryMs = 1000;
constexpr quint8 kHeld = 0x80;
constexpr quint8 kToggled = 0x01;

// The virtual key of a key by the symbols of its first two levels.
quint8 virtual_key_of_symbols(KeySym base, KeySym shifted) {
  if (base >= XK_a && base <= XK_z) return static_cast<quint8>(virtual_key::kA + (base - XK_a));
  if (base >= XK_0 && base <= XK_9) return static_cast<quint8>(virtual_key::k0 + (base - XK_0));
  if (base >= XK_F1 && base <= XK_F12) return static_cast<quint8>(virtual_key::kF1 + (base - XK_F1));
  for (const KeySym symbol : {base, shifted}) {
    if (symbol >= XK_KP_0 && symbol <= XK_KP_9) return static_cast<quint8>(virtual_key::kNumpad0 + (symbol - XK_KP_0));
  }
  switch (base) {
    case XK_Shift_L: return virtual_key::kLeftShift;
    case XK_Shift_R: return virtual_key::kRightShift;
    case XK_Control_L: return virtual_key::kLeftControl;
    case XK_Control_R: return virtual_key::kRightControl;
    case XK_Alt_L:
    case XK_Meta_L: return virtual_key::kLeftAlt;
    case XK_Alt_R:
    case XK_ISO_Level3_Shift: return virtual_key::kRightAlt;
    case XK_Num_Lock: return virtual_key::kNumLock;
    case XK_Caps_Lock: return virtual_key::kCapsLock;
    case XK_KP_Enter: return virtual_key::kReturn;
    default: break;
  }
  for (const auto &[vk, symbol] : kNamedKeySymbols)
    if (symbol == base) return vk;
  return 0;
}

}  // namespace

x11_key_hook::x11_key_hook(QObject *parent) : QObject(parent) {
  Display *display = open_x11_display();
  if (display == nullptr) {
    reason_ = "no X display";
    return;
  }
  int event_base = 0, error_base = 0, major = 2, minor = 0;
  if (!XQueryExtension(display, "XInputExtension", &xi_opcode_, &event_base, &error_base) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    XCloseDisplay(display);
    reason_ = "the X server has no XInput 2 extension";
    return;
  }
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    reason_ = "the X server has no XTest extension";
    return;
  }
  display_ = display;
  xtest_property_ = XInternAtom(display, "XTEST Device", False);
  num_lock_mask_ = XkbKeysymToModifiers(display, XK_Num_Lock);
  level3_mask_ = XkbKeysymToModifiers(display, XK_ISO_Level3_Shift);
  int min_keycode = 0, max_keycode = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  for (int keycode = min_keycode; keycode <= max_keycode && keycode < 256; ++keycode) {
    const auto code = static_cast<KeyCode>(keycode);
    vk_of_keycode_[keycode] =
        virtual_key_of_symbols(XkbKeycodeToKeysym(display, code, 0, 0), XkbKeycodeToKeysym(display, code, 0, 1));
  }
  // Keyboards plugged in, enabled or attached later are grabbed too.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  XFlush(display);
  notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, &x11_key_hook::read_events);
  retry_timer_.setInterval(kRetryMs);
  QObject::connect(&retry_timer_, &QTimer::timeout, this, &x11_key_hook::grab_keyboards);
}

x11_key_hook::~x11_key_hook() {
  if (display_ == nullptr) return;
  notifier_.reset();
  publish_held({});
  // Closing the connection gives every grabbed keyboard back.
  XCloseDisplay(display_);
}

void x11_key_hook::install(key_handler handler) {
  if (display_ == nullptr) return;
  handler_ = std::move(handler);
  installed_ = true;
  grab_keyboards();
}

void x11_key_hook::remove() {
  if (display_ == nullptr || !installed_) return;
  installed_ = false;
  retry_timer_.stop();
  ungrab_keyboards();
}

void x11_key_hook::grab_keyboards() {
  if (!installed_) return;
  bool missing = false;
  {
    x11_error_guard guard(display_);
    // A keyboard given back while the host did not answer: its old grab
    // goes, and what that grab brought meanwhile the desktop had already.
    for (const int device : std::exchange(given_back_, {})) {
      keys_seen_before_[device] = NextRequest(display_);
      XIUngrabDevice(display_, device, CurrentTime);
    }
    int count = 0;
    XIDeviceInfo *devices = XIQueryDevice(display_, XIAllDevices, &count);
    std::set<int> present;
    int client_pointer = 0;
    XIGetClientPointer(display_, None, &client_pointer);
    int core_keyboard = -1;
    for (int i = 0; i < count; ++i)
      if (devices[i].deviceid == client_pointer) core_keyboard = devices[i].attachment;
    for (int i = 0; i < count; ++i) {
      const XIDeviceInfo &device = devices[i];
      present.insert(device.deviceid);
      if (device.use != XISlaveKeyboard || !device.enabled || grabbed_.count(device.deviceid) != 0) continue;
      if (device.attachment == core_keyboard && is_synthetic_keyboard(device.deviceid)) continue;
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_KeyPress);
      XISetMask(bits, XI_KeyRelease);
      XIEventMask mask{device.deviceid, sizeof bits, bits};
      const unsigned long serial = NextRequest(display_);
      if (XIGrabDevice(display_, device.deviceid, DefaultRootWindow(display_), CurrentTime, None, XIGrabModeAsync,
                       XIGrabModeAsync, False, &mask) == Success) {
        grabbed_[device.deviceid] = grab{device.attachment, serial};
      } else {
        missing = true;  // held by another program for now
      }
    }
    if (devices != nullptr) XIFreeDeviceInfo(devices);
    std::erase_if(grabbed_, [&present](const auto &held) { return present.count(held.first) == 0; });
  }
  publish_held(grabbed_);
  if (missing && !retry_timer_.isActive()) retry_timer_.start();
  if (!missing) retry_timer_.stop();
  // The round trips may have queued events that the socket no longer shows.
  QTimer::singleShot(0, this, &x11_key_hook::read_events);
}

void x11_key_hook::ungrab_keyboards() {
  {
    x11_error_guard guard(display_);
    for (const auto &[device, held] : grabbed_) XIUngrabDevice(display_, device, CurrentTime);
    for (const int device : std::exchange(given_back_, {})) XIUngrabDevice(display_, device, CurrentTime);
  }
  grabbed_.clear();
  publish_held(grabbed_);
  QTimer::singleShot(0, this, &x11_key_hook::read_events);
}

bool x11_key_hook::seen_by_desktop(int device, unsigned long serial) const {
  const auto given_back = keys_seen_before_.find(device);
  return given_back != keys_seen_before_.end() && serial < given_back->second;
}

void x11_key_hook::publish_held(const std::map<int, grab> &held) {
  std::vector<held_keyboard> keyboards;
  for (const auto &[device, taken] : held) keyboards.push_back({device, taken.master});
  if (keyboards == published_) return;
  published_ = keyboards;
  publish_held_keyboards(display_, keyboards);
}

bool x11_key_hook::is_synthetic_keyboard(int device) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char *data = nullptr;
  const bool marked = XIGetProperty(display_, device, xtest_property_, 0, 1, False, AnyPropertyType, &type, &format,
                                    &items, &after, &data) == Success &&
                      type != None;
  if (data != nullptr) XFree(data);
  return marked;
}

void x11_key_hook::read_events() {
  if (display_ == nullptr) return;
  bool hierarchy_changed = false;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    XGenericEventCookie *cookie = &event.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(display_, cookie)) continue;
    if (cookie->evtype == XI_HierarchyChanged) {
      const auto *change = static_cast<const XIHierarchyEvent *>(cookie->data);
      for (int i = 0; i < change->num_info; ++i) {
        const int device = change->info[i].deviceid;
        if ((change->info[i].flags & (XISlaveRemoved | XIDeviceDisabled)) != 0) {
          grabbed_.erase(device);
        } else if ((change->info[i].flags & XISlaveAttached) != 0) {
          // Attached by another program after the grab: given back to the
          // desktop while the host did not answer. Its keys that follow
          // reach the POS without the host.
          const auto held = grabbed_.find(device);
          if (held != grabbed_.end() && cookie->serial >= held->second.serial) {
            grabbed_.erase(held);
            given_back_.insert(device);
            emit keyboard_given_back(device);
          }
        }
      }
      hierarchy_changed = true;
    } else if (cookie->evtype == XI_KeyPress || cookie->evtype == XI_KeyRelease) {
      const auto *key = static_cast<const XIDeviceEvent *>(cookie->data);
      // The server repeats a held key itself once it is typed again.
      if (grabbed_.count(key->deviceid) != 0 && (key->flags & XIKeyRepeat) == 0 &&
          !seen_by_desktop(key->deviceid, cookie->serial))
        key_from_keyboard(static_cast<quint32>(key->detail), cookie->evtype == XI_KeyPress);
    }
    XFreeEventData(display_, cookie);
  }
  if (hierarchy_changed) grab_keyboards();
}

void x11_key_hook::key_from_keyboard(quint32 keycode, bool down) {
  const quint8 vk = virtual_key_of(keycode);
  if (vk != 0) held_[vk] = down ? kHeld : 0;
  const key_record key{vk, keycode, down, false};
  if (!installed_ || !handler_ || !handler_(key)) type_key(keycode, down, 0);
}

void x11_key_hook::replay(const std::vector<key_record> &keys, unsigned spacing_ms) {
  if (display_ == nullptr) return;
  bool first = true;
  for (const key_record &key : keys) {
    type_key(key.scan, key.down, first ? 0 : spacing_ms);
    first = false;
  }
}

void x11_key_hook::type_key(quint32 keycode, bool down, unsigned delay_ms) {
  XTestFakeKeyEvent(display_, keycode, down ? True : False, delay_ms);
  XFlush(display_);
}

quint8 x11_key_hook::virtual_key_of(quint32 keycode) const {
  return keycode < vk_of_keycode_.size() ? vk_of_keycode_[keycode] : 0;
}

QByteArray x11_key_hook::translate(quint32, quint32 scan, const keyboard_state_t &keystate) {
  if (display_ == nullptr) return {};
  XKeyEvent event{};
  event.type = KeyPress;
  event.display = display_;
  event.root = event.window = DefaultRootWindow(display_);
  event.keycode = scan;
  event.same_screen = True;
  if ((keystate[virtual_key::kShift] & kHeld) != 0) event.state |= ShiftMask;
  if ((keystate[virtual_key::kControl] & kHeld) != 0) event.state |= ControlMask;
  if ((keystate[virtual_key::kCapsLock] & kToggled) != 0) event.state |= LockMask;
  if ((keystate[virtual_key::kNumLock] & kToggled) != 0) event.state |= num_lock_mask_;
  if ((keystate[virtual_key::kRightAlt] & kHeld) != 0) event.state |= level3_mask_;
  char text[8];
  KeySym symbol = NoSymbol;
  const int length = XLookupString(&event, text, sizeof text, &symbol, nullptr);
  return QByteArray(text, length);
}

keyboard_state_t x11_key_hook::keyboard_state() {
  keyboard_state_t state = held_;
  if (display_ == nullptr) return state;
  XkbStateRec locks{};
  if (XkbGetState(display_, XkbUseCoreKbd, &locks) == Success) {
    if ((locks.locked_mods & LockMask) != 0) state[virtual_key::kCapsLock] |= kToggled;
    if ((locks.locked_mods & num_lock_mask_) != 0) state[virtual_key::kNumLock] |= kToggled;
  }
  return state;
}

}  // namespace platform
