// The keyboard wedge on live keyboards: a scanner, a keyboard device of its
// own on a private X server, types bursts while a window of the test stands
// for the POS. Scans reach the fake engine on loopback and never the POS;
// short bursts and the operator's own keyboard reach the POS unchanged.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "event_loop.h"
#include "fake_engine/fake_engine.h"
#include "host/global.h"
#include "host/mainform.h"
#include "host/platform/x11_key_hook.h"
#include "loopback_block.h"
#include "remote_terminal.h"
#include "sandbox.h"
#include "x11_input.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pump_events;
using hosttest::pumped_until;

QApplication &window_application() {
  global_init({});
  EXPECT_TRUE(hosttest::start_xvfb()) << "Xvfb is needed for the window tests";
  QApplication &app = hosttest::ensure_gui_application();
  EXPECT_TRUE(hosttest::start_window_manager()) << "openbox is needed for the window tests";
  return app;
}

class KeyboardHook : public ::testing::Test {
 protected:
  static constexpr quint16 kLinkPort = 12348;

  void SetUp() override {
    main_ = hosttest::start_remote_main(box_, net_, kLinkPort, log_);
    ASSERT_TRUE(pumped_until([&] { return main_->status()->network(); }, 5s));
    ASSERT_TRUE(scanner_.ok());
    // The scanner was plugged in after the host started.
    ASSERT_TRUE(pumped_until([&] { return scanner_.grabbed(); }, 5s));
    // Keys of the first moments pass, as after a replay.
    pump_events(keyboard_wedge::kReplayGapMs + 30);
  }

  // The POS: a window of the test with the keyboard focus.
  bool pos_has_focus() {
    main_->hide();  // the console takes keys while it is shown
    pos_.setWindowTitle("POS");
    pos_.show();
    pos_.activateWindow();
    return pumped_until([&] { return pos_.hasFocus() && keyboard_.focus() == pos_.winId(); }, 5s);
  }

  std::vector<std::string> keyboard_data() const {
    std::vector<std::string> payloads;
    for (const fake_engine::packet &p : fake_.received())
      if (p.valid && p.type == fake_engine::kMessage && p.kind == kKeyboardKind) payloads.push_back(p.payload);
    return payloads;
  }

  bool received(const std::string &payload) {
    return pumped_until(
        [&] {
          const std::vector<std::string> data = keyboard_data();
          return !data.empty() && data.back() == payload;
        },
        5s);
  }

  const std::string net_ = hosttest::fresh_block();
  hosttest::sandbox box_;
  QApplication &app_ = window_application();
  sys_log log_{box_.data_dir().string() + '/'};
  fake_engine::engine fake_{{net_ + "3", net_ + "2", kLinkPort}};
  std::unique_ptr<Tmain> main_;
  hosttest::x_scanner scanner_;
  hosttest::x_input keyboard_;
  QLineEdit pos_;
};

TEST_F(KeyboardHook, ScansGoToTheEngineAndOtherTypingToThePos) {
  ASSERT_TRUE(pos_has_focus());
  // MinLen 5: a scan, sent with the POS window's title after a NUL (none
  // is remembered: the test's window is one of the host's own).
  ASSERT_TRUE(scanner_.type_text("4006381333931\r"));
  EXPECT_TRUE(received(std::string("4006381333931\r\0", 15)));
  EXPECT_TRUE(pumped_until([&] { return main_->findChild<QLabel *>("DispLabel")->text() == "4006381333931[13]"; }, 2s));
  pump_events(300);
  EXPECT_EQ(pos_.text(), "");

  // Too short for a scan: replayed into the POS as typed.
  ASSERT_TRUE(scanner_.type_text("Ab1"));
  EXPECT_TRUE(pumped_until([&] { return pos_.text() == "Ab1"; }, 5s)) << pos_.text().toStdString();
  // The operator's keyboard still types, and nothing more reached the engine.
  ASSERT_TRUE(keyboard_.type_text("xy"));
  EXPECT_TRUE(pumped_until([&] { return pos_.text() == "Ab1xy"; }, 5s)) << pos_.text().toStdString();
  EXPECT_EQ(keyboard_data().size(), 1u);

  // The hot key opens the console and is not typed anywhere (once the
  // moment after the replay, when keys pass, is over).
  main_->settings().hot_key = true;
  pump_events(keyboard_wedge::kReplayGapMs + 30);
  ASSERT_TRUE(scanner_.type_text("`"));
  EXPECT_TRUE(pumped_until([&] { return main_->isVisible(); }, 5s));
  EXPECT_EQ(pos_.text(), "Ab1xy");
}

TEST_F(KeyboardHook, KeysPassToTheOpenConsole) {
  main_->MenuOpenClick();
  auto *entry = main_->findChild<QLineEdit *>("ManEdit");
  ASSERT_TRUE(pumped_until([&] { return entry->hasFocus() && keyboard_.focus() == main_->winId(); }, 5s));
  // Typed into the entry key by key, sent by its Return with the console's
  // framing (CR), not as a captured scan (text and NUL).
  ASSERT_TRUE(scanner_.type_text("98765\r"));
  EXPECT_TRUE(received("98765\r"));
}

TEST_F(KeyboardHook, OnlyAnEnabledSystemHoldsTheKeyboards) {
  main_->set_system_state(ssDisabled);
  EXPECT_TRUE(pumped_until([&] { return !scanner_.grabbed(); }, 5s));
  main_->set_system_state(ssEnabled);
  EXPECT_TRUE(pumped_until([&] { return scanner_.grabbed(); }, 5s));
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
