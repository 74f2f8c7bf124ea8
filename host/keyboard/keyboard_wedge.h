// The keyboard wedge: scanners that act as keyboards type a scan as a fast
// burst of key events. The hook swallows every burst; when no key came for
// CaptureTime ms the burst ends and is either a scan (long enough and well
// formed), sent to the engine as keyboard data, or ordinary typing, replayed
// unchanged. The class holds no timer and no platform hook: the platform
// feeds it key events with a clock value and calls end_burst() when
// burst_deadline() has passed; what it does goes out through callbacks.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QtGlobal>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "host/keyboard/key_codes.h"
#include "host/core/sys_log.h"

// Virtual-key numbers the wedge looks at (the host's key vocabulary).
// One key event as the hook saw it.
struct key_record {
  quint32 vk;
  quint32 scan;
  bool down;      // a press: the key-up flag is clear
  bool extended;  // the extended-key flag is set
  friend bool operator==(const key_record &, const key_record &) = default;
};

using keyboard_state_t = std::array<quint8, 256>;

// The keyboard layout: what a key gives and the state of every key.
class key_layout {
 public:
  virtual ~key_layout() = default;
  // The characters a press gives with "keystate" (bit 0x80 = held): none,
  // one, or two when a dead key could not combine.
  virtual QByteArray translate(quint32 vk, quint32 scan, const keyboard_state_t &keystate) = 0;
  // The state of every key now; taken at the start of a burst.
  virtual keyboard_state_t keyboard_state() = 0;
};

// The display form of captured text: control characters as "[13]", F1 to
// F12 (0x80 to 0x8B) as "<F1>" to "<F12>", codes from 0x8C up left out.
QString printable_keys(const QByteArray &text);

class keyboard_wedge : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxCapturedKeys = 1500;
  // After a replay no burst starts for this long, so typing is not held up.
  static constexpr qint64 kReplayGapMs = 120;
  static constexpr char kHotKey = '`';
  static constexpr char kShiftedHotKey = '~';
  // Frames a scan typed into the POS when the engine did not take it.
  // Put before the scan when the POS window is not the remembered one.
  static constexpr char kForeignWindowMarker[] = "`Z8`";

  // What the wedge asks of the rest of the host.
  struct outputs {
    std::function<bool()> hook_allowed;     // no host window that takes keys is shown
    std::function<bool()> hot_key_opens;    // main window hidden and HotKey on
    std::function<void()> open_console;     // show the main window
    std::function<bool()> engine_unusable;  // no engine to send a scan to
    std::function<bool(const QByteArray &kind1_message)> send_to_engine;
    std::function<void(const QByteArray &keys)> send_keys;  // the key sender's queue
    std::function<void(const std::vector<key_record> &)> replay;
    std::function<QString()> pos_window_title;       // the focus tracker's POS window
    std::function<void(const QString &)> show_scan;  // the scan display; restarts its timer
    std::function<void(bool)> set_network;
    // Whether the last scan sent to the engine began with CR: the engine's
    // text typed back and its scanner output then get one in front.
    std::function<void(bool)> set_cr_prefix;
  };

  // "now_ms" is the clock at start-up, which counts as a replay: keys of
  // the first kReplayGapMs pass.
  keyboard_wedge(key_layout &layout, outputs out, qint64 now_ms, QObject *parent = nullptr);

  // Before the first key: MinLen, CaptureTime, TrackPOSTitle (0 text, 1 text
  // and title, 2 marker unless the title is "pos_title") and POSTitle.
  void set_options(int min_len, int capture_time_ms, int title_track, const QString &pos_title);

  // One key event; true when it is swallowed. A swallowed event (re)arms
  // the burst deadline.
  bool key_event(const key_record &key, qint64 now_ms);
  // When end_burst() is due: CaptureTime after the burst's last event.
  std::optional<qint64> burst_deadline() const { return deadline_; }
  // The burst is over: send it as a scan or replay it. Nothing without one.
  void end_burst(qint64 now_ms);

  // Whether the hook sees the keys the host synthesises (and so must count
  // them through); a hook that grabs the keyboards never does.
  void set_hook_sees_synthesised(bool sees) { hook_sees_synthesised_ = sees; }
  // The host synthesised one key event: the next one seen passes.
  void note_injected() {
    if (hook_sees_synthesised_) ++injected_count_;
  }
  int injected_count() const { return injected_count_; }
  // Without a hook no synthesised event will be seen.
  void hook_removed() { injected_count_ = 0; }

 signals:
  void log(const QString &text, event_kind kind);

 private:
  QByteArray key_to_char(const key_record &key);
  void alt_released();
  QByteArray engine_message(const QByteArray &text, const QString &title) const;
  void send_scan(const QByteArray &text);
  void replay_keys(qint64 now_ms);
  void clear_burst();

  key_layout &layout_;
  outputs out_;

  int min_len_ = 0;
  qint64 capture_time_ms_ = 0;
  int title_track_ = 0;
  QString pos_title_;

  std::vector<key_record> captured_keys_;
  QByteArray captured_text_;
  bool capture_valid_ = true;
  QByteArray alt_digits_;
  bool left_alt_down_ = false;
  bool right_alt_down_ = false;
  keyboard_state_t keystate_{};
  qint64 last_replay_time_;
  int injected_count_ = 0;
  bool hook_sees_synthesised_ = true;
  std::optional<qint64> deadline_;
};
