// The keyboard wedge on live keyboards: a scanner, a keyboard device of its
// own on a private X server, types bursts while a window of the test stands
// for the POS. Scans reach the fake engine on loopback and never the POS;
// short bursts and the operator's own keyboard reach the POS unchanged.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <cstdlib>
#include <string>

#include "event_loop.h"
#include "host/keyboard/x11_key_hook.h"
#include "remote_console.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pump_events;
using hosttest::pumped_until;

class KeyboardHook : public hosttest::remote_console {
 protected:
  KeyboardHook() : remote_console(12348) {}

  void SetUp() override {
    remote_console::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(scanner_.ok());
    ASSERT_TRUE(pumped_until([&] { return scanner_.grabbed(); }));
    // Keys of the first moments pass, as after a replay.
    pump_events(keyboard_wedge::kReplayGapMs + 30);
  }

  hosttest::x_scanner scanner_;
  QLineEdit pos_;
};

TEST_F(KeyboardHook, ScansGoToTheEngineAndOtherTypingToThePos) {
  ASSERT_TRUE(pos_has_focus(pos_));
  // MinLen 5: a scan, sent with the POS window's title after a NUL (none
  // is remembered: the test's window is one of the host's own).
  ASSERT_TRUE(scanner_.type_text("4006381333931\r"));
  EXPECT_TRUE(received(std::string("4006381333931\r\0", 15)));
  EXPECT_TRUE(pumped_until([&] { return main_->findChild<QLabel *>("DispLabel")->text() == "4006381333931[13]"; }));
  pump_events(300);
  EXPECT_EQ(pos_.text(), "");

  // Too short for a scan: replayed into the POS as typed.
  ASSERT_TRUE(scanner_.type_text("Ab1"));
  EXPECT_TRUE(pumped_until([&] { return pos_.text() == "Ab1"; })) << pos_.text().toStdString();
  // The operator's keyboard still types, and nothing more reached the engine.
  ASSERT_TRUE(keyboard_.type_text("xy"));
  EXPECT_TRUE(pumped_until([&] { return pos_.text() == "Ab1xy"; })) << pos_.text().toStdString();
  EXPECT_EQ(keyboard_data().size(), 1u);

  // The hot key opens the console and is not typed anywhere (once the
  // moment after the replay, when keys pass, is over).
  main_->settings().hot_key = true;
  pump_events(keyboard_wedge::kReplayGapMs + 30);
  ASSERT_TRUE(scanner_.type_text("`"));
  EXPECT_TRUE(pumped_until([&] { return main_->isVisible(); }));
  EXPECT_EQ(pos_.text(), "Ab1xy");
}

TEST_F(KeyboardHook, KeysPassToTheOpenConsole) {
  main_->MenuOpenClick();
  auto *entry = main_->findChild<QLineEdit *>("ManEdit");
  if (!pumped_until([&] { return keyboard_.focus() == main_->winId(); }, 2s)) keyboard_.give_focus(main_->winId());
  ASSERT_TRUE(pumped_until([&] { return entry->hasFocus() && keyboard_.focus() == main_->winId(); }));
  // Typed into the entry key by key, sent by its Return with the console's
  // framing (CR), not as a captured scan (text and NUL).
  ASSERT_TRUE(scanner_.type_text("98765\r"));
  EXPECT_TRUE(received("98765\r"));
}

TEST_F(KeyboardHook, OnlyAnEnabledSystemHoldsTheKeyboardsPluggedInOrNot) {
  hosttest::x_scanner later("second scanner");
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(pumped_until([&] { return later.grabbed(); }));
  main_->set_system_state(ssDisabled);
  EXPECT_TRUE(pumped_until([&] { return !scanner_.grabbed() && !later.grabbed(); }));
  main_->set_system_state(ssEnabled);
  EXPECT_TRUE(pumped_until([&] { return scanner_.grabbed() && later.grabbed(); }));
}

TEST(KeyboardHookPlatform, WithoutADisplayItIsUnavailable) {
  const char *display = std::getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  platform::x11_key_hook hook;
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(hook.available());
  EXPECT_EQ(hook.unavailable_reason(), "no X display");
  hook.install([](const key_record &) { return true; });
  EXPECT_FALSE(hook.installed());
}

}  // namespace
