#include "host/keyboard/keyboard_wedge.h"

#include <limits>
#include <utility>

#include "host/core/global.h"

namespace {

constexpr quint8 kKeyHeld = 0x80;
constexpr char kCarriageReturn = '\r';
constexpr char kStartOfText = '\x02';
constexpr char kEndOfText = '\x03';
// F1 to F12 are captured as these characters: the virtual key + 0x10.
constexpr quint32 kFunctionKeyOffset = 0x10;
constexpr int kFirstFunctionChar = 0x80;
constexpr int kLastFunctionChar = 0x8B;

bool is_alt(quint32 key) { return key == virtual_key::kLeftAlt || key == virtual_key::kRightAlt; }

bool held(const keyboard_state_t &state, quint32 key) { return (state[key] & kKeyHeld) != 0; }

// The title in the engine's 16-bit form as 8-bit text: each character and a
// NUL, which the engine widens back byte for byte.
QByteArray title_as_wide(const QString &title) {
  QByteArray wide;
  for (const QChar c : title) {
    wide += c.unicode() <= 0xFF ? static_cast<char>(c.unicode()) : '?';
    wide += '\0';
  }
  return wide;
}

// Digits only, within an int.
std::optional<int> decimal_number(const QByteArray &digits) {
  qint64 value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

QString printable_keys(const QByteArray &text) {
  QString shown;
  for (const char byte : text) {
    const int code = static_cast<quint8>(byte);
    if (code < 32) {
      shown += '[' + QString::number(code) + ']';
    } else if (code < kFirstFunctionChar) {
      shown += QChar(code);
    } else if (code <= kLastFunctionChar) {
      shown += "<F" + QString::number(code - kFirstFunctionChar + 1) + '>';
    }
  }
  return shown;
}

keyboard_wedge::keyboard_wedge(key_layout &layout, outputs out, qint64 now_ms, QObject *parent)
    : QObject(parent), layout_(layout), out_(std::move(out)), last_replay_time_(now_ms) {
  captured_keys_.reserve(kMaxCapturedKeys);
}

void keyboard_wedge::set_options(int min_len, int capture_time_ms, int title_track, const QString &pos_title) {
  min_len_ = min_len;
  capture_time_ms_ = capture_time_ms;
  title_track_ = title_track;
  pos_title_ = pos_title;
}

bool keyboard_wedge::key_event(const key_record &key, qint64 now_ms) {
  const bool in_burst = !captured_keys_.empty();
  if (injected_count_ > 0 || !out_.hook_allowed() || (!in_burst && now_ms - last_replay_time_ <= kReplayGapMs) ||
      key.vk == virtual_key::kNumLock) {
    if (injected_count_ > 0) --injected_count_;
    return false;
  }

  deadline_.reset();
  if (!in_burst) {
    keystate_ = layout_.keyboard_state();
    left_alt_down_ = right_alt_down_ = false;
  }
  const bool recorded = captured_keys_.size() < kMaxCapturedKeys;
  if (recorded) {
    captured_keys_.push_back(key);
    if (is_alt(key.vk)) {
      bool &this_alt = key.vk == virtual_key::kLeftAlt ? left_alt_down_ : right_alt_down_;
      if (key.down) {
        if (!left_alt_down_ && !right_alt_down_) alt_digits_.clear();
        this_alt = true;
      } else {
        this_alt = false;
        alt_released();
      }
    }
  }

  const QByteArray ch = key_to_char(key);
  if ((ch == QByteArray(1, kHotKey) || ch == QByteArray(1, kShiftedHotKey)) && out_.hot_key_opens()) {
    // Only an event of the burst is taken back out (past the cap it never got
    // in).
    if (recorded) captured_keys_.pop_back();
    out_.open_console();
  } else if (ch.size() == 1) {
    (left_alt_down_ || right_alt_down_ ? alt_digits_ : captured_text_) += ch;
  }
  deadline_ = now_ms + capture_time_ms_;
  return true;
}

// Alt+keypad: the digits typed while Alt was held give the character of
// that code; a leading 0 (the ANSI form) is dropped. They are used up, so a
// later release without its press (Alt held into a burst) adds nothing.
void keyboard_wedge::alt_released() {
  QByteArray digits = std::exchange(alt_digits_, {});
  if (digits.startsWith('0')) digits.remove(0, 1);
  if (digits.isEmpty()) return;
  if (const std::optional<int> code = decimal_number(digits)) {
    captured_text_ += static_cast<char>(*code & 0xFF);
  } else {
    capture_valid_ = false;
    captured_text_ += '?';
  }
}

QByteArray keyboard_wedge::key_to_char(const key_record &key) {
  const quint32 index = key.vk & 0xFF;
  keystate_[index] = key.down ? keystate_[index] | kKeyHeld : keystate_[index] & ~kKeyHeld;
  keystate_[virtual_key::kShift] = keystate_[virtual_key::kLeftShift] | keystate_[virtual_key::kRightShift];
  keystate_[virtual_key::kControl] = keystate_[virtual_key::kLeftControl] | keystate_[virtual_key::kRightControl];
  if (!key.down) return {};
  if (key.vk >= virtual_key::kF1 && key.vk <= virtual_key::kF12 && !held(keystate_, virtual_key::kShift) &&
      !held(keystate_, virtual_key::kControl)) {
    return QByteArray(1, static_cast<char>(key.vk + kFunctionKeyOffset));
  }
  const QByteArray produced = layout_.translate(key.vk, key.scan, keystate_);
  return produced.size() == 1 ? produced : QByteArray();
}

void keyboard_wedge::end_burst(qint64 now_ms) {
  if (!deadline_) return;
  deadline_.reset();
  const bool scan = captured_text_.size() >= min_len_ && capture_valid_;
  // Captured keys may hold PINs or card numbers: only DEBUG shows them.
  if (debug_mode()) {
    emit log(QStringLiteral("%1 of %2 key events: %3")
                 .arg(scan ? "Scan" : "Replay")
                 .arg(captured_keys_.size())
                 .arg(logged_text(printable_keys(captured_text_))),
             seInfo);
  }
  if (scan) {
    out_.show_scan(printable_keys(captured_text_));
    if (out_.engine_unusable()) {
      out_.send_keys(captured_text_);
    } else {
      send_scan(captured_text_);
    }
    clear_burst();
  } else {
    replay_keys(now_ms);
  }
}

QByteArray keyboard_wedge::engine_message(const QByteArray &text, const QString &title) const {
  switch (title_track_) {
    case 0:
      return text;
    case 1:
      return text + '\0' + title_as_wide(title);
    case 2:
      return title == pos_title_ ? text : kForeignWindowMarker + text;
    default:
      return {};
  }
}

void keyboard_wedge::send_scan(const QByteArray &captured) {
  QByteArray text = captured;
  const bool cr_prefix = text.startsWith(kCarriageReturn);
  if (cr_prefix) text.remove(0, 1);
  out_.set_cr_prefix(cr_prefix);
  if (text.startsWith(kStartOfText) && !text.endsWith(kEndOfText)) text.remove(0, 1);
  const QString title = out_.pos_window_title();
  emit log("Window: " + logged_text(title), seInfo);
  if (out_.send_to_engine(engine_message(text, title))) {
    emit log(QStringLiteral("Sent HID Data To Slave"), seInfo);
    out_.set_network(true);
    return;
  }
  emit log(QStringLiteral("Could not send HID Data To Slave"), seError);
  out_.set_network(false);
  out_.send_keys(static_cast<char>(key_code::kBlockStart) +
                 (cr_prefix ? QByteArray(1, kCarriageReturn) : QByteArray()) + text +
                 static_cast<char>(key_code::kBlockEnd));
}

void keyboard_wedge::replay_keys(qint64 now_ms) {
  last_replay_time_ = now_ms;
  // Counted before they are made: the hook sees them as they are typed.
  if (hook_sees_synthesised_) injected_count_ += static_cast<int>(captured_keys_.size());
  const std::vector<key_record> keys = std::exchange(captured_keys_, {});
  if (!keys.empty()) out_.replay(keys);
  clear_burst();
}

void keyboard_wedge::clear_burst() {
  captured_keys_.clear();
  captured_keys_.reserve(kMaxCapturedKeys);
  captured_text_.clear();
  capture_valid_ = true;
  deadline_.reset();
}
