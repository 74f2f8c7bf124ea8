#include "host/keyboard/key_sender.h"

#include <algorithm>
#include <utility>

#include "host/core/global.h"

quint8 key_number_to_vk(int number) {
  switch (number) {
    case 44:
    case 57:
      return virtual_key::kShift;
    case 58:
    case 64:
      return virtual_key::kControl;
    case 79: return virtual_key::kLeft;
    case 80: return virtual_key::kHome;
    case 81: return virtual_key::kEnd;
    case 83: return virtual_key::kUp;
    case 84: return virtual_key::kDown;
    case 89: return virtual_key::kRight;
    case 91: return virtual_key::kNumpad0 + 7;
    case 92: return virtual_key::kNumpad0 + 4;
    case 93: return virtual_key::kNumpad0 + 1;
    case 95: return virtual_key::kDivide;
    case 96: return virtual_key::kNumpad0 + 8;
    case 97: return virtual_key::kNumpad0 + 5;
    case 98: return virtual_key::kNumpad0 + 2;
    case 99: return virtual_key::kNumpad0;
    case 100: return virtual_key::kMultiply;
    case 101: return virtual_key::kNumpad0 + 9;
    case 102: return virtual_key::kNumpad0 + 6;
    case 103: return virtual_key::kNumpad0 + 3;
    case 104: return virtual_key::kDecimal;
    case 105: return virtual_key::kSubtract;
    case 106: return virtual_key::kAdd;
    case 110: return virtual_key::kEscape;
    default:
      if (number >= virtual_key::kF1 && number <= virtual_key::kF12) return static_cast<quint8>(number);
      return 0;
  }
}

namespace {

// The time a pause code asks for: its byte in tens of milliseconds; nought
// is the shortest the timer gives.
int pause_ms(uchar tens) { return tens == 0 ? 1 : tens * key_sender::kPauseUnitMs; }

// One message read code by code as the sender reads it (a pause or a
// single-key code takes the byte after it): the pauses it asks for in
// total, and its text with a code missing its byte at the end left out, so
// that a message never reaches into the next one.
struct paced_message {
  QByteArray text;
  qint64 pause_ms = 0;
};

paced_message read_message(const QByteArray &message) {
  paced_message paced;
  paced.text.reserve(message.size());
  for (qsizetype i = 0; i < message.size(); ++i) {
    const auto c = static_cast<uchar>(message[i]);
    if (c == key_code::kPause || c == key_code::kKeyDown || c == key_code::kKeyUp) {
      if (i + 1 == message.size()) break;
      const auto argument = static_cast<uchar>(message[i + 1]);
      if (c == key_code::kPause) paced.pause_ms += pause_ms(argument);
      paced.text += static_cast<char>(c);
      paced.text += static_cast<char>(argument);
      ++i;
      continue;
    }
    paced.text += static_cast<char>(c);
  }
  return paced;
}

}  // namespace

key_sender::key_sender(key_output &output, hooks callbacks, QObject *parent)
    : QObject(parent), output_(output), hooks_(std::move(callbacks)), delay_timer_(this) {
  delay_timer_.setObjectName("KeyDelayTimer");
  delay_timer_.setSingleShot(true);
  // Pauses are the engine's timing: never cut short.
  delay_timer_.setTimerType(Qt::PreciseTimer);
  connect(&delay_timer_, &QTimer::timeout, this, &key_sender::key_delay_timer_timeout);
}

void key_sender::set_options(bool slow_keys, bool extended_keys, int kbd_form_delay_ms, bool track_focus) {
  slow_keys_ = slow_keys;
  extended_keys_ = extended_keys;
  kbd_form_delay_ms_ = kbd_form_delay_ms;
  track_focus_ = track_focus;
}

void key_sender::send_keys(const QByteArray &text) {
  const paced_message paced = read_message(text);
  const QString message = "Keys dropped: a message of " + QString::number(text.size()) + " bytes ";
  if (paced.pause_ms > kMaxMessagePauseMs) {
    emit log(message + "asks for " + QString::number(paced.pause_ms) + " ms of pauses, more than the " +
                 QString::number(kMaxMessagePauseMs) + " ms one message may",
             seError);
    return;
  }
  // Keys typed long after they came would land in whatever the POS shows
  // then; a message is taken whole or not at all, as half a block would
  // type half a command.
  if (queue_.size() + paced.text.size() > kMaxQueuedBytes || queued_pause_ms_ + paced.pause_ms > kMaxQueuedPauseMs) {
    emit log(message + "does not fit behind the " + QString::number(queue_.size()) + " bytes and " +
                 QString::number(queued_pause_ms_) + " ms of pauses still to type",
             seError);
    return;
  }
  // The count takes a framing code at each end for granted. What is typed
  // may be a card number or a PIN: the characters are shown only when
  // debugging.
  QString line = "Send keys (" + QString::number(text.size() - 2) + ")";
  if (debug_mode()) line += ' ' + QString::fromLatin1(text.mid(1, 6)) + "...";
  emit log(line, seInfo);

  // A running timer resumes the queue by itself, after its pause or hold.
  const bool start_now = !delay_timer_.isActive();
  queue_ += paced.text;
  queued_pause_ms_ += static_cast<int>(paced.pause_ms);
  if (start_now && !running_) run_key_sender();
}

void key_sender::key_delay_timer_timeout() {
  delay_timer_.stop();
  queued_pause_ms_ -= std::exchange(pausing_ms_, 0);
  if (restore_pending_) {
    restore_pending_ = false;
    if (hooks_.restore_windows) hooks_.restore_windows();
  }
  run_key_sender();
}

void key_sender::start_delay(int ms) { delay_timer_.start(ms); }

void key_sender::synthesise(quint8 vk, bool down) {
  if (hooks_.before_synthesised_key) hooks_.before_synthesised_key();
  output_.key(vk, down);
  if (!down) last_key_time_ = QDateTime::currentDateTime();
}

void key_sender::set_modifier(quint8 vk, bool &held, bool wanted) {
  if (held == wanted) return;
  synthesise(vk, wanted);
  held = wanted;
}

void key_sender::type_key(const typed_key &key) {
  set_modifier(virtual_key::kShift, shift_down_, key.needs_shift);
  set_modifier(virtual_key::kControl, ctrl_down_, key.needs_ctrl);
  synthesise(key.vk, true);
  synthesise(key.vk, false);
}

void key_sender::single_key(bool down, uchar number) {
  const quint8 vk = extended_keys_ ? key_number_to_vk(number) : 0;
  if (vk == 0) return;
  if (vk == virtual_key::kShift)
    shift_down_ = down;
  else if (vk == virtual_key::kControl)
    ctrl_down_ = down;
  else
    held_[vk] = down;
  synthesise(vk, down);
}

void key_sender::release_held_keys() {
  for (int vk = 0; vk < static_cast<int>(held_.size()); ++vk)
    if (held_[vk]) {
      held_[vk] = false;
      synthesise(static_cast<quint8>(vk), false);
    }
  set_modifier(virtual_key::kShift, shift_down_, false);
  set_modifier(virtual_key::kControl, ctrl_down_, false);
}

void key_sender::run_key_sender() {
  running_ = true;
  delay_timer_.stop();
  const auto take = [this] {
    const auto c = static_cast<uchar>(queue_.front());
    queue_.remove(0, 1);
    return c;
  };
  while (!queue_.isEmpty()) {
    const uchar c = take();
    switch (c) {
      case key_code::kPause:
        if (queue_.isEmpty()) break;
        // Counted as still to come until it has passed.
        pausing_ms_ = pause_ms(take());
        start_delay(pausing_ms_);
        running_ = false;
        return;
      case key_code::kBlockStart:
        windows_hidden_ = false;
        if (hooks_.any_popup_visible && hooks_.any_popup_visible()) {
          windows_hidden_ = true;
          if (hooks_.hide_windows) hooks_.hide_windows();
          start_delay(std::max(kbd_form_delay_ms_, kMinBlockDelayMs));
          if (track_focus_ && hooks_.bring_pos_window_to_front) hooks_.bring_pos_window_to_front();
          running_ = false;
          return;
        }
        break;
      case key_code::kBlockEnd:
        if (windows_hidden_) {
          windows_hidden_ = false;
          start_delay(std::max(kbd_form_delay_ms_, kMinBlockDelayMs));
          restore_pending_ = true;
          running_ = false;
          return;
        }
        break;
      case key_code::kKeyDown:
      case key_code::kKeyUp:
        if (!queue_.isEmpty()) single_key(c == key_code::kKeyDown, take());
        break;
      case key_code::kLineFeed: type_key({virtual_key::kJ, false, true}); break;
      default:
        if (c >= key_code::kF1 && c <= key_code::kF12)
          type_key({static_cast<quint8>(c - key_code::kF1 + virtual_key::kF1), false, false});
        else if (const std::optional<typed_key> key = output_.key_for(c))
          type_key(*key);
        break;
    }
    if (slow_keys_) {
      // The next key, or the release of held keys, follows on the tick.
      start_delay(kSlowKeysPauseMs);
      running_ = false;
      return;
    }
  }
  release_held_keys();
  running_ = false;
  if (hooks_.typing_done) hooks_.typing_done();
}
