// The keyboard wedge's hook on the X server. Every keyboard device but the
// synthetic one that XTest types through is grabbed, device by device, over
// a connection of the hook's own: while grabbed, a keyboard's keys come to
// the hook only, as a low-level hook swallows them. A key the wedge lets
// pass, and a burst it replays, are typed again through XTest, so the host's
// own synthesised keys never come back to the hook. Keyboards plugged in
// later are grabbed as they appear; a keyboard another program holds is
// tried again every second. The keyboards grabbed are listed for the
// watchdog, which gives them back to the desktop while the host does not
// answer; a keyboard given back is taken again once the host goes on.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "host/keyboard/keyboard_wedge.h"
#include "host/platform/x11_held_keyboards.h"

struct _XDisplay;

namespace platform {

class x11_key_hook : public QObject, public key_layout {
  Q_OBJECT

 public:
  // Given every key a grabbed keyboard sends; true when it is swallowed,
  // false to let it pass to the focused window at once.
  using key_handler = std::function<bool(const key_record &)>;

  // Connects to $DISPLAY; unavailable without it, XInput 2 or XTest.
  explicit x11_key_hook(QObject *parent = nullptr);
  ~x11_key_hook() override;
  x11_key_hook(const x11_key_hook &) = delete;
  x11_key_hook &operator=(const x11_key_hook &) = delete;

  bool available() const { return display_ != nullptr; }
  QString unavailable_reason() const { return reason_; }

  void install(key_handler handler);
  // Gives every keyboard back to the desktop.
  void remove();
  bool installed() const { return installed_; }

  // Types the events again as their keyboard would have, "spacing_ms"
  // apart (the server waits, not the host).
  void replay(const std::vector<key_record> &keys, unsigned spacing_ms);

  // key_layout: the server's keymap; the scan code is the X key code.
  QByteArray translate(quint32 vk, quint32 scan, const keyboard_state_t &keystate) override;
  keyboard_state_t keyboard_state() override;

  // The host's virtual key of an X key code, 0 for keys it has no name for.
  quint8 virtual_key_of(quint32 keycode) const;

 signals:
  // Another program attached a grabbed keyboard to its master again.
  void keyboard_given_back(int device);

 private:
  struct grab {
    int master = 0;            // the master keyboard it was attached to
    unsigned long serial = 0;  // of the grab's request
  };

  void read_events();
  void grab_keyboards();
  void ungrab_keyboards();
  bool is_synthetic_keyboard(int device);
  // A key event its old grab brought after the keyboard was given back.
  bool seen_by_desktop(int device, unsigned long serial) const;
  void publish_held(const std::map<int, grab> &held);
  void key_from_keyboard(quint32 keycode, bool down);
  void type_key(quint32 keycode, bool down, unsigned delay_ms);

  _XDisplay *display_ = nullptr;
  QString reason_;
  int xi_opcode_ = 0;
  unsigned long xtest_property_ = 0;  // the Atom that marks XTest's devices
  unsigned num_lock_mask_ = 0;
  unsigned level3_mask_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer retry_timer_;
  bool installed_ = false;
  key_handler handler_;
  std::map<int, grab> grabbed_;
  // Given back by another program, their old grabs not yet let go.
  std::set<int> given_back_;
  // Key events of a keyboard given back are the desktop's up to this serial.
  std::map<int, unsigned long> keys_seen_before_;
  std::vector<held_keyboard> published_;
  keyboard_state_t held_{};  // keys of grabbed keyboards now down, by virtual key
  std::array<quint8, 256> vk_of_keycode_{};
};

}  // namespace platform
