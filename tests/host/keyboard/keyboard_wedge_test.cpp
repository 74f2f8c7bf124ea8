// The keyboard wedge on a fake clock with a US layout stand-in: bursts that
// are scans and bursts that are typing, the scan's message, Alt codes, the
// hot key, the cap on a burst, keys that pass, captured keys kept out of the
// log, and random key streams that must lose no key.
#include "host/keyboard/keyboard_wedge.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>

#include "host/core/global.h"
#include "sandbox.h"

void PrintTo(const key_record &key, std::ostream *out) {
  *out << "{vk " << key.vk << " scan " << key.scan << (key.down ? " down" : " up") << (key.extended ? " ext}" : "}");
}

namespace {

constexpr quint32 kReturn = 13;
constexpr quint32 kF5 = 116;
constexpr quint32 kKeypad0 = 96;
constexpr quint32 kGrave = 192;
constexpr quint32 kDeadQuote = 222;  // a dead key that cannot combine: two characters
constexpr qint64 kCaptureMs = 30;
constexpr qint64 kSlowKeyMs = 15;

// Bytes of a literal, NULs included.
template <std::size_t N>
QByteArray bytes(const char (&text)[N]) {
  return QByteArray(text, N - 1);
}

// What a US layout gives, as ToAscii would.
class us_layout : public key_layout {
 public:
  QByteArray translate(quint32 key, quint32, const keyboard_state_t &state) override {
    const bool shift = state[virtual_key::kShift] & 0x80;
    const bool control = state[virtual_key::kControl] & 0x80;
    const bool letter = key >= 'A' && key <= 'Z';
    if (control) return letter ? QByteArray(1, static_cast<char>(key - 64)) : QByteArray();
    if (letter) return QByteArray(1, static_cast<char>(shift ? key : key + 32));
    if (key >= '0' && key <= '9') return QByteArray(1, shift ? ")!@#$%^&*("[key - '0'] : static_cast<char>(key));
    if (key >= kKeypad0 && key <= kKeypad0 + 9) return QByteArray(1, static_cast<char>('0' + key - kKeypad0));
    if (key == kGrave) return shift ? "~" : "`";
    if (key == kDeadQuote) return "''";
    if (key == kReturn) return "\r";
    if (key == ' ') return " ";
    return {};
  }
  keyboard_state_t keyboard_state() override { return {}; }
};

struct step {
  qint64 at;
  key_record key;
  bool inject = false;  // the key sender made a key: note it, no event
};

// Key events on a clock: each comes "gap" ms after the one before unless
// wait() says otherwise.
struct stream {
  std::vector<step> steps;
  qint64 t = 1000;
  qint64 next_gap = 2;

  stream &key(quint32 vk, bool down) {
    t += std::exchange(next_gap, 2);
    steps.push_back({t, {vk, vk * 3, down, vk == virtual_key::kRightControl}});
    return *this;
  }
  stream &tap(quint32 vk) { return key(vk, true).key(vk, false); }
  stream &with(quint32 modifier, quint32 vk) { return key(modifier, true).tap(vk).key(modifier, false); }
  stream &wait(qint64 ms) {
    next_gap = ms;
    return *this;
  }
  stream &inject() {
    steps.push_back({t, {}, true});
    return *this;
  }
  // Characters as a scanner types them on a US layout.
  stream &text(const QByteArray &chars) {
    for (const char c : chars) {
      if (c >= 'A' && c <= 'Z') {
        with(virtual_key::kLeftShift, c);
      } else if (c >= 'a' && c <= 'z') {
        tap(c - 32);
      } else if (c >= 1 && c <= 26 && c != '\r') {
        with(virtual_key::kLeftControl, c + 64);
      } else if (c == '\r') {
        tap(kReturn);
      } else if (c == '`') {
        tap(kGrave);
      } else {
        tap(static_cast<quint8>(c));
      }
    }
    return *this;
  }
};

// The wedge with every output recorded. Bursts end when their deadline has
// passed, and replayed keys come back through the hook at once, as they do
// on a real desktop.
struct rig {
  us_layout layout;
  bool allowed = true;
  bool hot_key = false;
  bool unusable = false;
  bool send_ok = true;
  QString title = "POS";

  std::vector<QByteArray> messages;
  std::vector<QByteArray> typed;
  std::vector<std::vector<key_record>> replays;
  std::vector<qint64> replay_times;
  std::vector<QString> shown;
  std::vector<bool> network;
  std::vector<bool> cr_prefix;
  int consoles = 0;
  QStringList logs;
  qint64 now = 0;

  // Swallowed events of the current burst that must come out again in a
  // replay: all but a hot key, up to the cap.
  std::vector<key_record> pending;

  keyboard_wedge wedge{layout,
                       {.hook_allowed = [this] { return allowed; },
                        .hot_key_opens = [this] { return hot_key; },
                        .open_console = [this] { ++consoles; },
                        .engine_unusable = [this] { return unusable; },
                        .send_to_engine =
                            [this](const QByteArray &m) {
                              messages.push_back(m);
                              return send_ok;
                            },
                        .send_keys = [this](const QByteArray &k) { typed.push_back(k); },
                        .replay =
                            [this](const std::vector<key_record> &keys) {
                              replays.push_back(keys);
                              replay_times.push_back(now);
                            },
                        .pos_window_title = [this] { return title; },
                        .show_scan = [this](const QString &s) { shown.push_back(s); },
                        .set_network = [this](bool on) { network.push_back(on); },
                        .set_cr_prefix = [this](bool on) { cr_prefix.push_back(on); }},
                       0};

  rig() {
    wedge.set_options(5, kCaptureMs, 0, "POS");
    QObject::connect(&wedge, &keyboard_wedge::log, [this](const QString &text, event_kind) { logs << text; });
  }

  bool feed(const key_record &key, qint64 at) {
    finish_until(at);
    now = at;
    const int consoles_before = consoles;
    const bool swallowed = wedge.key_event(key, at);
    if (swallowed) {
      EXPECT_EQ(wedge.burst_deadline(), at + kCaptureMs) << "a swallowed key arms the deadline";
      if (consoles == consoles_before && pending.size() < keyboard_wedge::kMaxCapturedKeys) pending.push_back(key);
    }
    return swallowed;
  }

  // Ends a burst whose deadline is not after "at", "late" ms after it.
  void finish_until(qint64 at, qint64 late = 0) {
    const std::optional<qint64> deadline = wedge.burst_deadline();
    if (!deadline || *deadline > at) return;
    now = std::min(at, *deadline + late);
    const std::size_t replays_before = replays.size();
    const std::size_t shown_before = shown.size();
    const std::size_t messages_before = messages.size();
    const std::size_t typed_before = typed.size();
    wedge.end_burst(now);
    EXPECT_FALSE(wedge.burst_deadline());
    if (shown.size() > shown_before) {
      // A scan goes to the engine once, or is typed into the POS.
      EXPECT_EQ(messages.size(), messages_before + (unusable ? 0 : 1));
      EXPECT_EQ(typed.size(), typed_before + (unusable || !send_ok ? 1 : 0));
    }
    if (replays.size() > replays_before) {
      EXPECT_EQ(shown.size(), shown_before) << "a burst is a scan or replayed, not both";
      EXPECT_EQ(replays.back(), pending) << "the replay is the burst as it was swallowed";
      // Paced as with SlowKeys, so the last come long after the replay began.
      qint64 echo_at = now;
      for (const key_record &key : replays.back()) {
        EXPECT_FALSE(wedge.key_event(key, echo_at += kSlowKeyMs)) << "a replayed key";
      }
      EXPECT_EQ(wedge.injected_count(), 0);
    } else if (shown.size() == shown_before) {
      EXPECT_TRUE(pending.empty()) << "swallowed keys neither sent nor replayed";
    }
    pending.clear();
  }

  // 's' for each key swallowed, 'p' for each that passed; then any burst ends.
  std::string run(const stream &keys) {
    std::string outcome;
    for (const step &s : keys.steps) {
      if (s.inject) {
        finish_until(s.at);
        wedge.note_injected();
      } else {
        outcome += feed(s.key, s.at) ? 's' : 'p';
      }
    }
    finish_until(std::numeric_limits<qint64>::max());
    return outcome;
  }
};

struct wedge_case {
  const char *name;
  stream keys;
  std::function<void(rig &)> setup = [](rig &) {};
  std::string outcome = {};  // empty: every key swallowed
  std::vector<QByteArray> messages = {};
  std::vector<QByteArray> typed = {};
  std::vector<std::size_t> replayed = {};  // events of each replay
  std::vector<QString> shown = {};
  int consoles = 0;
};

stream taps(quint32 vk, int count) {
  stream s;
  for (int i = 0; i < count; ++i) s.tap(vk);
  return s;
}

TEST(KeyboardWedge, BurstsBecomeScansOrReplays) {
  const auto options = [](int min_len, int track, const char *pos_title) {
    return [=](rig &r) { r.wedge.set_options(min_len, kCaptureMs, track, pos_title); };
  };
  const stream alt_0065 = stream()
                              .key(virtual_key::kLeftAlt, true)
                              .tap(kKeypad0)
                              .tap(kKeypad0)
                              .tap(kKeypad0 + 6)
                              .tap(kKeypad0 + 5)
                              .key(virtual_key::kLeftAlt, false);
  // clang-format off
  const wedge_case cases[] = {
      {.name = "twelve characters ending in CR are one message", .keys = stream().text("0123456789A\r"),
       .messages = {"0123456789A\r"}, .shown = {"0123456789A[13]"}},
      {.name = "three characters are replayed", .keys = stream().text("abc"), .replayed = {6}},
      {.name = "a key 100 ms after a replay passes, one 130 ms after starts a burst",
       .keys = stream().text("ab").wait(kCaptureMs + 100).tap('C').wait(28).tap('D'),
       .outcome = "ssss" "pp" "ss", .replayed = {4, 2}},
      {.name = "title tracking 1 adds the title as 16-bit characters", .keys = stream().text("ABCDEF"),
       .setup = options(5, 1, "POS"), .messages = {bytes("ABCDEF\0P\0O\0S\0")}, .shown = {"ABCDEF"}},
      {.name = "title tracking 2 marks a scan into another window", .keys = stream().text("ABCDEF"),
       .setup = [](rig &r) {
         r.wedge.set_options(5, kCaptureMs, 2, "POS");
         r.title = "Register";
       },
       .messages = {"`Z8`ABCDEF"}, .shown = {"ABCDEF"}},
      {.name = "title tracking 2 leaves a scan into the POS as it is", .keys = stream().text("ABCDEF"),
       .setup = options(5, 2, "POS"), .messages = {"ABCDEF"}, .shown = {"ABCDEF"}},
      {.name = "title tracking out of range sends an empty message", .keys = stream().text("ABCDEF"),
       .setup = options(5, 7, "POS"), .messages = {""}, .shown = {"ABCDEF"}},
      {.name = "a leading CR is dropped", .keys = stream().text("\rABCDEF"), .messages = {"ABCDEF"},
       .shown = {"[13]ABCDEF"}},
      {.name = "a scan the engine refused is typed back framed, its CR kept", .keys = stream().text("\rABCDEF"),
       .setup = [](rig &r) { r.send_ok = false; }, .messages = {"ABCDEF"}, .typed = {"\xF3\rABCDEF\xF4"},
       .shown = {"[13]ABCDEF"}},
      {.name = "STX without ETX is dropped", .keys = stream().text("\x02" "ABCDEF"), .messages = {"ABCDEF"},
       .shown = {"[2]ABCDEF"}},
      {.name = "STX with ETX is kept", .keys = stream().text("\x02" "ABCDEF\x03"), .messages = {"\x02" "ABCDEF\x03"},
       .shown = {"[2]ABCDEF[3]"}},
      {.name = "F5 alone is a character of its own", .keys = stream().text("ABCD").tap(kF5),
       .messages = {"ABCD\x84"}, .shown = {"ABCD<F5>"}},
      {.name = "Shift+F5 goes through the layout", .keys = stream().text("ABCDE").with(virtual_key::kLeftShift, kF5),
       .messages = {"ABCDE"}, .shown = {"ABCDE"}},
      {.name = "a dead key that gives two characters adds none",
       .keys = stream().text("ABCD").tap(kDeadQuote).text("E"), .messages = {"ABCDE"}, .shown = {"ABCDE"}},
      {.name = "Alt+keypad 0065 is A", .keys = stream(alt_0065).text("BCDE"), .messages = {"ABCDE"},
       .shown = {"ABCDE"}},
      {.name = "an Alt code is used once",  // Alt held since before the second burst
       .keys = stream(alt_0065).text("BCDE").wait(500).key(virtual_key::kLeftAlt, false).text("FGHIJ"),
       .messages = {"ABCDE", "FGHIJ"}, .shown = {"ABCDE", "FGHIJ"}},
      {.name = "an Alt code that is no number makes the burst typing",
       .keys = stream().key(virtual_key::kRightAlt, true).tap('X').key(virtual_key::kRightAlt, false).text("bcdefg"),
       .replayed = {16}},
      {.name = "the hot key opens the console and is not replayed", .keys = stream().text("ab").tap(kGrave),
       .setup = [](rig &r) { r.hot_key = true; }, .replayed = {5}, .consoles = 1},
      {.name = "the hot key is text while it is off", .keys = stream().text("ABC`D"), .messages = {"ABC`D"},
       .shown = {"ABC`D"}},
      {.name = "Num Lock passes inside a burst", .keys = stream().text("AB").tap(virtual_key::kNumLock).text("CDE"),
       .outcome = std::string(8, 's') + "pp" + std::string(12, 's'), .messages = {"ABCDE"}, .shown = {"ABCDE"}},
      {.name = "events past 1500 are swallowed and lost", .keys = taps('A', 800),
       .setup = options(5000, 0, "POS"), .replayed = {1500}},
      {.name = "a hot key past 1500 takes no kept event out", .keys = taps('A', 800).tap(kGrave),
       .setup = [](rig &r) {
         r.wedge.set_options(5000, kCaptureMs, 0, "POS");
         r.hot_key = true;
       },
       .replayed = {1500}, .consoles = 1},
      {.name = "keys the host made pass and count down", .keys = stream().inject().inject().text("abc"),
       .outcome = "pp" "ssss", .replayed = {4}},
      {.name = "while a host window takes keys every key passes", .keys = stream().text("ABCDEF"),
       .setup = [](rig &r) { r.allowed = false; }, .outcome = std::string(24, 'p')},
      {.name = "a scan without an engine is typed as it came", .keys = stream().text("\rABCDEF"),
       .setup = [](rig &r) { r.unusable = true; }, .typed = {"\rABCDEF"}, .shown = {"[13]ABCDEF"}},
  };
  // clang-format on
  for (const wedge_case &c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    c.setup(r);
    const std::string outcome = r.run(c.keys);
    EXPECT_EQ(outcome, c.outcome.empty() ? std::string(outcome.size(), 's') : c.outcome);
    EXPECT_EQ(r.messages, c.messages);
    EXPECT_EQ(r.typed, c.typed);
    std::vector<std::size_t> replayed;
    for (const auto &replay : r.replays) replayed.push_back(replay.size());
    EXPECT_EQ(replayed, c.replayed);
    EXPECT_EQ(r.shown, c.shown);
    EXPECT_EQ(r.consoles, c.consoles);
  }
}

TEST(KeyboardWedge, BurstEndsCaptureTimeAfterItsLastKey) {
  rig r;
  stream keys = stream().text("ab").wait(25).text("c");  // each key re-arms the deadline
  r.run(keys);
  ASSERT_EQ(r.replay_times.size(), 1u);
  EXPECT_EQ(r.replay_times[0], keys.steps.back().at + kCaptureMs);
  std::vector<key_record> swallowed;
  for (const step &s : keys.steps) swallowed.push_back(s.key);
  EXPECT_EQ(r.replays[0], swallowed);
}

TEST(KeyboardWedge, ScanResultSetsTheNetworkFlag) {
  for (const bool accepted : {true, false}) {
    rig r;
    r.send_ok = accepted;
    r.run(stream().text("ABCDEF"));
    EXPECT_EQ(r.network, std::vector<bool>{accepted});
    EXPECT_TRUE(r.logs.contains(accepted ? "Sent HID Data To Slave" : "Could not send HID Data To Slave"));
    EXPECT_TRUE(r.logs.contains("Window: POS"));
  }
}

// The CR prefix is the last scan the wedge offered the engine: its leading
// CR, kept whether the engine took the scan or not. Typing and scans typed
// straight into the POS leave it as it was.
TEST(KeyboardWedge, EachScanForTheEngineSetsTheCrPrefix) {
  struct burst {
    const char *text;
    bool unusable, send_ok;
    std::vector<bool> cr_prefix;
  };
  const burst bursts[] = {
      {"\rABCDEF", false, true, {true}},
      {"\rab", false, true, {true}},                  // typing
      {"ABCDEF", true, true, {true}},                  // no engine: typed as it came
      {"ABCDEF", false, true, {true, false}},
      {"\r\x02" "ABCDEF", false, false, {true, false, true}},  // refused
      {"\rABCDEF", true, true, {true, false, true}},
  };
  rig r;
  qint64 start = 1000;
  for (const burst &b : bursts) {
    SCOPED_TRACE(b.text);
    r.unusable = b.unusable;
    r.send_ok = b.send_ok;
    stream keys;
    keys.t = start += 1000;
    r.run(keys.text(b.text));
    EXPECT_EQ(r.cr_prefix, b.cr_prefix);
  }
}

// Captured keys may be a PIN or a card number: they reach the log only in
// DEBUG mode.
TEST(KeyboardWedge, CapturedKeysAreLoggedOnlyInDebugMode) {
  hosttest::sandbox box;
  for (const bool debug : {false, true}) {
    global_init(debug ? QStringList{"DEBUG"} : QStringList{});
    rig r;
    r.run(stream().text("4929111122223333").wait(500).text("8642"));  // a card number, then a PIN
    ASSERT_EQ(r.messages.size(), 1u);
    ASSERT_EQ(r.replays.size(), 1u);
    const QString log = r.logs.join('\n');
    EXPECT_EQ(log.contains("4929111122223333"), debug) << log.toStdString();
    EXPECT_EQ(log.contains("8642"), debug) << log.toStdString();
  }
  global_init({});
}

TEST(KeyboardWedge, PrintableKeys) {
  const struct {
    QByteArray text;
    const char *shown;
  } cases[] = {
      {"", ""},         {"AZ az 09~", "AZ az 09~"},        {bytes("\0\r\x1F"), "[0][13][31]"},
      {"\x7F", "\x7F"}, {"\x80\x84\x8B", "<F1><F5><F12>"}, {"a\x8C\xC4\xFFz", "az"},  // from 0x8C up: left out
  };
  for (const auto &c : cases) EXPECT_EQ(printable_keys(c.text), QString::fromLatin1(c.shown)) << c.shown;
}

// Random key streams with random clock steps, hook states and late
// deadlines: every swallowed key comes out again in a replay unless its
// burst was a scan, replayed keys pass the hook, and afterwards a clean scan
// still goes to the engine whole.
TEST(KeyboardWedgeFuzz, RandomStreamsLoseNoKey) {
  const char *seed_text = std::getenv("WEDGE_FUZZ_SEED");
  const unsigned seed = seed_text != nullptr ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261215u;
  SCOPED_TRACE("WEDGE_FUZZ_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  const auto below = [&](qint64 n) { return static_cast<qint64>(random() % static_cast<std::uint64_t>(n)); };
  const quint32 pool[] = {'A',
                          'B',
                          '1',
                          '9',
                          kReturn,
                          kGrave,
                          kDeadQuote,
                          kF5,
                          virtual_key::kF1,
                          virtual_key::kF12,
                          kKeypad0,
                          kKeypad0 + 6,
                          kKeypad0 + 5,
                          virtual_key::kLeftAlt,
                          virtual_key::kRightAlt,
                          virtual_key::kLeftShift,
                          virtual_key::kRightShift,
                          virtual_key::kLeftControl,
                          virtual_key::kRightControl,
                          virtual_key::kNumLock,
                          ' '};
  const auto random_key = [&]() -> key_record {
    const quint32 key = chance(85) ? pool[below(std::size(pool))] : static_cast<quint32>(below(600));
    return {key, static_cast<quint32>(below(1 << 16)), chance(55), chance(10)};
  };

  rig r;
  qint64 t = 1000;
  for (int round = 0; round < 1000 && !testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool long_burst = chance(10);
    r.allowed = long_burst || chance(90);
    r.hot_key = chance(20);
    r.unusable = chance(10);
    r.send_ok = chance(80);
    r.title = chance(50) ? "POS" : "Other";
    const int min_len = chance(30) ? 5000 : static_cast<int>(below(20));  // 5000: long bursts are replayed
    r.wedge.set_options(min_len, kCaptureMs, static_cast<int>(below(4)), "POS");
    const int events = long_burst ? 1450 + static_cast<int>(below(300)) : static_cast<int>(below(200));
    for (int i = 0; i < events; ++i) {
      // A long burst's keys come close, so the keys that pass between them do
      // not end it.
      t += long_burst ? below(kCaptureMs / 4) : chance(80) ? below(kCaptureMs) : below(400);
      r.finish_until(t, below(50));  // the caller may be late for a deadline
      if (chance(3)) {
        r.wedge.note_injected();
        EXPECT_FALSE(r.feed(random_key(), t)) << "the key the host made";
        continue;
      }
      if (!long_burst && chance(2)) r.allowed = !r.allowed;
      const std::size_t messages = r.messages.size(), typed = r.typed.size(), shown = r.shown.size();
      r.feed(random_key(), t);
      EXPECT_EQ(r.shown.size(), shown) << "a scan is shown only when its burst ends";
      EXPECT_EQ(r.messages.size() + r.typed.size(), messages + typed);
    }
    t += 1000;
    r.finish_until(t);
    EXPECT_EQ(r.wedge.injected_count(), 0);
  }

  r.allowed = true;
  r.hot_key = r.unusable = false;
  r.send_ok = true;
  r.wedge.set_options(5, kCaptureMs, 0, "POS");
  stream scan;
  scan.t = t + 1000;
  scan.text("0123456789A\r");
  r.messages.clear();
  EXPECT_EQ(r.run(scan), std::string(scan.steps.size(), 's'));
  EXPECT_EQ(r.messages, std::vector<QByteArray>{"0123456789A\r"});
}

}  // namespace
