// The host program started for real, with the real engine, on a private X
// server with a window manager and no system tray: the windows the operator
// closes close alone while the terminal goes on printing, the console is
// the operator's way in, brought back by a second start and by the close of
// each window opened from its menu or by the engine, and the browser window opens an
// engine's page in the program as built (in the sanitizer tree too).
#include <gtest/gtest.h>

#include <QUdpSocket>
#include <algorithm>
#include <csignal>
#include <memory>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/blocks/datablocks.h"
#include "app/trigger/trigger.h"
#include "common/config_files.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "engine_fixture.h"
#include "engine_terminal.h"
#include "loopback_block.h"
#include "host/app/request_server.h"
#include "port_fixture.h"
#include "sandbox.h"
#include "x11_input.h"
#include "x11_windows.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
namespace tf = trigger_file;
using hosttest::eventually;
using hosttest::managed_window;
using hosttest::wait_exit;
using namespace std::chrono_literals;

constexpr char kConsoleTitle[] = "Tavoly Console - POS 1";
constexpr char kPromptTitle[] = "Name";
// A message box has no title of its own: the application's name stands there.
constexpr char kMessageTitle[] = "Tavoly Nimbrel";
constexpr char kOfferTitle[] = "Offer";
constexpr char kOfferPage[] = "<html><head><title>Offer</title></head><body><p>Today only</p></body></html>";
// A page that answers by itself a moment after it shows, as a page of the
// engine closes the browser window.
constexpr char kThanksPage[] =
    "<html><head><title>Thanks</title></head><body><p>Thank you</p><script>"
    "setTimeout(function () { cef.z8.send_object({seen: '1'}); }, 500);</script></body></html>";

class HostWindows : public ::testing::Test {
 protected:
  HostWindows() {
    // A watchdog that would start a lost host again only after a minute.
    setenv("TAVOLY_WATCHDOG_TIMING", "100,60000,60000", 1);
    hosttest::ensure_application();
  }

  void SetUp() override {
    ASSERT_TRUE(hosttest::start_xvfb()) << "Xvfb is needed for the window tests";
    ASSERT_TRUE(hosttest::start_window_manager()) << "openbox is needed for the window tests";
    hosttest::write_engine_config(
        box_.data_dir(),
        {{"/trigger.rfs", tf::file({tf::with_kind(tkevent, 1, u"ASK", {tf::after_block(1)}),
                                    tf::with_kind(tkevent, 2, u"BROWSE", {tf::after_block(2)}),
                                    tf::with_kind(tkevent, 3, u"NOTE", {tf::after_block(4)}),
                                    tf::with_kind(tkevent, 4, u"COUNT", {tf::after_block(5)}),
                                    tf::with_kind(tkevent, 5, u"THANK", {tf::after_block(6)})})},
         {"/data.rfs",
          config_files::data_file({{1, "??S|Name|tok|Your name|Type your name\r\n", "", boDataKindHostWindow},
                                   {2, "??B|z8://guid/{OFFER-PAGE}|tok\r\n", "", boDataKindHostWindow},
                                   {3, kOfferPage, "offer page"},
                                   {4, "??N|Note|note||Paper is low\r\n", "", boDataKindHostWindow},
                                   {5, "??C|Quantity|qty|Bottles|How many bottles\r\n", "", boDataKindHostWindow},
                                   {6, "??B|z8://guid/{THANKS-PAGE}|thanks\r\n", "", boDataKindHostWindow},
                                   {7, kThanksPage, "thanks page"}})},
         {"/guids.rfs", config_files::guids_file({"{NAME-PROMPT}", "{BROWSE}", "{OFFER-PAGE}", "{NOTE}", "{COUNT}",
                                                  "{THANK}", "{THANKS-PAGE}"})}});
    std::ofstream{printer_file_};
    std::ofstream(box_.ini_dir() / "TavolyNb.ini")
        << hosttest::own_block_ini() << "PosID=1\nPort=" << event_port_ << "\n[Misc]\nOutputPrn=" << output_
        << "\nOutputUnidirectional=1\nSlaveLocal=1\n[Printer]\nFile=" << printer_file_.string()
        << "\nInputDev=" << pos_.near() << "\nInputEnabled=1\n";
    host_ = start_host();
    ASSERT_TRUE(eventually([] { return fs::exists(request_socket_path()); })) << box_.error_output(host_);
    ASSERT_TRUE(eventually([this] { return !box_.processes("tavolyhestrel").empty(); }));
  }

  pid_t start_host() {
    std::vector<std::string> environment{"QT_QPA_PLATFORM=xcb"};
    // The browser's pages run for root (a container's user) only without
    // Chromium's kernel sandbox.
    if (geteuid() == 0) environment.emplace_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    return box_.start(hosttest::host_program(), {"-L=" + fs::path(REAL_SLAVE_LIBRARY).parent_path().string()},
                      environment);
  }

  // The host's window whose title begins with "title", once the window
  // manager holds it; id 0 when it does not come.
  hosttest::x_window shown(const std::string &title) {
    hosttest::x_window window;
    eventually(
        [&] {
          window = managed_window(host_, title);
          return window.id != 0;
        },
        30s);
    return window;
  }
  bool gone(const std::string &title) {
    return eventually([&] { return managed_window(host_, title).id == 0; });
  }
  // Keys go to the window: the window manager gives it the focus as the
  // operator's click would.
  bool focused(const hosttest::x_window &window) {
    hosttest::x_input keyboard;
    if (eventually([&] { return keyboard.focus() == window.id; }, 2s)) return true;
    keyboard.activate(window.id);
    return eventually([&] { return keyboard.focus() == window.id; });
  }

  // The terminal still works: a receipt from the POS reaches the printer,
  // and the host and its watchdog still run.
  void prints_on() {
    pos_.write(receipts::plain_receipt());
    EXPECT_TRUE(eventually(
        [&] { return hosttest::read_file(printer_file_).find("Thank you, see you soon") != std::string::npos; }))
        << box_.error_output(host_);
    EXPECT_FALSE(wait_exit(host_, 0ms).has_value()) << box_.error_output(host_);
    EXPECT_FALSE(box_.processes("tavolyhestrel").empty());
  }

  // The printer output's setting.
  std::string output_ = "FILE";
  hosttest::sandbox box_;
  hosttest::pty_pair pos_{box_, "pos"};
  const fs::path printer_file_ = box_.data_dir() / "printer.prn";
  const quint16 event_port_ = hosttest::free_port<QUdpSocket>();
  pid_t host_ = -1;
};

// Each window below is the only one on the screen when it is closed: the
// console's close box minimises it first.
TEST_F(HostWindows, ClosedWindowsCloseAloneAndTheTerminalPrintsOn) {
  ASSERT_EQ(send_host_request(request_socket_path(), kOpenWindow, {}), 1u);
  const hosttest::x_window console = shown(kConsoleTitle);
  ASSERT_NE(console.id, 0u) << box_.error_output(host_);
  hosttest::close_box(console.id);
  ASSERT_TRUE(eventually([&] { return hosttest::minimised(console.id); }));

  // The engine's prompt, closed with the close box and with Alt+F4.
  for (const bool alt_f4 : {false, true}) {
    SCOPED_TRACE(alt_f4 ? "Alt+F4" : "close box");
    hosttest::send_datagram(event_port_, "EVENT:ASK");
    const hosttest::x_window prompt = shown(kPromptTitle);
    ASSERT_NE(prompt.id, 0u) << box_.error_output(host_);
    if (alt_f4) {
      ASSERT_TRUE(focused(prompt));
      hosttest::press_alt_f4();
    } else {
      hosttest::close_box(prompt.id);
    }
    ASSERT_TRUE(gone(kPromptTitle));
  }

  // A message box (a text from another program), closed with its OK and
  // with the close box. The request is answered once the box is closed.
  for (const bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK" : "close box");
    const char16_t text[] = u"Till message";
    const QByteArray payload(reinterpret_cast<const char *>(text), sizeof text - sizeof(char16_t));
    auto answer = std::async(std::launch::async,
                             [&] { return send_host_request(request_socket_path(), kShowText, payload, 60000); });
    const hosttest::x_window box = shown(kMessageTitle);
    ASSERT_NE(box.id, 0u) << box_.error_output(host_);
    if (ok) {
      ASSERT_TRUE(focused(box));
      ASSERT_TRUE(hosttest::x_input().press_key("Return"));
    } else {
      hosttest::close_box(box.id);
    }
    ASSERT_TRUE(gone(kMessageTitle));
    EXPECT_EQ(answer.get(), 2006u);
  }
  prints_on();
}

// The POS has the keyboard as the host starts, and again as its watchdog
// starts it after a kill -9: the console shows without taking the focus,
// and what the operator types goes on to the POS.
class HostStart : public HostWindows {
 protected:
  // A lost host is started again within ten seconds; one that comes up
  // slowly is not started twice (a second start would ask the first for
  // its console, as an operator's does).
  HostStart() { setenv("TAVOLY_WATCHDOG_TIMING", "100,10000,60000", 1); }

  void SetUp() override {
    ASSERT_TRUE(hosttest::start_xvfb()) << "Xvfb is needed for the window tests";
    ASSERT_TRUE(hosttest::start_window_manager()) << "openbox is needed for the window tests";
    pos_window_ = std::make_unique<hosttest::foreign_window>("POS Till");
    ASSERT_TRUE(pos_window_->activate());
    HostWindows::SetUp();
  }

  // The console of "host" is on the screen and the POS still has the keys:
  // the console does not take them a moment after it is mapped either, and
  // "text" typed now reaches the POS.
  void console_shown_and_pos_typed_into(pid_t host, const std::string &text) {
    hosttest::x_window console;
    ASSERT_TRUE(eventually([&] { return (console = managed_window(host, kConsoleTitle)).id != 0; }, 30s))
        << box_.error_output(host);
    hosttest::x_input keyboard;
    ASSERT_TRUE(keyboard.wait_managed(console.id));
    // A window that asks for the focus gets it as it is mapped or just after.
    EXPECT_FALSE(eventually([&] { return keyboard.focus() != pos_window_->id(); }, 2s))
        << "the focus went to " << keyboard.focus() << ", the console is " << console.id;
    const std::string before = pos_window_->typed();
    ASSERT_TRUE(keyboard.type_text(text));
    EXPECT_TRUE(eventually([&] { return pos_window_->typed() == before + text; }))
        << "the POS has \"" << pos_window_->typed() << "\"";
  }

  std::unique_ptr<hosttest::foreign_window> pos_window_;
};

TEST_F(HostStart, ThePosKeepsTheKeyboardAsTheHostStartsAndIsStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(console_shown_and_pos_typed_into(host_, "SALE-123"));
  EXPECT_NE(box_.error_output(host_).find("Info: No system tray on this desktop: the console is shown instead"),
            std::string::npos)
      << box_.error_output(host_);

  ASSERT_EQ(kill(host_, SIGKILL), 0);
  ASSERT_TRUE(wait_exit(host_).has_value());
  pid_t again = -1;
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<pid_t> hosts = box_.processes("tavolynb");
        again = hosts.size() == 1 && hosts[0] != host_ ? hosts[0] : -1;
        return again > 0;
      },
      60s));
  ASSERT_NO_FATAL_FAILURE(console_shown_and_pos_typed_into(again, "SALE-124"));
  // The host started again prints.
  pos_.write(receipts::plain_receipt());
  EXPECT_TRUE(eventually(
      [&] { return hosttest::read_file(printer_file_).find("Thank you, see you soon") != std::string::npos; }));
}

// Without a tray the console cannot be closed away: its close box and
// Alt+F4 minimise it, and the window manager's list (or another start)
// gives it back.
TEST_F(HostWindows, WithoutATrayClosingTheConsoleMinimisesItAndASecondStartBringsItBack) {
  const hosttest::x_window console = shown(kConsoleTitle);
  ASSERT_NE(console.id, 0u) << "no console at start: " << box_.error_output(host_);
  hosttest::close_box(console.id);
  ASSERT_TRUE(eventually([&] { return hosttest::minimised(console.id); })) << box_.error_output(host_);
  EXPECT_EQ(managed_window(host_, kConsoleTitle).id, console.id) << "the console left the window manager's list";

  // The operator starts the program again: that copy ends, and the running
  // one shows its console.
  const pid_t second = start_host();
  EXPECT_EQ(wait_exit(second), 3);
  EXPECT_NE(box_.error_output(second).find("Tavoly runs already and shows its console; this copy ends"),
            std::string::npos)
      << box_.error_output(second);
  ASSERT_TRUE(eventually([&] { return !hosttest::minimised(console.id); }));
  ASSERT_TRUE(focused(console));
  hosttest::press_alt_f4();
  ASSERT_TRUE(eventually([&] { return hosttest::minimised(console.id); }));
  EXPECT_EQ(managed_window(host_, kConsoleTitle).id, console.id);
  prints_on();
}

// The engine's window command opens its page in the browser window; the
// host goes on printing and ends in order. Under the address sanitizer the
// browser's own code must not stop the program.
TEST_F(HostWindows, TheBrowserWindowShowsAnEnginePageAndTheHostEndsInOrder) {
  hosttest::send_datagram(event_port_, "EVENT:BROWSE");
  const hosttest::x_window page = shown(kOfferTitle);
  ASSERT_NE(page.id, 0u) << box_.error_output(host_);
  prints_on();
  ASSERT_EQ(kill(host_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(host_), 0) << box_.error_output(host_);
}

// The engine's page answers by itself: the POS, where the operator works,
// gets the focus back and comes to the front, over a window that covered it
// while it had the keys.
TEST_F(HostWindows, ThePagesAnswerGivesThePosTheFocusBack) {
  hosttest::foreign_window pos("POS Till");
  hosttest::foreign_window other("Other program");
  hosttest::x_input keyboard;
  ASSERT_TRUE(keyboard.wait_managed(pos.id()));
  ASSERT_TRUE(other.activate());
  pos.take_focus();
  const auto above = [&](unsigned long upper, unsigned long lower) {
    const std::vector<unsigned long> order = hosttest::stacking_order();
    const auto upper_at = std::find(order.begin(), order.end(), upper);
    const auto lower_at = std::find(order.begin(), order.end(), lower);
    return upper_at != order.end() && lower_at != order.end() && upper_at > lower_at;
  };
  ASSERT_TRUE(above(other.id(), pos.id()));
  ASSERT_EQ(keyboard.focus(), pos.id());

  hosttest::send_datagram(event_port_, "EVENT:THANK");
  const hosttest::x_window page = shown("Thanks");
  ASSERT_NE(page.id, 0u) << box_.error_output(host_);
  ASSERT_TRUE(gone("Thanks"));
  EXPECT_TRUE(eventually([&] { return keyboard.focus() == pos.id() && above(pos.id(), other.id()); }))
      << "the focus is on " << keyboard.focus() << ", the POS is " << pos.id();
  // Logged once the host's loop takes the posted line.
  EXPECT_TRUE(eventually([&] {
    return box_.error_output(host_).find("Set foreground window: POS Till") != std::string::npos;
  })) << box_.error_output(host_);
}

// Without a tray each window of the engine takes the console's place; as it
// closes (OK, or the page that answers), the console comes back, and the
// POS, where the operator works, keeps the keyboard. OK in the console too.
TEST_F(HostWindows, WithoutATrayTheConsoleComesBackAfterTheEnginesWindowsAndThePosKeepsTheKeys) {
  ASSERT_NE(shown(kConsoleTitle).id, 0u) << box_.error_output(host_);
  hosttest::foreign_window pos("POS Till");
  hosttest::x_input keyboard;
  const auto console_back_and_pos_typed_into = [&] {
    const hosttest::x_window console = shown(kConsoleTitle);
    EXPECT_NE(console.id, 0u) << "the console did not come back";
    // Mapped and managed: the window manager has given it the focus by now if it ever does.
    EXPECT_TRUE(keyboard.wait_managed(console.id));
    EXPECT_TRUE(eventually([&] { return keyboard.focus() == pos.id(); }))
        << "the focus is on " << keyboard.focus() << ", not on the POS " << pos.id();
  };
  const struct {
    const char *event;
    const char *title;
    const char *key;  // none: the page answers by itself
  } windows[] = {
      {"EVENT:NOTE", "Note", "Return"},
      {"EVENT:ASK", kPromptTitle, "Return"},
      {"EVENT:COUNT", "Quantity", "Return"},
      {"EVENT:THANK", "Thanks", nullptr},
  };
  for (const auto &row : windows) {
    SCOPED_TRACE(row.title);
    ASSERT_TRUE(pos.activate());
    hosttest::send_datagram(event_port_, row.event);
    const hosttest::x_window window = shown(row.title);
    ASSERT_NE(window.id, 0u) << box_.error_output(host_);
    EXPECT_TRUE(gone(kConsoleTitle)) << "the console stays while the window is open";
    if (row.key != nullptr) {
      ASSERT_TRUE(focused(window));
      ASSERT_TRUE(keyboard.press_key(row.key));
    }
    ASSERT_TRUE(gone(row.title));
    console_back_and_pos_typed_into();
  }

  // An entry sent from the console.
  ASSERT_TRUE(pos.activate());
  const hosttest::x_window console = shown(kConsoleTitle);
  ASSERT_TRUE(focused(console));
  ASSERT_TRUE(keyboard.type_text("42\n"));
  ASSERT_TRUE(gone(kConsoleTitle));
  console_back_and_pos_typed_into();
  prints_on();
}

// The print log is in the menu while the printer output is the print log.
class ConsoleWithoutATray : public HostWindows {
 protected:
  ConsoleWithoutATray() { output_ = "LOG"; }
};

// Each window the console's menu opens takes the console's place and, as it
// closes, gives it back: without a tray nothing else would. The operator
// works the menu with the keyboard: from the entry field (or from OK while
// the entry is not offered) Shift+Tab reaches the Tavoly button, Space
// opens its menu, and its last item, "Admin", is one Up away.
TEST_F(ConsoleWithoutATray, ComesBackAsEachWindowOfItsMenuCloses) {
  const struct {
    const char *item;
    std::vector<const char *> keys;
    const char *title;
  } windows[] = {
      {"Status", {"Up", "Up", "Return"}, "Tavoly System Status"},
      {"Setup...", {"Up", "Right", "Return"}, "Settings"},
      {"Show Technical Log", {"Up", "Right", "Down", "Return"}, "Tavoly System Log"},
      {"Print System Info", {"Up", "Right", "Down", "Down", "Return"}, "Slave Information"},
      {"View Print Log", {"Up", "Right", "Down", "Down", "Down", "Return"}, "PrintLog"},
  };
  hosttest::x_input keyboard;
  // Out of the way of the menus, which a pointer over them would steer.
  keyboard.move_to(QPoint(1023, 767));
  for (const auto &row : windows) {
    SCOPED_TRACE(row.item);
    const hosttest::x_window console = shown(kConsoleTitle);
    ASSERT_NE(console.id, 0u) << box_.error_output(host_);
    ASSERT_TRUE(focused(console));
    ASSERT_TRUE(keyboard.press_key("Tab", true));
    ASSERT_TRUE(keyboard.press_key("space"));
    for (const char *key : row.keys) ASSERT_TRUE(keyboard.press_key(key));
    const hosttest::x_window window = shown(row.title);
    ASSERT_NE(window.id, 0u) << box_.error_output(host_);
    EXPECT_TRUE(gone(kConsoleTitle));

    hosttest::close_box(window.id);
    ASSERT_TRUE(gone(row.title));
    EXPECT_NE(shown(kConsoleTitle).id, 0u) << "the console did not come back";
  }
  EXPECT_FALSE(wait_exit(host_, 0ms).has_value()) << box_.error_output(host_);
}

}  // namespace
