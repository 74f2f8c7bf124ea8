// The key sender's keys on the X server: XTest key events on a connection of
// its own, so they reach whichever window has the focus as real keys would.
// Virtual-key numbers go to key symbols and on to the server's key codes;
// a character is typed by the key that the server's keymap gives it.
#pragma once

#include <QString>
#include <array>
#include <optional>

#include "host/keyboard/key_sender.h"

struct _XDisplay;

namespace platform {

class x11_key_output : public key_output {
 public:
  // Opens the display named by DISPLAY.
  x11_key_output();
  ~x11_key_output() override;
  x11_key_output(const x11_key_output &) = delete;
  x11_key_output &operator=(const x11_key_output &) = delete;

  // False without a display or its XTest extension; then keys do nothing.
  bool available() const { return display_ != nullptr; }
  QString unavailable_reason() const { return reason_; }

  bool key(quint8 vk, bool down) override;
  std::optional<typed_key> key_for(uchar c) override;

 private:
  // The virtual key of a key code: a standard one when the code has it,
  // else one of the spare numbers, given out as characters need them.
  std::optional<quint8> vk_of_keycode(quint8 keycode);

  _XDisplay *display_ = nullptr;
  QString reason_;
  // Key code of each virtual key, 0 for none.
  std::array<quint8, 256> keycodes_{};
};

}  // namespace platform
