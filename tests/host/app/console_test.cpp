// The main window's operator face on a private X server with a window
// manager: the tray icon's states, the console typed into and clicked with
// XTest whose entries reach the fake engine on loopback, the pop-up hold,
// the close box, and the focus tracker following windows of another X
// client and handing the focus back to the POS's.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWindow>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "event_loop.h"
#include "fake_engine/fake_engine.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "host/windows/tray_icon.h"
#include "loopback_block.h"
#include "port_fixture.h"
#include "remote_console.h"
#include "remote_terminal.h"
#include "sandbox.h"
#include "x11_input.h"
#include "x11_windows.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pump_events;
using hosttest::pumped_until;
using hosttest::close_box;
using hosttest::foreign_window;


TEST(ScanFraming, EachSettingEndsTheEntryItsWay) {
  const std::pair<qint32, QByteArray> rows[] = {
      {0, "123"},           {1, "123\r"},         {2, "123\n"},         {3, "123\r\n"},
      {4, "123 "},          {5, "123\t"},         {6, "\x03" "123\x04"}, {7, "123\x80"},
      {8, "123\x81"},       {18, "123\x8b"},      {19, "123"},          {-1, "123"},
      {1000, "123"},
  };
  for (const auto &[framing, framed] : rows) EXPECT_EQ(frame_scan("123", framing), framed) << framing;
  EXPECT_EQ(frame_scan("", 6), QByteArray("\x03\x04"));
}

// One step on the tray: what changes, then the set and picture shown and
// which timers run.
struct tray_step {
  const char *what;
  std::function<void(tray_state &, tray_condition &)> act;
  const char *iconset, *icon;
  bool icon_timer, activity_timer;
  int icon_interval = 0;  // checked when the icon timer runs
};

TEST(TrayIcon, StatesFollowTheSystemInputAndTime) {
  hosttest::window_application();
  tray_condition condition = tray_condition::disabled;
  tray_state tray([&] { return condition; });
  std::vector<bool> entry;
  QObject::connect(&tray, &tray_state::entry_visible, [&](bool shown) { entry.push_back(shown); });
  const auto set = [](tray_condition to, bool activity) {
    return [to, activity](tray_state &t, tray_condition &c) {
      c = to;
      t.update_tray_icon(activity);
    };
  };
  const auto tick = [](int n) {
    return [n](tray_state &t, tray_condition &) {
      for (int i = 0; i < n; ++i) t.IconTimerTimer();
    };
  };
  const auto second_passes = [](tray_state &t, tray_condition &) { t.ActiveImageTimerTimer(); };
  using tc = tray_condition;
  const tray_step steps[] = {
      {"start disabled", set(tc::disabled, false), "Disabled", "disabledimg", false, false},
      {"disabled ignores input", set(tc::disabled, true), "Disabled", "disabledimg", false, false},
      {"enabled and well", set(tc::healthy, false), "ok", "okimage", false, false},
      {"a burst animates", set(tc::healthy, true), "Active", "Active1", true, true, 150},
      {"frame", tick(1), "Active", "Active2", true, true, 150},
      // Half a second later another burst: the animation goes on, not from Active1.
      {"second burst", set(tc::healthy, true), "Active", "Active2", true, true, 150},
      {"frames wrap", tick(2), "Active", "Active1", true, true, 150},
      {"quiet update", set(tc::healthy, false), "Active", "Active1", true, true, 150},
      {"a second without input", second_passes, "ok", "okimage", false, false},
      {"failing blinks", set(tc::failing, false), "Error", "ErrorImage", true, false, 600},
      {"odd count", tick(1), "Error", "ErrorImage", true, false, 600},
      {"even count", tick(1), "Error", "BaseImage", true, false, 600},
      {"input while failing", set(tc::failing, true), "Error", "BaseImage", true, false, 600},
      {"well again", set(tc::healthy, false), "ok", "okimage", false, false},
      {"burst then disabled", set(tc::healthy, true), "Active", "Active1", true, true, 150},
      {"disabled stops frames", set(tc::disabled, false), "Disabled", "disabledimg", false, true},
      {"late second", second_passes, "Disabled", "disabledimg", false, false},
  };
  for (const tray_step &step : steps) {
    step.act(tray, condition);
    EXPECT_EQ(tray.iconset(), step.iconset) << step.what;
    EXPECT_EQ(tray.icon(), step.icon) << step.what;
    EXPECT_EQ(tray.icon_timer().isActive(), step.icon_timer) << step.what;
    EXPECT_EQ(tray.activity_timer().isActive(), step.activity_timer) << step.what;
    if (step.icon_timer) {
      EXPECT_EQ(tray.icon_timer().interval(), step.icon_interval) << step.what;
    }
  }
  // Withdrawn when disabled, offered again on ok and with the animation.
  EXPECT_EQ(entry, (std::vector<bool>{false, true, true, true, true, true, false}));

  // The timers themselves end the animation.
  tray.update_tray_icon(false);
  condition = tc::healthy;
  tray.update_tray_icon(true);
  EXPECT_TRUE(pumped_until([&] { return tray.icon() == "Active2"; }));
  EXPECT_TRUE(pumped_until([&] { return tray.iconset() == "ok"; }));
}

// The main window with the engine on another machine: the fake engine on
// loopback receives what the console sends.
class Console : public hosttest::remote_console {
 protected:
  Console() : remote_console(12347) {}

  void SetUp() override {
    remote_console::SetUp();
    if (HasFatalFailure()) return;
    entry_ = main_->findChild<QLineEdit *>("ManEdit");
    ASSERT_NE(entry_, nullptr);
  }

  // Opens the console as the tray does; true once typed keys reach its entry.
  // Asked from code, without the tray click's fresh time, the window
  // manager may keep the focus where the operator last put it (and the
  // console may open behind the POS's window): the operator then picks it
  // in the task bar.
  bool console_takes_keys() {
    main_->MenuOpenClick();
    const auto x_focus_on_entry = [&] {
      return main_->focusWidget() == entry_ && keyboard_.focus() == main_->winId();
    };
    const auto active = [&] { return main_->isActiveWindow() && x_focus_on_entry(); };
    if (pumped_until(active, 2s)) return true;
    keyboard_.give_focus(main_->winId());
    // Keys go where the X server's focus is: under load Qt has been seen to
    // miss that its window became active again, and it still hands them to
    // the entry.
    return pumped_until(x_focus_on_entry);
  }

  bool logged(const QString &text) const {
    for (const sys_log_row &row : log_.rows())
      if (row.msg == text) return true;
    return false;
  }

  QPoint centre_of(const char *name) {
    auto *widget = main_->findChild<QWidget *>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget->mapToGlobal(widget->rect().center());
  }

  QLineEdit *entry_ = nullptr;
};

TEST_F(Console, TypedEntryReachesTheEngineFramedAndTheConsoleHides) {
  main_->settings().scanframing = 6;
  ASSERT_TRUE(console_takes_keys());
  EXPECT_EQ(main_->findChild<QLabel *>("MainLabel")->text(), "Enter Barcode");
  ASSERT_TRUE(keyboard_.type_text("123\n"));
  EXPECT_TRUE(received("\x03" "123\x04"));
  EXPECT_TRUE(pumped_until([&] { return main_->isHidden(); }));
  EXPECT_EQ(main_->findChild<QLabel *>("DispLabel")->text(), "123");
  EXPECT_TRUE(pumped_until([&] { return main_->findChild<QLabel *>("DispLabel")->text() == "[Ready]"; }));

  // An empty entry sends nothing and still closes.
  const std::size_t sent = keyboard_data().size();
  ASSERT_TRUE(console_takes_keys());
  ASSERT_TRUE(keyboard_.press_key("Return"));
  EXPECT_TRUE(pumped_until([&] { return main_->isHidden(); }));
  pump_events(200);
  EXPECT_EQ(keyboard_data().size(), sent);
}

TEST_F(Console, NumericPadButtonsEditTheEntry) {
  main_->settings().show_numericpad = true;
  main_->setup_ports();
  ASSERT_TRUE(pumped_until([&] { return main_->status()->network(); }));
  ASSERT_TRUE(console_takes_keys());
  struct press {
    const char *button;
    const char *entry;
  };
  const press presses[] = {{"SpeedButton4", "4"}, {"SpeedButton2", "42"}, {"SpeedButton10", "4"},
                           {"SpeedButton0", "40"}, {"SpeedButtonC", ""},  {"SpeedButton10", ""},
                           {"SpeedButton9", "9"},  {"SpeedButton1", "91"}};
  for (const press &p : presses) {
    keyboard_.click(centre_of(p.button));
    EXPECT_TRUE(pumped_until([&] { return entry_->text() == p.entry; })) << p.button << ": " << entry_->text().toStdString();
  }
  // The caret stays at the end, so typed keys follow the digits.
  ASSERT_TRUE(keyboard_.type_text("7"));
  EXPECT_TRUE(pumped_until([&] { return entry_->text() == "917"; }));
  keyboard_.click(centre_of("SendBtn"));
  EXPECT_TRUE(received("917\r"));
}

// The tests' desktop has no tray: the close box minimises the console, the
// operator's way in, which stays in the window manager's list.
TEST_F(Console, TheCloseBoxMinimisesItUnlessTheSessionEnds) {
  ASSERT_TRUE(console_takes_keys());
  main_->commands_window().show();
  close_box(main_->winId());
  EXPECT_TRUE(pumped_until([&] { return hosttest::minimised(main_->winId()); }));
  EXPECT_TRUE(main_->isMinimized());
  EXPECT_FALSE(main_->commands_window().isVisible());
  EXPECT_FALSE(main_->close());  // still refused from code
  main_->end_session();
  EXPECT_TRUE(main_->close());
}

TEST_F(Console, TheMenuHoldsTheStatesAndItems) {
  QStringList shown;
  for (QAction *action : main_->tray_menu().actions()) {
    if (!action->isVisible()) continue;
    shown << (action->isSeparator() ? "-" : action->menu() ? action->text() + " >" : action->text());
    if (action->menu()) {
      for (QAction *item : action->menu()->actions()) shown << "  " + item->text();
    }
  }
  // No Standby: the engine runs on another machine.
  EXPECT_EQ(shown.join('|'), "Quit|-|Enable|Disable|-|Status|Admin >|  Setup...|  Show Technical Log|"
                             "  Print System Info|  View Print Log|  Site Controller");
  // The console's button pops the same menu up beside it.
  ASSERT_TRUE(console_takes_keys());
  keyboard_.click(centre_of("TavolyBtn"));
  ASSERT_TRUE(pumped_until([&] { return main_->tray_menu().isVisible(); }));
  const QWidget *button = main_->findChild<QWidget *>("TavolyBtn");
  EXPECT_EQ(main_->tray_menu().pos(), button->mapToGlobal(QPoint(button->width(), button->height())));
  keyboard_.press_key("Escape");
  EXPECT_TRUE(pumped_until([&] { return !main_->tray_menu().isVisible(); }));

  main_->settings().upgradepolicy = 1;
  main_->upgrade_downloaded();
  EXPECT_TRUE(main_->upgrade_item().isVisible());

  // Without a tray (as here) the icon's states still follow the system.
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  main_->disable_item().trigger();
  EXPECT_EQ(main_->tray().iconset(), "Disabled");
  EXPECT_EQ(main_->findChild<QLabel *>("MainLabel")->text(), "System Disabled");
  EXPECT_FALSE(entry_->isVisibleTo(main_.get()));
  main_->enable_item().trigger();
  ASSERT_TRUE(pumped_until([&] { return main_->status()->network(); }));
  EXPECT_TRUE(pumped_until([&] { return main_->tray().iconset() == "ok"; })) << main_->tray().iconset().toStdString();
  EXPECT_TRUE(entry_->isVisibleTo(main_.get()));
  emit main_->ports().pos_activity();
  EXPECT_EQ(main_->tray().icon(), "Active1");
}

// The POS's cable pulled and plugged in again, as the port object sees it:
// the console says so and withdraws its entry, and offers it again with the
// port, whether a site controller is heard or not (an engine without one
// reports none, and the tray icon then shows an error throughout).
TEST_F(Console, TheEntryComesBackWithThePosPort) {
  auto pos = std::make_unique<hosttest::pty_pair>(box_, "pos");
  host_settings &s = main_->settings();
  s.InputDevice = QString::fromStdString(pos->near());
  s.InputEnabled = true;
  main_->setup_ports();
  ASSERT_TRUE(pumped_until([&] { return main_->status()->network() && main_->status()->pos(); }));
  auto *label = main_->findChild<QLabel *>("MainLabel");
  for (const bool site_controller : {true, false}) {
    SCOPED_TRACE(site_controller ? "site controller heard" : "no site controller");
    main_->status()->set_sc(site_controller);
    ASSERT_TRUE(pumped_until([&] { return label->text() == "Enter Barcode"; })) << label->text().toStdString();
    ASSERT_TRUE(console_takes_keys());
    EXPECT_TRUE(entry_->isVisible());

    pos.reset();
    ASSERT_TRUE(pumped_until([&] { return label->text() == "POS Error"; })) << label->text().toStdString();
    EXPECT_FALSE(entry_->isVisible());
    EXPECT_TRUE(main_->isVisible());

    pos = std::make_unique<hosttest::pty_pair>(box_, "pos");
    ASSERT_TRUE(pumped_until([&] { return label->text() == "Enter Barcode"; })) << label->text().toStdString();
    EXPECT_TRUE(entry_->isVisible());
    // The open console takes typed entries again, without being opened anew.
    EXPECT_TRUE(pumped_until([&] { return main_->focusWidget() == entry_; }));
    const std::string entry = site_controller ? "42" : "43";
    ASSERT_TRUE(keyboard_.type_text(entry + "\n"));
    EXPECT_TRUE(received(entry + "\r"));
    EXPECT_TRUE(pumped_until([&] { return main_->isHidden(); }));
  }
}

TEST_F(Console, HoldHidesOnlyTheLastVisiblePopupAndRestoresIt) {
  TNumPromptForm &num = main_->num_prompt_window();
  TPromptForm &prompt = main_->prompt_window();
  Tnotifyform &notify = main_->notify_window();
  EXPECT_FALSE(main_->any_popup_visible());
  num.show();
  prompt.show();
  notify.show();
  ASSERT_TRUE(pumped_until([&] { return num.isVisible() && prompt.isVisible() && notify.isVisible(); }));
  main_->hide_windows();
  EXPECT_EQ(main_->active_window(), &notify);
  EXPECT_FALSE(notify.isVisible());
  EXPECT_TRUE(num.isVisible());
  EXPECT_TRUE(prompt.isVisible());
  EXPECT_TRUE(main_->windows_suppressed());
  EXPECT_TRUE(main_->any_popup_visible());
  EXPECT_TRUE(logged("Hide Windows"));

  main_->restore_windows();
  EXPECT_TRUE(notify.isVisible());
  EXPECT_TRUE(num.isVisible());
  EXPECT_TRUE(prompt.isVisible());
  EXPECT_FALSE(main_->windows_suppressed());
  EXPECT_TRUE(logged("Restore Windows"));

  // Nothing shown: nothing to restore.
  num.hide();
  prompt.hide();
  notify.hide();
  main_->hide_windows();
  EXPECT_EQ(main_->active_window(), nullptr);
  EXPECT_FALSE(main_->any_popup_visible());
  main_->restore_windows();
  EXPECT_FALSE(notify.isVisible());
}

TEST_F(Console, FocusTrackerFollowsOtherProgramsWindowsAndGivesThePosTheFocusBack) {
  ASSERT_TRUE(main_->settings().track_focus);
  // Hiding the console starts the tracker.
  ASSERT_TRUE(console_takes_keys());
  main_->hide();
  ASSERT_TRUE(main_->focus_timer().isActive());

  foreign_window pos("POS Till");
  const auto becomes_pos = [&](foreign_window &window) {
    window.activate();
    return pumped_until([&] { return main_->pos_window() == window.id(); });
  };
  ASSERT_TRUE(becomes_pos(pos));
  EXPECT_EQ(main_->recent_titles(), QStringList{"POS Till"});
  EXPECT_EQ(main_->get_window_title(pos.id()), "POS Till");
  EXPECT_TRUE(logged("focused=" + QString::number(pos.id()) + " POS Till"));

  // The host's own windows are passed over; asked, the tracker hands the
  // focus back to the POS from in front of the console.
  ASSERT_TRUE(console_takes_keys());
  pump_events(300);
  EXPECT_EQ(main_->pos_window(), pos.id());
  main_->bring_pos_window_to_front(main_->pos_window());
  EXPECT_TRUE(pumped_until([&] { return keyboard_.focus() == pos.id(); }));
  EXPECT_TRUE(pumped_until([&] { return logged("Set foreground window: POS Till"); }));

  // OK sends the entry and the POS has the keys again.
  ASSERT_TRUE(console_takes_keys());
  ASSERT_TRUE(keyboard_.type_text("55\n"));
  EXPECT_TRUE(received("55\r"));
  EXPECT_TRUE(pumped_until([&] { return keyboard_.focus() == pos.id(); }));

  // A prompt's first, empty answer gives the POS the focus, in front of the
  // prompt that is still shown.
  main_->messages().handle_ui_command("??S|Name|tok|Your name|Type your name");
  TPromptForm &prompt = main_->prompt_window();
  ASSERT_TRUE(pumped_until([&] { return prompt.isActiveWindow() && keyboard_.focus() == prompt.winId(); }));
  main_->handleformdata("");
  EXPECT_TRUE(pumped_until([&] { return keyboard_.focus() == pos.id(); }));
  EXPECT_TRUE(prompt.isVisible());
  EXPECT_EQ(main_->pos_window(), pos.id());
}

TEST_F(Console, RecentTitlesKeepTheLastFiveInTheOrderFirstSeen) {
  main_->show();
  main_->hide();
  // Each new window takes the focus as it appears; "A" is activated again.
  std::vector<std::unique_ptr<foreign_window>> windows;
  const auto tracked = [&](const foreign_window &window) {
    return pumped_until([&] { return main_->pos_window() == window.id(); });
  };
  for (const char *title : {"A", "B", "", "C", "D", "E"}) {
    if (*title == 0) {
      windows.front()->activate();
      ASSERT_TRUE(tracked(*windows.front()));
      continue;
    }
    windows.push_back(std::make_unique<foreign_window>(title));
    // Asked as a pager asks: a loaded window manager may not focus a new
    // window by itself.
    windows.back()->activate();
    ASSERT_TRUE(tracked(*windows.back())) << title;
  }
  EXPECT_EQ(main_->recent_titles(), (QStringList{"A", "B", "C", "D", "E"}));
  foreign_window sixth("F");
  sixth.activate();
  ASSERT_TRUE(tracked(sixth));
  EXPECT_EQ(main_->recent_titles(), (QStringList{"B", "C", "D", "E", "F"}));
}

// Titles as other programs set them: the tracker reads what a C string
// would hold and keeps following windows.
TEST_F(Console, TitlesOfEveryShapeAreReadAndTheTrackerGoesOn) {
  main_->show();
  main_->hide();
  struct row {
    std::string title;
    bool utf8_name;
    QString read;
  };
  const row rows[] = {
      {"Caf\xc3\xa9", true, QString::fromUtf8("Caf\xc3\xa9")},
      {std::string("Till\0hidden", 11), true, "Till"},
      {std::string(5000, 'x'), true, QString(5000, 'x')},
      {"\xff\xfe\x80", true, QString::fromUtf8("\xff\xfe\x80")},
      {"Legacy", false, "Legacy"},
      {"", true, ""},
  };
  std::vector<std::unique_ptr<foreign_window>> windows;
  for (const row &r : rows) {
    windows.push_back(std::make_unique<foreign_window>(r.title, 600, r.utf8_name));
    windows.back()->activate();
    ASSERT_TRUE(pumped_until([&] { return main_->pos_window() == windows.back()->id(); }));
    EXPECT_EQ(main_->get_window_title(windows.back()->id()), r.read);
  }
  EXPECT_EQ(main_->recent_titles().size(), 5);  // the untitled window adds none
  EXPECT_EQ(main_->recent_titles().back(), "Legacy");
  // A window that is gone has no title and is never taken for the POS's.
  const unsigned long gone = windows.back()->id();
  windows.pop_back();
  EXPECT_EQ(main_->get_window_title(gone), "");
  main_->bring_pos_window_to_front(gone);
  foreign_window after("After");
  after.activate();
  EXPECT_TRUE(pumped_until([&] { return main_->pos_window() == after.id(); }));
}

}  // namespace
