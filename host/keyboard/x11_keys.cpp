#include "host/keyboard/x11_keys.h"

#include <utility>

#include "host/keyboard/x11_key_symbols.h"
#include "host/platform/x11_display.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform {

namespace {

// Numbers no standard key uses, for the keys of punctuation and other
// characters.
constexpr std::pair<quint8, quint8> kSpareVkRanges[] = {{0x92, 0x9F}, {0xBA, 0xE4}};

constexpr uchar kFirstLatin1 = 0x20;
constexpr uchar kLastControlLetter = 26;  // Control+Z

}  // namespace

x11_key_output::x11_key_output() {
  Display *display = open_x11_display();
  if (display == nullptr) {
    reason_ = "no X display";
    return;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    reason_ = "the X server has no XTest extension";
    return;
  }
  display_ = display;
  const auto keycode = [display](KeySym symbol) { return static_cast<quint8>(XKeysymToKeycode(display, symbol)); };
  for (const auto &[vk, symbol] : kNamedKeySymbols) keycodes_[vk] = keycode(symbol);
  for (int i = 0; i < 10; ++i) {
    keycodes_[virtual_key::k0 + i] = keycode(XK_0 + i);
    keycodes_[virtual_key::kNumpad0 + i] = keycode(XK_KP_0 + i);
  }
  for (int i = 0; i < 26; ++i) keycodes_[virtual_key::kA + i] = keycode(XK_a + i);
  for (int i = 0; i <= virtual_key::kF12 - virtual_key::kF1; ++i) keycodes_[virtual_key::kF1 + i] = keycode(XK_F1 + i);
}

x11_key_output::~x11_key_output() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool x11_key_output::key(quint8 vk, bool down) {
  if (display_ == nullptr || keycodes_[vk] == 0) return false;
  XTestFakeKeyEvent(display_, keycodes_[vk], down ? True : False, CurrentTime);
  XFlush(display_);
  return true;
}

std::optional<quint8> x11_key_output::vk_of_keycode(quint8 keycode) {
  for (std::size_t vk = 1; vk < keycodes_.size(); ++vk)
    if (keycodes_[vk] == keycode) return static_cast<quint8>(vk);
  for (const auto &[first, last] : kSpareVkRanges)
    for (int vk = first; vk <= last; ++vk)
      if (keycodes_[vk] == 0) {
        keycodes_[vk] = keycode;
        return static_cast<quint8>(vk);
      }
  return std::nullopt;
}

std::optional<typed_key> x11_key_output::key_for(uchar c) {
  if (display_ == nullptr) return std::nullopt;
  switch (c) {
    case '\b': return typed_key{virtual_key::kBackspace};
    case '\t': return typed_key{virtual_key::kTab};
    case '\r': return typed_key{virtual_key::kReturn};
    case 0x1B: return typed_key{virtual_key::kEscape};
    default: break;
  }
  // Other control characters are Control with their letter.
  if (c >= 1 && c <= kLastControlLetter) return typed_key{static_cast<quint8>(virtual_key::kA + c - 1), false, true};
  if (c < kFirstLatin1) return std::nullopt;
  // Latin-1 characters are their own key symbols.
  const KeySym symbol = c;
  const KeyCode keycode = XKeysymToKeycode(display_, symbol);
  if (keycode == 0) return std::nullopt;
  bool shifted = false;
  if (XkbKeycodeToKeysym(display_, keycode, 0, 0) == symbol)
    shifted = false;
  else if (XkbKeycodeToKeysym(display_, keycode, 0, 1) == symbol)
    shifted = true;
  else
    return std::nullopt;  // only on a level this sender cannot reach
  const std::optional<quint8> vk = vk_of_keycode(keycode);
  if (!vk) return std::nullopt;
  return typed_key{*vk, shifted, false};
}

}  // namespace platform
