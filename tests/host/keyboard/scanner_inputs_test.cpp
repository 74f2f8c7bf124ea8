// Both scanners of a terminal into the real main window on a private X
// server, against the fake engine on loopback: a keyboard scanner (a
// keyboard device of its own, which the wedge grabs) and a serial scanner
// on a pty pair, with the POS's scanner port on another. A window of the
// test stands for the POS and takes what the key sender types.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <string>

#include "event_loop.h"
#include "port_fixture.h"
#include "remote_console.h"

namespace {

using namespace std::chrono_literals;
using hosttest::pump_events;
using hosttest::pumped_until;
using hosttest::pty_pair;

class ScannerInputs : public hosttest::remote_console {
 protected:
  ScannerInputs() : remote_console(12350) {}

  void SetUp() override {
    remote_console::SetUp();
    if (HasFatalFailure()) return;
    host_settings &s = main_->settings();
    s.scantype = kSerialScanner;
    s.scanport = 5;
    s.scanIntPort = 6;
    s.com_devices[5] = QString::fromStdString(serial_.near());
    s.com_devices[6] = QString::fromStdString(pos_scanner_port_.near());
    main_->setup_ports();
    ASSERT_TRUE(main_->status()->scan());
    ASSERT_TRUE(engine_answers());
    ASSERT_TRUE(scanner_.ok());
    ASSERT_TRUE(pumped_until([&] { return scanner_.grabbed(); }));
    // Keys of the first moments pass, as after a replay.
    pump_events(keyboard_wedge::kReplayGapMs + 30);
    ASSERT_TRUE(pos_has_focus(pos_));
  }

  bool engine_answers() { return pumped_until([&] { return main_->status()->network(); }); }

  // The engine stops answering; the next ping finds out within 2 s.
  bool engine_gone() {
    fake_.answer_pings = false;
    main_->link()->send_ping();
    return pumped_until([&] { return !main_->status()->network(); });
  }
  bool engine_back() {
    fake_.answer_pings = true;
    fake_.acknowledge_messages = true;
    main_->link()->send_ping();
    return engine_answers();
  }

  // Whether the POS window comes to hold "text" (a typed CR is a new line).
  bool pos_shows(const std::string &text) {
    const QString expected = QString::fromStdString(text).replace('\r', '\n');
    return pumped_until([&] { return pos_.toPlainText() == expected; });
  }
  // Whether the POS's scanner port has received "bytes" so far.
  bool scanner_port_got(const std::string &bytes) {
    return pumped_until([&] {
      pos_scanner_port_.read_into(at_scanner_port_);
      return at_scanner_port_.size() >= bytes.size();
    }) && at_scanner_port_ == bytes;
  }

  std::size_t scans_sent() const {
    std::size_t count = 0;
    for (const fake_engine::packet &p : fake_.received())
      count += p.valid && p.type == fake_engine::kMessage && p.kind == kScanKind ? 1 : 0;
    return count;
  }

  QString display() const { return main_->findChild<QLabel *>("DispLabel")->text(); }

  hosttest::x_scanner scanner_;
  pty_pair serial_{box_, "scanner"};
  pty_pair pos_scanner_port_{box_, "internal"};
  std::string at_scanner_port_;
  QPlainTextEdit pos_;
  uint32_t engine_id_ = 100;
};

// A keyboard scan that begins with CR is sent without it, and from then on
// what the engine has typed into the POS, its scanner output and the scans
// that cannot reach it get a CR in front, until a scan without one.
TEST_F(ScannerInputs, TheLastKeyboardScansCrGoesWithWhatTheEngineTypesAndScans) {
  std::string typed, scanned;
  for (const std::string cr : {"\r", ""}) {
    SCOPED_TRACE(cr.empty() ? "scan without CR" : "scan with CR");
    const std::size_t scans = keyboard_data().size();
    ASSERT_TRUE(scanner_.type_text(cr + "4006381333931"));
    ASSERT_TRUE(pumped_until([&] { return keyboard_data().size() == scans + 1; }));
    EXPECT_EQ(keyboard_data().back(), std::string("4006381333931\0", 14));
    EXPECT_EQ(pos_.toPlainText(), QString::fromStdString(typed).replace('\r', '\n')) << "a scan is not typed";

    // The engine's keyboard text.
    fake_.send(fake_engine::kMessage, kKeyboardKind, "ab", ++engine_id_);
    EXPECT_TRUE(pos_shows(typed += cr + "ab")) << pos_.toPlainText().toStdString();
    // Its scan output, typed for a keyboard scanner ...
    main_->settings().scantype = "Keyboard";
    fake_.send(fake_engine::kMessage, kScanKind, "cd", ++engine_id_);
    EXPECT_TRUE(pos_shows(typed += cr + "cd")) << pos_.toPlainText().toStdString();
    // ... and written to the POS's scanner port for a serial one.
    main_->settings().scantype = kSerialScanner;
    fake_.send(fake_engine::kMessage, kScanKind, "ef", ++engine_id_);
    EXPECT_TRUE(scanner_port_got(scanned += cr + "ef")) << at_scanner_port_;

    // A serial scan the engine never acknowledges is typed into the POS.
    fake_.acknowledge_messages = false;
    const std::size_t sent = scans_sent();
    serial_.write("888888");
    EXPECT_TRUE(pos_shows(typed += cr + "888888")) << pos_.toPlainText().toStdString();
    EXPECT_TRUE(pumped_until([&] { return scans_sent() >= sent + 3; }));
    EXPECT_EQ(scans_sent(), sent + 3);
    ASSERT_TRUE(engine_back());
    // One that cannot be sent goes to the POS's scanner port.
    ASSERT_TRUE(engine_gone());
    serial_.write("777777");
    EXPECT_TRUE(scanner_port_got(scanned += cr + "777777")) << at_scanner_port_;
    ASSERT_TRUE(engine_back());
  }
}

// What a serial scanner sends to the engine shows in the console's display
// for a moment, in its display form; what goes straight to the POS does not.
TEST_F(ScannerInputs, ASerialScanSentToTheEngineShowsInTheConsole) {
  ASSERT_TRUE(pumped_until([&] { return display() == "[Ready]"; }));
  serial_.write("12345");
  ASSERT_TRUE(scanner_port_got("12345"));
  EXPECT_EQ(display(), "[Ready]");

  serial_.write("4006381333931\r");
  EXPECT_TRUE(pumped_until([&] { return display() == "4006381333931[13]"; })) << display().toStdString();
  // The display changes as the datagram leaves; the engine takes it a moment later.
  EXPECT_TRUE(pumped_until([&] { return scans_sent() >= 1u; }));
  EXPECT_EQ(scans_sent(), 1u);
  EXPECT_TRUE(pumped_until([&] { return display() == "[Ready]"; }));
}

}  // namespace
