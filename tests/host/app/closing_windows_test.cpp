// Every way out of the host's windows on a private X server with a window
// manager, while the application's own event loop runs as main runs it:
// each gesture closes its window alone, the loop is never asked to end,
// and the console still sends entries to the engine afterwards.
#include <gtest/gtest.h>

#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <fstream>
#include <functional>

#include "host/app/request_server.h"
#include "host/windows/settingsfrm.h"
#include "host/windows/statusfrm.h"
#include "host/windows/syslogfrm.h"
#include "host/windows/wizfrm.h"
#include "remote_console.h"
#include "x11_windows.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pumped_until;

// Counts the requests to end the application's event loop.
class quit_counter : public QObject {
 public:
  int count = 0;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) ++count;
    return false;
  }
};

QAction *menu_item(QMenu &menu, const QString &text) {
  for (QAction *action : menu.actions()) {
    if (action->text() == text) return action;
    if (action->menu() != nullptr) {
      if (QAction *inner = menu_item(*action->menu(), text)) return inner;
    }
  }
  return nullptr;
}

QPushButton *button(QWidget &window, const QString &text) {
  for (QPushButton *candidate : window.findChildren<QPushButton *>()) {
    if (QString(candidate->text()).remove(u'&') == text && candidate->isVisible()) return candidate;
  }
  return nullptr;
}

QWidget *modal_box() { return qobject_cast<QMessageBox *>(QApplication::activeModalWidget()); }

// One way out of a window: what opens it (a modal one returns only once it
// is closed), the window once it exists, and the operator's gesture.
struct way_out {
  const char *name;
  std::function<void()> open;
  std::function<QWidget *()> window;
  std::function<void(QWidget &)> close;
};

class ClosingWindows : public hosttest::remote_console {
 protected:
  ClosingWindows() : remote_console(12349) {}

  void SetUp() override {
    remote_console::SetUp();
    if (HasFatalFailure()) return;
    // The windows main.cpp gives the main window.
    main_->set_settings_window(&settings_);
    main_->set_status_window(&status_);
    main_->set_log_window(&syslog_);
    main_->set_wizard_window(&wizard_);
    app_.installEventFilter(&quits_);
  }
  void TearDown() override { app_.removeEventFilter(&quits_); }

  // Runs "steps" in the application's own loop, where a closed last window
  // asks it to end, then ends it.
  void in_application_loop(const std::function<void()> &steps) {
    QTimer::singleShot(0, &app_, [&] {
      steps();
      QCoreApplication::exit(0);
    });
    QApplication::exec();
  }

  std::function<void()> menu(const char *text) {
    return [this, text] {
      QAction *item = menu_item(main_->tray_menu(), text);
      ASSERT_NE(item, nullptr) << text;
      item->trigger();
    };
  }
  std::function<void()> command(const char *text) {
    return [this, text] { main_->messages().handle_ui_command(text); };
  }

  static bool exposed(QWidget &window) {
    return pumped_until([&] { return window.isVisible() && window.windowHandle()->isExposed(); });
  }

  // Keys go to the window once it has the X server's focus.
  bool has_keys(QWidget &window) {
    const auto focused = [&] { return keyboard_.focus() == window.winId(); };
    if (pumped_until(focused, 2s)) return true;
    keyboard_.activate(window.winId());
    return pumped_until(focused);
  }
  std::function<void(QWidget &)> close_box() {
    return [](QWidget &window) { hosttest::close_box(window.winId()); };
  }
  std::function<void(QWidget &)> alt_f4() {
    return [this](QWidget &window) {
      ASSERT_TRUE(has_keys(window));
      hosttest::press_alt_f4();
    };
  }
  std::function<void(QWidget &)> key(const char *name) {
    return [this, name](QWidget &window) {
      ASSERT_TRUE(has_keys(window));
      ASSERT_TRUE(keyboard_.press_key(name));
    };
  }
  std::function<void(QWidget &)> click(const char *text) {
    return [this, text](QWidget &window) {
      QPushButton *target = button(window, text);
      ASSERT_NE(target, nullptr) << text;
      keyboard_.click(target->mapToGlobal(target->rect().center()));
    };
  }

  // Opens the window, closes it with the gesture once it is on the screen,
  // and waits until it is gone; true when the application was not asked to
  // end meanwhile.
  bool take(const way_out &way) {
    const int quits_before = quits_.count;
    bool closing = false;
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      QWidget *window = way.window();
      if (closing || window == nullptr || !window->isVisible() || window->windowHandle() == nullptr ||
          !window->windowHandle()->isExposed()) {
        return;
      }
      closing = true;  // the gesture runs the event loop
      way.close(*window);
    });
    watch.start();
    way.open();
    EXPECT_TRUE(pumped_until(
        [&] {
          QWidget *window = way.window();
          return closing && (window == nullptr || !window->isVisible());
        }));
    watch.stop();
    // A request to end is posted as the window closes: once an event
    // posted after it has come, it has come too.
    bool drained = false;
    QMetaObject::invokeMethod(&app_, [&] { drained = true; }, Qt::QueuedConnection);
    EXPECT_TRUE(pumped_until([&] { return drained; }));
    return quits_.count == quits_before;
  }

  Tsettings settings_;
  TStatusForm status_;
  TSysLog syslog_;
  TWizForm wizard_;
  quit_counter quits_;
};

TEST_F(ClosingWindows, EachWayOutClosesItsWindowAloneAndTheHostGoesOn) {
  std::ofstream(box_.data_dir() / "script.txt") << "CAPTURE=Receipt:Print a receipt\nEND=Done:\n";
  const auto settings = [this] { return static_cast<QWidget *>(&settings_); };
  const auto status = [this] { return static_cast<QWidget *>(&status_); };
  const auto commands = [this] { return static_cast<QWidget *>(&main_->commands_window()); };
  const auto technical_log = [this] { return static_cast<QWidget *>(&syslog_); };
  const auto print_log = [this] { return static_cast<QWidget *>(&main_->print_log()); };
  const auto prompt = [this] { return static_cast<QWidget *>(&main_->prompt_window()); };
  const auto num_prompt = [this] { return static_cast<QWidget *>(&main_->num_prompt_window()); };
  const auto notification = [this] { return static_cast<QWidget *>(&main_->notify_window()); };
  const auto assistant = [this] { return static_cast<QWidget *>(&wizard_); };
  const char *const ask_text = "??S|Name|tok|Your name|Type your name";
  const way_out ways[] = {
      {"Setup... Cancel", menu("Setup..."), settings, click("Cancel")},
      {"Setup... OK", menu("Setup..."), settings, click("OK")},
      {"Setup... Escape", menu("Setup..."), settings, key("Escape")},
      {"Setup... close box", menu("Setup..."), settings, close_box()},
      {"Status Close", menu("Status"), status, click("Close")},
      {"Status close box", menu("Status"), status, close_box()},
      {"Print System Info Close", menu("Print System Info"), commands, click("Close")},
      {"Print System Info Escape", menu("Print System Info"), commands, key("Escape")},
      {"Print System Info close box", menu("Print System Info"), commands, close_box()},
      {"technical log Close", menu("Show Technical Log"), technical_log, click("Close")},
      {"technical log close box", menu("Show Technical Log"), technical_log, close_box()},
      {"print log Close", menu("View Print Log"), print_log, click("Close")},
      {"print log close box", menu("View Print Log"), print_log, close_box()},
      {"Site Controller message OK", menu("Site Controller"), modal_box, key("Return")},
      {"Site Controller message close box", menu("Site Controller"), modal_box, close_box()},
      {"Quit question Cancel", menu("Quit"), modal_box, click("Cancel")},
      {"Quit question close box", menu("Quit"), modal_box, close_box()},
      {"text prompt close box", command(ask_text), prompt, close_box()},
      {"text prompt Alt+F4", command(ask_text), prompt, alt_f4()},
      {"numeric prompt close box", command("??C|Amount|tok|Amount|Type the amount"), num_prompt, close_box()},
      {"notification close box", command("??N|Note|tok||Read this"), notification, close_box()},
      {"assistant close box", [this] { main_->start_assistant(); }, assistant, close_box()},
  };
  // Each in a loop of its own: a loop asked to end ends every modal one
  // after it too.
  for (const way_out &way : ways) {
    in_application_loop([&] { EXPECT_TRUE(take(way)) << way.name << " asked the application to end"; });
  }
  in_application_loop([&] {
    // The terminal goes on: the console sends an entry to the engine. Setup's
    // OK took one of the dialog's two link ports; the test's own goes back.
    main_->settings().POS_port = link_port_;
    main_->setup_ports();
    ASSERT_TRUE(pumped_until([&] { return main_->status()->network(); }));
    main_->MenuOpenClick();
    ASSERT_TRUE(has_keys(*main_));
    ASSERT_TRUE(keyboard_.type_text("42\n"));
    EXPECT_TRUE(received("42\r"));
  });
  EXPECT_EQ(quits_.count, 0);
  EXPECT_FALSE(main_->session_ending());
}

// The tests' desktop has no system tray: the console the program opens at
// start is the operator's way in, and closing it minimises it.
TEST_F(ClosingWindows, WithoutATrayTheConsoleIsTheWayIn) {
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  // Opens the console's menu with its Tavoly button and picks "path".
  const auto choose = [&](const QStringList &path) {
    QMenu *menu = &main_->tray_menu();
    keyboard_.click(main_->findChild<QWidget *>("TavolyBtn")->mapToGlobal(QPoint(10, 10)));
    for (const QString &text : path) {
      ASSERT_TRUE(pumped_until([&] { return menu->isVisible(); })) << text.toStdString();
      QAction *item = nullptr;
      for (QAction *action : menu->actions())
        if (action->text() == text) item = action;
      ASSERT_NE(item, nullptr) << text.toStdString();
      keyboard_.click(menu->mapToGlobal(menu->actionGeometry(item).center()));
      if (item->menu() != nullptr) menu = item->menu();
    }
  };
  in_application_loop([&] {
    main_->open_console_without_tray();
    ASSERT_TRUE(exposed(*main_));
    EXPECT_TRUE(std::any_of(log_.rows().begin(), log_.rows().end(), [](const sys_log_row &row) {
      return row.msg.startsWith("No system tray on this desktop: the console is shown instead");
    }));

    // Its menu works: the technical log opens through it.
    choose({"Admin", "Show Technical Log"});
    ASSERT_TRUE(exposed(syslog_));
    syslog_.hide();

    // Another start asks for the console: it comes back, and stays while
    // the system is disabled, the only way back to Enable.
    EXPECT_EQ(main_->handle_request(kOpenWindow, {}), Tmain::kOpenWindowResult);
    ASSERT_TRUE(exposed(*main_));
    choose({"Disable"});
    ASSERT_TRUE(pumped_until([&] { return main_->system_state() == ssDisabled; }));
    EXPECT_EQ(main_->findChild<QLabel *>("MainLabel")->text(), "System Disabled");
    EXPECT_TRUE(main_->isVisible());
    choose({"Enable"});
    ASSERT_TRUE(pumped_until([&] { return main_->system_state() == ssEnabled; }));

    // Its close box and Alt+F4 minimise it, out of the way and still in the
    // window manager's list; another start gives it back. The host goes on.
    for (const bool alt_f4 : {false, true}) {
      SCOPED_TRACE(alt_f4 ? "Alt+F4" : "close box");
      if (alt_f4) {
        ASSERT_NO_FATAL_FAILURE(this->alt_f4()(*main_));
      } else {
        hosttest::close_box(main_->winId());
      }
      EXPECT_TRUE(pumped_until([&] { return hosttest::minimised(main_->winId()); }));
      EXPECT_TRUE(keyboard_.managed(main_->winId()));
      EXPECT_EQ(main_->handle_request(kOpenWindow, {}), Tmain::kOpenWindowResult);
      EXPECT_TRUE(pumped_until([&] { return !hosttest::minimised(main_->winId()) && !main_->isMinimized(); }));
      ASSERT_TRUE(exposed(*main_));
    }
    EXPECT_FALSE(main_->session_ending());
  });
  EXPECT_EQ(quits_.count, 0);
}

// Without a tray the console comes back as a window of its menu closes,
// but a window the pop-up hold hides while the engine types into the POS
// has not closed: the console waits for the hold's end, not to take the
// keys. Cancel in the quit question gives it back too.
TEST_F(ClosingWindows, WithoutATrayTheConsoleWaitsForTheHoldsEndAndComesBackFromQuit) {
  // Once an event posted now has come, those posted before it have come too.
  const auto posted_events_done = [this] {
    bool done = false;
    QMetaObject::invokeMethod(&app_, [&] { done = true; }, Qt::QueuedConnection);
    return pumped_until([&] { return done; });
  };
  in_application_loop([&] {
    main_->open_console_without_tray();
    ASSERT_TRUE(exposed(*main_));
    menu("Status")();
    ASSERT_TRUE(exposed(status_));
    EXPECT_TRUE(main_->isHidden());

    main_->hide_windows();
    EXPECT_TRUE(status_.isHidden());
    ASSERT_TRUE(posted_events_done());
    EXPECT_TRUE(main_->isHidden()) << "the console came back while the engine typed";
    main_->restore_windows();
    EXPECT_TRUE(exposed(*main_));

    main_->set_confirm([](const QString &) { return false; });
    menu("Quit")();
    EXPECT_TRUE(exposed(*main_));
    EXPECT_FALSE(main_->session_ending());
  });
  EXPECT_EQ(quits_.count, 0);
}

// The console is kept above other windows: a message shows in front of it
// until it is answered, and the console comes back after. The Site
// Controller's (no datagram went to it, so it is not reachable), and the
// text another program asks the host to show.
TEST_F(ClosingWindows, AMessageIsInFrontOfTheConsole) {
  struct way_in {
    const char *what;
    std::function<void()> open;
  };
  const QString text = "Please call the supervisor";
  QByteArray payload;
  for (const QChar c : text) payload.append(static_cast<char>(c.unicode() & 0xFF)).append(static_cast<char>(c.unicode() >> 8));
  const way_in ways[] = {
      {"Site Controller", [&] { menu("Site Controller")(); }},
      {"another program's text", [&] { main_->handle_request(kShowText, payload); }},
  };
  for (const way_in &way : ways) {
    SCOPED_TRACE(way.what);
    in_application_loop([&] {
      main_->open_console_without_tray();
      ASSERT_TRUE(exposed(*main_));
      ASSERT_TRUE(keyboard_.wait_managed(main_->winId()));
      unsigned long box = 0;
      std::vector<unsigned long> stacked;
      QTimer watch;
      watch.setInterval(20);
      QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget *shown = modal_box();
        if (box != 0 || shown == nullptr || shown->windowHandle() == nullptr || !shown->windowHandle()->isExposed() ||
            !keyboard_.managed(shown->winId())) {
          return;
        }
        box = shown->winId();
        stacked = hosttest::stacking_order();
        key("Return")(*shown);
      });
      watch.start();
      way.open();
      watch.stop();
      ASSERT_NE(box, 0u);
      const auto box_at = std::find(stacked.begin(), stacked.end(), box);
      const auto console_at = std::find(stacked.begin(), stacked.end(), main_->winId());
      ASSERT_NE(box_at, stacked.end());
      EXPECT_TRUE(console_at == stacked.end() || console_at < box_at) << "the console covers the message";
      EXPECT_TRUE(exposed(*main_)) << "the console did not come back";
    });
  }
  EXPECT_EQ(quits_.count, 0);
}

}  // namespace
