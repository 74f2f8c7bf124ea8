// The key sender: the engine's text turned into key presses. Its codes and
// timing against a recording output; then real keys through XTest into
// windows of the test on a private X server; then random texts, after
// which no key may be left held and plain text must still type exactly.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "engine_fixture.h"
#include "event_loop.h"
#include "host/core/global.h"
#include "host/core/host_log.h"
#include "host/engine/host_messages.h"
#include "host/keyboard/key_sender.h"
#include "host/keyboard/x11_keys.h"
#include "host/core/sys_log.h"
#include "sandbox.h"
#include "x11_input.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pumped_until;

QByteArray bytes(std::initializer_list<int> codes) {
  QByteArray text;
  for (int c : codes) text += static_cast<char>(c);
  return text;
}

QString key_name(quint8 vk) {
  switch (vk) {
    case virtual_key::kShift: return "Shift";
    case virtual_key::kControl: return "Ctrl";
    case virtual_key::kLeft: return "Left";
    case virtual_key::kSpace: return "Space";
    case virtual_key::kEscape: return "Esc";
    default: break;
  }
  if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) return QString(QChar(vk));
  if (vk >= virtual_key::kF1 && vk <= virtual_key::kF12) return "F" + QString::number(vk - virtual_key::kF1 + 1);
  return "#" + QString::number(vk);
}

// Records every key event, and what happened around them, as one trace:
// "+A" a press, "-A" a release, other entries from the hooks.
class recording_output : public key_output {
 public:
  bool key(quint8 vk, bool down) override {
    trace.push_back((down ? "+" : "-") + key_name(vk));
    times.push_back(clock.elapsed());
    held[vk] = down;
    return true;
  }

  // A US layout's letters, digits, space and a few marks; nothing else.
  std::optional<typed_key> key_for(uchar c) override {
    if (c >= 'a' && c <= 'z') return typed_key{static_cast<quint8>(c - 'a' + 'A')};
    if ((c >= 'A' && c <= 'Z')) return typed_key{c, true};
    if (c >= '0' && c <= '9') return typed_key{c};
    if (c == ' ') return typed_key{virtual_key::kSpace};
    if (c == '!') return typed_key{'1', true};
    if (c == 0x1B) return typed_key{virtual_key::kEscape};
    return std::nullopt;
  }

  bool any_held() const {
    for (bool down : held)
      if (down) return true;
    return false;
  }

  QStringList trace;
  std::vector<qint64> times;
  std::array<bool, 256> held{};
  QElapsedTimer clock;
};

struct sender_fixture {
  explicit sender_fixture(bool popup_visible = false) : popup(popup_visible) { output.clock.start(); }

  key_sender::hooks traced_hooks() {
    return {.any_popup_visible = [this] { return popup; },
            .hide_windows =
                [this] {
                  output.trace << "hide";
                  popup = false;
                },
            .restore_windows =
                [this] {
                  output.trace << "restore";
                  popup = true;
                },
            .bring_pos_window_to_front = [this] { output.trace << "front"; },
            .before_synthesised_key = [this] { ++synthesised; }};
  }

  // Runs the delay timer's ticks at once, as if their time had passed,
  // adding up the time they stood for.
  void run_timer_now() {
    auto *timer = sender.findChild<QTimer *>("KeyDelayTimer");
    while (timer->isActive()) {
      waited_ms += timer->interval();
      timer->stop();
      QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
    }
  }

  // What the sender logs, as "Kind: text".
  QStringList logged() {
    if (!log_connected) {
      QObject::connect(&sender, &key_sender::log,
                       [this](const QString &text, event_kind kind) { lines << event_kind_text(kind) + ": " + text; });
      log_connected = true;
    }
    return lines;
  }

  bool popup;
  int synthesised = 0;
  qint64 waited_ms = 0;
  bool log_connected = false;
  QStringList lines;
  recording_output output;
  key_sender sender{output, traced_hooks()};
};

// One application for the process, on the private X server that the tests
// of real keys need too, with its window manager started first: windows of
// an application that was there before it are never mapped.
void application() {
  ASSERT_TRUE(hosttest::start_xvfb());
  ASSERT_TRUE(hosttest::start_window_manager());
  hosttest::ensure_gui_application();
}

// Gives a key code without symbols the two symbols; false when none is free.
bool add_key(unsigned long lower, unsigned long upper);

// Texts typed at once (no pause, no pop-up), and the keys they make.
TEST(KeySender, CodesBecomeKeys) {
  struct row {
    const char *what;
    std::vector<QByteArray> texts;  // queued one after another
    bool extended;
    QString keys;
  };
  const row rows[] = {
      {"case and digits", {"aB1"}, true, "+A -A +Shift +B -B -Shift +1 -1"},
      {"a mark that needs Shift", {"1!"}, true, "+1 -1 +Shift +1 -1 -Shift"},
      {"Shift+Left", {bytes({0xF0, 44, 0xF0, 79, 0xF1, 79, 0xF1, 44})}, true, "+Shift +Left -Left -Shift"},
      {"single keys off", {bytes({0xF0, 44, 0xF0, 79, 0xF1, 79, 0xF1, 44}) + "x"}, false, "+X -X"},
      {"a lowercase letter releases a held Shift", {bytes({0xF0, 44}) + "a"}, true, "+Shift -Shift +A -A"},
      {"a capital keeps a held Shift", {bytes({0xF0, 57}) + "AB"}, true, "+Shift +A -A +B -B -Shift"},
      {"a capital after capitals", {"AB", "Cd"}, true,
       "+Shift +A -A +B -B -Shift +Shift +C -C -Shift +D -D"},
      {"LF is Control+J", {"a\nb"}, true, "+A -A +Ctrl +J -J -Ctrl +B -B"},
      {"held Control is released at the end", {"\n\n"}, true, "+Ctrl +J -J +J -J -Ctrl"},
      {"function keys", {bytes({0x80, 0x84, 0x8B})}, true, "+F1 -F1 +F5 -F5 +F12 -F12"},
      {"function keys ignore ExtendedKeys", {bytes({0x80})}, false, "+F1 -F1"},
      {"key numbers F1 and Escape", {bytes({0xF0, 112, 0xF1, 112, 0xF0, 110, 0xF1, 110})}, true,
       "+F1 -F1 +Esc -Esc"},
      {"keypad keys", {bytes({0xF0, 99, 0xF1, 99, 0xF0, 95, 0xF1, 95})}, true, "+#96 -#96 +#111 -#111"},
      {"an unknown key number is consumed", {bytes({0xF0, 'A', 0xF1, 0}) + "b"}, true, "+B -B"},
      {"a key number missing at the end", {"a" + bytes({0xF0})}, true, "+A -A"},
      {"a key left pressed is released at the end", {bytes({0xF0, 89}) + "a"}, true, "+#39 +A -A -#39"},
      {"a pause missing its length", {"a" + bytes({0xF2})}, true, "+A -A"},
      {"block codes without a pop-up", {bytes({0xF3}) + "a" + bytes({0xF4}) + "b"}, true, "+A -A +B -B"},
      {"a character the layout lacks", {bytes({'a', 0xE9, 'b'})}, true, "+A -A +B -B"},
  };
  application();
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    sender_fixture f;
    f.sender.set_options(false, r.extended, 0, false);
    const QDateTime before = QDateTime::currentDateTime();
    for (const QByteArray &text : r.texts) f.sender.send_keys(text);
    EXPECT_EQ(f.output.trace.join(' '), r.keys);
    EXPECT_TRUE(f.sender.idle());
    EXPECT_FALSE(f.output.any_held());
    // The keyboard hook is told of every key the sender makes.
    EXPECT_EQ(f.synthesised, f.output.trace.size());
    if (!f.output.trace.isEmpty()) {
      EXPECT_GE(f.sender.last_key_time(), before);
    }
  }
}

TEST(KeySender, APauseWaitsItsTensOfMillisecondsBeforeTheRest) {
  application();
  sender_fixture f;
  f.sender.set_options(false, true, 0, false);
  f.sender.send_keys("a" + bytes({0xF2, 50}) + "b");
  EXPECT_EQ(f.output.trace.join(' '), "+A -A");
  EXPECT_FALSE(f.sender.idle());
  // Text queued during the pause waits for it.
  f.sender.send_keys("c");
  EXPECT_EQ(f.output.trace.size(), 2);
  ASSERT_TRUE(pumped_until([&] { return f.sender.idle(); }));
  EXPECT_EQ(f.output.trace.join(' '), "+A -A +B -B +C -C");
  EXPECT_GE(f.output.times[2] - f.output.times[1], 500);

  // A pause of nought is the shortest the timer gives.
  f.sender.send_keys(bytes({0xF2, 0}) + "d");
  EXPECT_EQ(f.output.trace.size(), 6);
  ASSERT_TRUE(pumped_until([&] { return f.sender.idle(); }));
  EXPECT_EQ(f.output.trace.mid(6).join(' '), "+D -D");
}

// The engine's keyboard messages wait in a bounded queue: one that does not
// fit is dropped whole (half a block would type half a command) and said
// so; what was taken types in full, and typing goes on as before.
TEST(KeySender, AMessageThatDoesNotFitIsDroppedWholeAndTypingGoesOn) {
  application();
  sender_fixture f;
  f.sender.set_options(false, true, 0, false);
  f.logged();
  // A pause holds all that comes after it in the queue.
  f.sender.send_keys(bytes({0xF2, 1}));
  const QByteArray block = bytes({0xF3}) + QByteArray(998, 'a') + "b" + bytes({0xF4});
  int taken = 0;
  while (!f.lines.join('\n').contains("dropped") && taken < 1000) {
    f.sender.send_keys(block);
    ++taken;
  }
  ASSERT_LT(taken, 1000) << "nothing was dropped";
  --taken;  // the last one was dropped
  EXPECT_LE(taken * block.size(), key_sender::kMaxQueuedBytes);
  EXPECT_GT((taken + 1) * block.size(), key_sender::kMaxQueuedBytes);
  EXPECT_TRUE(f.lines.last().startsWith("Error: Keys dropped: a message of 1001 bytes does not fit"))
      << f.lines.last().toStdString();
  // A block in the middle of the queue is never cut: the ones taken type
  // whole, the dropped one not at all.
  f.run_timer_now();
  EXPECT_EQ(f.output.trace.count("+A"), taken * 998);
  EXPECT_EQ(f.output.trace.count("+B"), taken);
  EXPECT_EQ(f.output.trace.last(), "-B");
  ASSERT_TRUE(f.sender.idle());

  f.output.trace.clear();
  f.sender.send_keys("Go on");
  EXPECT_EQ(f.output.trace.join(' '), "+Shift +G -G -Shift +O -O +Space -Space +O -O +N -N");

  // A message larger than the whole queue is dropped too, also when nothing waits.
  f.output.trace.clear();
  f.sender.send_keys(QByteArray(key_sender::kMaxQueuedBytes + 1, 'a'));
  EXPECT_TRUE(f.output.trace.isEmpty());
  EXPECT_TRUE(f.lines.last().startsWith("Error: Keys dropped")) << f.lines.last().toStdString();
  f.sender.send_keys("ok");
  EXPECT_EQ(f.output.trace.join(' '), "+O -O +K -K");
}

// Every pause is waited whole: a POS macro that waits for its screens gets
// each key no earlier than it asked. A message that asks for more than a
// minute of pauses is no macro: it is dropped whole and said so, as is one
// that would take the queue's pauses past their bound.
TEST(KeySender, EveryPauseIsWaitedWholeAndAMessagePastTheBoundIsDroppedWhole) {
  application();
  sender_fixture f;
  f.sender.set_options(false, true, 0, false);
  f.logged();
  // Three screens of 2.55 s, then a minute's worth exactly (24 pauses of
  // 2.5 s): each waited in full.
  const struct {
    QByteArray message;
    qint64 asked_ms;
    QString keys;
  } taken[] = {
      {"a" + bytes({0xF2, 0xFF}) + "b" + bytes({0xF2, 0xFF}) + "c" + bytes({0xF2, 0xFF}) + "d", 7650,
       "+A -A +B -B +C -C +D -D"},
      {QByteArray("e") + bytes({0xF2, 250}).repeated(24) + "f", key_sender::kMaxMessagePauseMs, "+E -E +F -F"},
  };
  for (const auto &c : taken) {
    f.waited_ms = 0;
    f.output.trace.clear();
    f.sender.send_keys(c.message);
    f.run_timer_now();
    EXPECT_EQ(f.waited_ms, c.asked_ms) << c.message.toHex().toStdString();
    EXPECT_EQ(f.output.trace.join(' '), c.keys);
  }
  EXPECT_TRUE(f.lines.filter("Error").isEmpty()) << f.lines.join('\n').toStdString();

  // Past the bound by one pause unit, and far past it: nothing typed, one line each.
  const QByteArray past[] = {
      QByteArray("g") + bytes({0xF2, 250}).repeated(24) + bytes({0xF2, 1}) + "h",
      QByteArray("i") + bytes({0xF2, 0xFF}).repeated(1000) + "j",  // about 42 minutes asked for
  };
  for (const QByteArray &message : past) {
    f.lines.clear();
    f.output.trace.clear();
    f.sender.send_keys(message);
    EXPECT_TRUE(f.sender.idle());
    EXPECT_TRUE(f.output.trace.isEmpty());
    ASSERT_EQ(f.lines.size(), 1);
    EXPECT_TRUE(f.lines.front().startsWith("Error: Keys dropped: a message of " + QString::number(message.size()) +
                                           " bytes asks for "))
        << f.lines.front().toStdString();
  }

  // Many messages of pauses: those past the queue's bound are dropped whole,
  // and those taken wait every pause they asked for.
  f.waited_ms = 0;
  f.lines.clear();
  f.output.trace.clear();
  for (int i = 0; i < 1000; ++i) f.sender.send_keys(bytes({0xF2, 0xFF, 'e'}));
  EXPECT_TRUE(f.lines.filter("does not fit").size() > 0);
  f.run_timer_now();
  EXPECT_LE(f.waited_ms, key_sender::kMaxQueuedPauseMs);
  EXPECT_GT(f.waited_ms, key_sender::kMaxQueuedPauseMs - 2550);
  EXPECT_EQ(f.output.trace.count("+E") * 2550, f.waited_ms);
  f.output.trace.clear();
  f.sender.send_keys("f");
  EXPECT_EQ(f.output.trace.join(' '), "+F -F");
}

// Random messages of letters, block codes and pauses of every length (one
// cut off at the end too): each is typed whole after every pause it asked
// for, in order, or, past a minute of pauses, dropped whole.
TEST(KeySender, RandomPausesAreWaitedWholeOrTheMessageIsDropped) {
  application();
  std::mt19937 random(2024);
  // Pause lengths that are not letters, so the letters typed are known.
  const auto length = [&] {
    const int n = static_cast<int>(random() % (256 - 26));
    return n < 'a' ? n : n + 26;
  };
  int dropped = 0;
  for (int i = 0; i < 2000; ++i) {
    sender_fixture f;
    f.logged();
    QByteArray message;
    QString letters;
    qint64 asked_ms = 0;
    for (int n = static_cast<int>(random() % 300); n > 0; --n) {
      switch (random() % 4) {
        case 0: {
          const int tens = length();
          message += bytes({0xF2, tens});
          asked_ms += tens == 0 ? 1 : tens * key_sender::kPauseUnitMs;
          break;
        }
        case 1: message += static_cast<char>(0xF3 + random() % 2); break;
        default: {
          const char letter = static_cast<char>('a' + random() % 26);
          message += letter;
          letters += QChar(letter).toUpper();
        }
      }
    }
    if (random() % 2 == 0) message += static_cast<char>(0xF2);
    f.sender.send_keys(message);
    f.run_timer_now();
    ASSERT_TRUE(f.sender.idle()) << i;
    QString typed;
    for (const QString &key : f.output.trace.filter(QRegularExpression("^\\+[A-Z]$"))) typed += key.back();
    if (asked_ms > key_sender::kMaxMessagePauseMs) {
      ++dropped;
      ASSERT_TRUE(typed.isEmpty()) << i;
      ASSERT_EQ(f.lines.filter("Keys dropped").size(), 1) << i;
      continue;
    }
    ASSERT_EQ(f.waited_ms, asked_ms) << i << " " << message.toHex().toStdString();
    ASSERT_EQ(typed, letters) << i << " " << message.toHex().toStdString();
  }
  // Both kinds came up.
  EXPECT_GT(dropped, 100);
  EXPECT_LT(dropped, 1900);
}

// 0xF3 ... 0xF4 around a typed block: the pop-ups are held back while it is
// typed and brought back a tick after it.
TEST(KeySender, ABlockHidesVisiblePopupsWhileItIsTyped) {
  application();
  sender_fixture f(true);
  f.sender.set_options(false, true, 200, true);
  QElapsedTimer clock;
  clock.start();
  f.sender.send_keys(bytes({0xF3}) + "ab" + bytes({0xF4}) + "c");
  EXPECT_EQ(f.output.trace.join(' '), "hide front");
  EXPECT_TRUE(f.sender.windows_hidden());
  ASSERT_TRUE(pumped_until([&] { return f.output.trace.size() >= 6; }));
  EXPECT_GE(clock.elapsed(), 200);
  EXPECT_FALSE(f.sender.windows_hidden());
  EXPECT_EQ(f.output.trace.join(' '), "hide front +A -A +B -B");
  ASSERT_TRUE(pumped_until([&] { return f.sender.idle(); }));
  EXPECT_EQ(f.output.trace.join(' '), "hide front +A -A +B -B restore +C -C");
  // The key after the block waits for the pop-ups' delay from the block's last key.
  ASSERT_EQ(f.output.times.size(), 6u);
  EXPECT_GE(f.output.times[4] - f.output.times[3], 190);
  EXPECT_EQ(f.synthesised, 6);

  // Without TrackFocus the POS window is left where it is; a delay under
  // 10 ms still holds for 10.
  sender_fixture g(true);
  g.sender.set_options(false, true, 0, false);
  clock.restart();
  g.sender.send_keys(bytes({0xF3}) + "a");
  EXPECT_EQ(g.output.trace.join(' '), "hide");
  ASSERT_TRUE(pumped_until([&] { return g.sender.idle(); }));
  EXPECT_GE(clock.elapsed(), 10);
  EXPECT_EQ(g.output.trace.join(' '), "hide +A -A");
  EXPECT_TRUE(g.sender.windows_hidden());  // no block end: they stay hidden
}

TEST(KeySender, SlowKeysSpacesTheKeysWithoutBlocking) {
  application();
  sender_fixture f;
  f.sender.set_options(true, true, 0, false);
  f.sender.send_keys("aBc");
  // Back at once, after the first key.
  EXPECT_EQ(f.output.trace.join(' '), "+A -A");
  ASSERT_TRUE(pumped_until([&] { return f.sender.idle(); }));
  EXPECT_EQ(f.output.trace.join(' '), "+A -A +Shift +B -B -Shift +C -C");
  EXPECT_GE(f.output.times[2] - f.output.times[1], key_sender::kSlowKeysPauseMs);
  EXPECT_GE(f.output.times[5] - f.output.times[4], key_sender::kSlowKeysPauseMs);
  EXPECT_FALSE(f.output.any_held());
}

// What is typed may be a card number: its characters are logged only when
// debugging.
TEST(KeySender, TheLogShowsTheTypedCharactersOnlyWhenDebugging) {
  application();
  hosttest::sandbox box;
  const QByteArray scan = bytes({0xF3}) + "4929123412341234" + bytes({0xF4});
  for (const bool debugging : {false, true}) {
    global_init(debugging ? QStringList{"DEBUG"} : QStringList{});
    sender_fixture f;
    QStringList lines;
    QObject::connect(&f.sender, &key_sender::log, [&](const QString &text, event_kind kind) {
      EXPECT_EQ(kind, seInfo);
      lines << text;
    });
    f.sender.send_keys(scan);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("Send keys (16)")) << lines[0].toStdString();
    EXPECT_EQ(lines[0].contains("492912"), debugging) << lines[0].toStdString();

    // The engine's keys as they reach the host, before the sender.
    sys_log system_log(box.data_dir().string() + '/');
    host_log log;
    log.set_sys_log(&system_log);
    host_messages messages(log);
    messages.send_keys(scan);
    ASSERT_FALSE(system_log.rows().empty());
    const QString line = system_log.rows().back().msg;
    EXPECT_TRUE(line.startsWith("Keys to type (18)")) << line.toStdString();
    EXPECT_EQ(line.contains("492912"), debugging) << line.toStdString();
  }
  global_init({});
}

// Random texts of every byte, the codes in odd places (at the end, holds
// inside holds, pauses of every length) with every option: afterwards no
// key is held and plain text types as a fresh sender types it.
TEST(KeySender, RandomTextsLeaveNoKeyHeldAndTheNextTextTypesExactly) {
  application();
  const QByteArray plain = "Plain Text 42!\n" + bytes({0x84});
  sender_fixture reference;
  reference.sender.send_keys(plain);
  const QStringList expected = reference.output.trace;

  std::mt19937 random(1971);
  const uchar codes[] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, '\n', 0x80, 0x8B, 44, 57, 58, 64, 79, 'A', 'a'};
  sender_fixture f(true);
  for (int i = 0; i < 3000; ++i) {
    f.output.trace.clear();
    f.synthesised = 0;
    f.sender.set_options(random() % 4 == 0, random() % 2 == 0, static_cast<int>(random() % 300), random() % 2 == 0);
    f.popup = random() % 2 == 0;
    QByteArray text;
    for (int n = static_cast<int>(random() % 24); n > 0; --n)
      text += static_cast<char>(random() % 2 == 0 ? codes[random() % std::size(codes)] : random() % 256);
    if (random() % 3 == 0) text += static_cast<char>(0xF0 + random() % 5);
    f.sender.send_keys(text);
    // A second text may arrive in the middle of a pause or hold.
    if (random() % 4 == 0) f.sender.send_keys(bytes({static_cast<int>(random() % 256)}));
    f.run_timer_now();
    ASSERT_TRUE(f.sender.idle()) << i;
    ASSERT_FALSE(f.output.any_held()) << i << " " << f.output.trace.join(' ').toStdString();
    ASSERT_EQ(f.synthesised, f.output.trace.filter(QRegularExpression("^[+-]")).size()) << i;


    f.sender.set_options(random() % 2 == 0, random() % 2 == 0, 0, false);
    f.output.trace.clear();
    f.sender.send_keys(plain);
    f.run_timer_now();
    ASSERT_EQ(f.output.trace, expected) << i << " after " << text.toHex().toStdString();
  }
}

// Real keys through XTest into windows of this process.
class KeySenderOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(output_.available()) << output_.unavailable_reason().toStdString();
    sender_.set_options(false, true, 0, false);
  }

  // Shows the window and waits until the X server sends it the keys; the
  // window manager gives the focus only to a window that is mapped.
  bool focused(QWidget &window) {
    window.show();
    if (!pumped_until([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }))
      return false;
    window.raise();
    window.activateWindow();
    // A loaded window manager may keep the focus where it was: the
    // operator then picks the window.
    if (!pumped_until([&] { return keyboard_.focus() == window.winId(); }, 2s)) keyboard_.give_focus(window.winId());
    return pumped_until([&] { return window.isActiveWindow() && keyboard_.focus() == window.winId(); });
  }

  int application_ = (application(), 0);
  platform::x11_key_output output_;
  key_sender sender_{output_, {}};
  hosttest::x_input keyboard_;
};

TEST_F(KeySenderOnX, TextArrivesInTheFocusedLineExactly) {
  QLineEdit line;
  ASSERT_TRUE(focused(line));
  QByteArray text = "Hello, World! 0123456789 ~`-=_+[]{};':\"\\|<>?/.@#$%^&*()";
  QByteArray expected = text;
  text += bytes({0xF2, 20}) + "after pause";
  expected += "after pause";
  sender_.send_keys(text);
  ASSERT_TRUE(pumped_until([&] { return sender_.idle() && line.text() == QString::fromLatin1(expected); }))
      << line.text().toStdString();
}

// A POS macro that waits three times 2.55 s for its screens: each key
// reaches the POS window no earlier than the pauses before it asked.
TEST_F(KeySenderOnX, AMacrosKeysArriveNoEarlierThanItsPausesAsk) {
  QLineEdit line;
  ASSERT_TRUE(focused(line));
  QElapsedTimer since_sent;
  std::vector<qint64> arrived;
  QObject::connect(&line, &QLineEdit::textChanged, [&] { arrived.push_back(since_sent.elapsed()); });
  since_sent.start();
  sender_.send_keys("1" + bytes({0xF2, 0xFF}) + "2" + bytes({0xF2, 0xFF}) + "3" + bytes({0xF2, 0xFF}) + "4");
  ASSERT_TRUE(pumped_until([&] { return sender_.idle() && line.text() == "1234"; }, 30s)) << line.text().toStdString();
  ASSERT_EQ(arrived.size(), 4u);
  for (std::size_t screen = 1; screen < arrived.size(); ++screen) {
    EXPECT_GE(arrived[screen], static_cast<qint64>(screen) * 2550) << "key " << screen + 1;
  }
}

// Latin-1 letters on a key the keymap gains, as a national layout has them.
TEST_F(KeySenderOnX, Latin1LettersArriveOnTheirKeys) {
  ASSERT_TRUE(add_key(0xE9, 0xC9));  // é, É
  QLineEdit line;
  ASSERT_TRUE(focused(line));
  // The application takes the new keymap from the server's notice: once
  // the key types its letter here, it has.
  hosttest::x_input probe;
  ASSERT_TRUE(pumped_until([&] {
    line.clear();
    return probe.type_text("\xE9") && line.text() == QString(QChar(0xE9));
  }));
  line.clear();
  // A sender that reads the keymap as it is now.
  platform::x11_key_output output;
  key_sender sender(output, {});
  ASSERT_TRUE(output.key_for(0xE9).has_value());
  EXPECT_TRUE(output.key_for(0xC9)->needs_shift);
  sender.send_keys("\xE9t\xE9 \xC9t\xE9");
  const QString expected = QString::fromLatin1("\xE9t\xE9 \xC9t\xE9");
  ASSERT_TRUE(pumped_until([&] { return sender.idle() && line.text() == expected; })) << line.text().toStdString();
}

// Function keys, Control+J and Shift+Left reach a widget as those keys.
class key_recorder : public QWidget {
 public:
  key_recorder() { setFocusPolicy(Qt::StrongFocus); }
  QStringList keys;

 protected:
  void keyPressEvent(QKeyEvent *event) override {
    if (event->key() == Qt::Key_Shift || event->key() == Qt::Key_Control) return;
    QString name = QKeySequence(event->key()).toString();
    if (event->modifiers() & Qt::ShiftModifier) name = "Shift+" + name;
    if (event->modifiers() & Qt::ControlModifier) name = "Ctrl+" + name;
    keys << name;
  }
};

TEST_F(KeySenderOnX, SpecialKeysArriveAsThoseKeys) {
  key_recorder recorder;
  recorder.resize(200, 100);
  ASSERT_TRUE(focused(recorder));
  // Control stays held after LF until a key that does not want it; single
  // keys leave it alone, so a letter comes between.
  sender_.send_keys(bytes({0x80, 0x84, 0x8B, '\n', 'x', 0xF0, 44, 0xF0, 79, 0xF1, 79, 0xF1, 44, 0xF0, 110, 0xF1, 110}));
  const QStringList expected = {"F1", "F5", "F12", "Ctrl+J", "X", "Shift+Left", "Esc"};
  ASSERT_TRUE(pumped_until([&] { return sender_.idle() && recorder.keys.size() >= expected.size(); }))
      << recorder.keys.join(' ').toStdString();
  EXPECT_EQ(recorder.keys.join(' '), expected.join(' '));
}

}  // namespace

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace {

bool add_key(unsigned long lower, unsigned long upper) {
  Display *display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int first = 0, last = 0, per_code = 0;
  XDisplayKeycodes(display, &first, &last);
  KeySym *map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &per_code);
  bool added = false;
  for (int code = last; code >= first && !added && per_code >= 2; --code) {
    const KeySym *row = map + (code - first) * per_code;
    if (std::all_of(row, row + per_code, [](KeySym symbol) { return symbol == NoSymbol; })) {
      KeySym symbols[2] = {lower, upper};
      XChangeKeyboardMapping(display, code, 2, symbols, 1);
      added = true;
    }
  }
  XFree(map);
  XSync(display, False);
  XCloseDisplay(display);
  return added;
}

}  // namespace
