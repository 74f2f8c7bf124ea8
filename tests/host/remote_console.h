// The main window on the tests' private X server, with a window manager,
// and its engine on another machine: the fake engine on loopback receives
// the keyboard data the host sends.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "event_loop.h"
#include "fake_engine/fake_engine.h"
#include "host/global.h"
#include "host/mainform.h"
#include "loopback_block.h"
#include "remote_terminal.h"
#include "sandbox.h"
#include "x11_input.h"
#include "xvfb.h"

namespace hosttest {

inline QApplication &window_application() {
  global_init({});
  EXPECT_TRUE(start_xvfb()) << "Xvfb is needed for the window tests";
  QApplication &app = ensure_gui_application();
  EXPECT_TRUE(start_window_manager()) << "openbox is needed for the window tests";
  return app;
}

class remote_console : public ::testing::Test {
 protected:
  // Each test program takes a port of its own: programs run side by side.
  explicit remote_console(quint16 link_port) : link_port_(link_port) {}

  void SetUp() override {
    using namespace std::chrono_literals;
    main_ = start_remote_main(box_, net_, link_port_, log_);
    ASSERT_TRUE(pumped_until([&] { return main_->status()->network(); }));
  }

  // The keyboard data the engine received, oldest first.
  std::vector<std::string> keyboard_data() const {
    std::vector<std::string> payloads;
    for (const fake_engine::packet &p : fake_.received())
      if (p.valid && p.type == fake_engine::kMessage && p.kind == kKeyboardKind) payloads.push_back(p.payload);
    return payloads;
  }

  // Whether the last keyboard data the engine receives is "payload".
  bool received(const std::string &payload) {
    using namespace std::chrono_literals;
    return pumped_until(
        [&] {
          const std::vector<std::string> data = keyboard_data();
          return !data.empty() && data.back() == payload;
        });
  }

  // Gives "pos", a window of the test standing for the POS, the keyboard
  // focus with the console hidden (it takes keys while it is shown); true
  // once the X server's focus is on it.
  bool pos_has_focus(QWidget &pos) {
    using namespace std::chrono_literals;
    main_->hide();
    pos.setWindowTitle("POS");
    pos.show();
    pos.activateWindow();
    // A loaded window manager may keep the focus where it was: the
    // operator then picks the window.
    if (!pumped_until([&] { return keyboard_.focus() == pos.winId(); }, 2s)) keyboard_.give_focus(pos.winId());
    return pumped_until([&] { return pos.hasFocus() && keyboard_.focus() == pos.winId(); });
  }

  const quint16 link_port_;
  const std::string net_ = fresh_block();
  sandbox box_;
  QApplication &app_ = window_application();
  sys_log log_{box_.data_dir().string() + '/'};
  fake_engine::engine fake_{{net_ + "3", net_ + "2", link_port_}};
  std::unique_ptr<Tmain> main_;
  x_input keyboard_;
};

}  // namespace hosttest
