// The key sender: text from the engine (or the host itself) typed into the
// POS as synthesised key presses. The text is 8-bit: Latin-1 characters,
// LF for Control+J, 0x80-0x8B for F1-F12 and a few codes that pause, hold
// the pop-up windows back around a typed block, or press and release one
// key by its number. Pauses and holds continue from a single-shot timer, so
// the GUI thread never waits.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <bitset>
#include <functional>
#include <optional>

#include "host/keyboard/key_codes.h"
#include "host/core/sys_log.h"

// The key that types a character, and the modifiers it needs.
struct typed_key {
  quint8 vk = 0;
  bool needs_shift = false;
  bool needs_ctrl = false;
};

// Where synthesised keys go.
class key_output {
 public:
  virtual ~key_output() = default;
  // Presses or releases a key by its virtual-key number; false when it has no key.
  virtual bool key(quint8 vk, bool down) = 0;
  // The key that types the 8-bit character c; nothing when the layout has none.
  virtual std::optional<typed_key> key_for(uchar c) = 0;
};

// The virtual key of a single-key code's key number; 0 for a number that
// names no key.
quint8 key_number_to_vk(int number);

class key_sender : public QObject {
  Q_OBJECT

 public:
  struct hooks {
    std::function<bool()> any_popup_visible;
    std::function<void()> hide_windows;
    std::function<void()> restore_windows;
    std::function<void()> bring_pos_window_to_front;
    // Just before every synthesised press or release, so the keyboard hook
    // lets the host's own keys pass.
    std::function<void()> before_synthesised_key;
    // The queue has been typed: nothing waits, no key is held.
    std::function<void()> typing_done;
  };

  static constexpr int kSlowKeysPauseMs = 15;
  static constexpr int kMinBlockDelayMs = 10;
  static constexpr int kPauseUnitMs = 10;
  // The largest block a script types is a few KiB: past this many bytes
  // waiting to be typed, a message is dropped whole.
  static constexpr qsizetype kMaxQueuedBytes = 16384;
  // The pauses one message may ask for, in total. A POS macro waits a few
  // seconds for each of its screens (a pause code asks for 2.55 s at most);
  // a message that asks for more than a minute is no macro, and is dropped
  // whole: a pause cut short would type its keys into the wrong screen.
  static constexpr int kMaxMessagePauseMs = 60000;
  // The pauses waiting in the queue, in total: many messages of short
  // pauses would hold the keys back as long as one of long ones. One
  // message that may be taken always fits an empty queue.
  static constexpr int kMaxQueuedPauseMs = kMaxMessagePauseMs;

  key_sender(key_output &output, hooks callbacks, QObject *parent = nullptr);

  // Queues one message to type; typing starts at once unless a pause or
  // hold is running, which the timer then resumes. Every pause is waited
  // whole. A message whose pauses add up to more than kMaxMessagePauseMs,
  // or that does not fit the queue (kMaxQueuedBytes, kMaxQueuedPauseMs), is
  // logged and dropped whole.
  void send_keys(const QByteArray &text);
  void set_options(bool slow_keys, bool extended_keys, int kbd_form_delay_ms, bool track_focus);

  // When the sender last released a key.
  QDateTime last_key_time() const { return last_key_time_; }
  // The pop-up windows are held back for a typed block.
  bool windows_hidden() const { return windows_hidden_; }
  // A window command came while keys were being typed: the caller has hidden
  // the pop-ups, and the block end it queues next shows them again.
  void hold_windows() { windows_hidden_ = true; }
  // Whether a key was released less than "ms" milliseconds ago.
  bool typed_within(int ms) const {
    return last_key_time_.isValid() && last_key_time_.msecsTo(QDateTime::currentDateTime()) < ms;
  }
  // Nothing queued, nothing waiting on the timer, no key held.
  bool idle() const { return queue_.isEmpty() && !delay_timer_.isActive(); }

 signals:
  void log(const QString &text, event_kind kind);

 private:
  void key_delay_timer_timeout();
  void run_key_sender();
  void start_delay(int ms);
  void synthesise(quint8 vk, bool down);
  void set_modifier(quint8 vk, bool &held, bool wanted);
  void type_key(const typed_key &key);
  void single_key(bool down, uchar number);
  void release_held_keys();

  key_output &output_;
  hooks hooks_;
  QTimer delay_timer_;
  QByteArray queue_;
  // The pauses in the queue and the one being waited, in milliseconds.
  int queued_pause_ms_ = 0;
  int pausing_ms_ = 0;
  bool running_ = false;
  bool shift_down_ = false;
  bool ctrl_down_ = false;
  // Other keys pressed by a single-key code and not yet released by one.
  std::bitset<256> held_;
  bool restore_pending_ = false;
  bool windows_hidden_ = false;
  QDateTime last_key_time_;

  bool slow_keys_ = false;
  bool extended_keys_ = false;
  int kbd_form_delay_ms_ = 0;
  bool track_focus_ = false;
};
