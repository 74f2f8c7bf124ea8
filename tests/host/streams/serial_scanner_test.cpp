// The serial scanner on a bare pty pair, in the test's own event loop. Real
// scans, up to the longest a barcode holds, arrive whole (those longer than
// the engine takes go to the POS's scanner port, and are told); one past
// any real scan is dropped and told. Random bytes with random pauses among them,
// runs past the bound among them, never make a scan past it, are told once,
// and the good scan after the next pause arrives whole.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "event_loop.h"
#include "host/engine/host_messages.h"
#include "host/streams/serial_scanner.h"
#include "port_fixture.h"

namespace {

using hosttest::pumped_until;
using hosttest::pty_line;

constexpr qsizetype kBound = serial_scanner::kMaxScanBytes;
// A whole QR code holds at most 2,953 bytes; the scanner adds its CR LF.
const std::string kLongestRealScan = std::string(2953, 'Q') + "\r\n";

class SerialScanner : public ::testing::Test {
 protected:
  SerialScanner() { hosttest::ensure_application(); }

  void SetUp() override {
    ASSERT_TRUE(line_.open() && pos_side_.open());
    QObject::connect(&scanner_, &serial_scanner::scan_ended, [this](const QByteArray &scan) {
      scans_.push_back(scan.toStdString());
    });
    QObject::connect(&scanner_, &serial_scanner::log, [this](const QString &text, event_kind kind) {
      if (kind == seError) errors_ << text;
      if (kind == seInfo && text.startsWith("Serial scanner")) passed_ << text;
    });
    QObject::connect(&scanner_.input(), &QSerialPort::readyRead, [this] { since_bytes_.start(); });
    host_settings s;
    s.scantype = kSerialScanner;
    s.scanport = 5;
    s.scanIntPort = 6;
    s.scanbaud = 115200;
    s.scanWord = 8;
    s.scanStop = 1;
    s.com_devices[5] = QString::fromStdString(line_.path());
    s.com_devices[6] = QString::fromStdString(pos_side_.path());
    scanner_.setup(s);
    ASSERT_TRUE(scanner_.input().isOpen()) << errors_.join('\n').toStdString();
  }

  // The scanner sends bytes; they are read as they go.
  void send(const std::string &bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      at += line_.write_some(bytes.data() + at, bytes.size() - at);
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
  }
  // The line pauses until everything sent has been read and a scan has had
  // more than its 30 ms of silence to end.
  bool pause() {
    return pumped_until([this] { return line_.unread() == 0 && since_bytes_.isValid() && since_bytes_.elapsed() > 150; });
  }

  pty_line line_;
  pty_line pos_side_;
  serial_scanner scanner_;
  std::vector<std::string> scans_;
  QStringList errors_;
  QStringList passed_;  // scans passed straight to the POS
  QElapsedTimer since_bytes_;
};

TEST_F(SerialScanner, RealScansArriveWholeAndOnePastTheBoundIsDroppedAndTold) {
  enum outcome { to_engine, to_pos, dropped };
  const struct {
    const char *what;
    std::string bytes;
    outcome where;
  } cases[] = {
      {"EAN-13", "4006381333931", to_engine},
      {"EAN-8 with CR", "40170725\r", to_engine},
      {"as long as the engine takes", std::string(kMaxEngineInput, '6'), to_engine},
      {"one byte longer", std::string(kMaxEngineInput + 1, '5'), to_pos},
      {"a whole QR code", kLongestRealScan, to_pos},
      {"as long as a scan may be", std::string(kBound, '7'), to_pos},
      {"one byte past the bound", std::string(kBound + 1, '8'), dropped},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = scans_.size();
    send(c.bytes);
    ASSERT_TRUE(pause());
    EXPECT_EQ(scans_.size(), before + (c.where == to_engine ? 1 : 0));
    if (c.where == to_engine) {
      EXPECT_EQ(scans_.back(), c.bytes);
    }
    if (c.where != dropped) {
      EXPECT_TRUE(errors_.isEmpty()) << errors_.join('\n').toStdString();
    }
    if (c.where == dropped) {
      ASSERT_EQ(errors_.size(), 1);
      EXPECT_TRUE(errors_.front().startsWith("Serial scanner: a scan ran past 4096 bytes without a pause"))
          << errors_.front().toStdString();
    }
  }
  // Told once with its length and the engine's limit; the rest in a row are counted.
  EXPECT_EQ(passed_, QStringList{"Serial scanner: a scan of 1500 bytes is longer than the 1499 the engine takes: "
                                 "passed to the POS's scanner port as it came"});
  // A scan the engine takes ends the run: the next long one is told again.
  send("4006381333931");
  ASSERT_TRUE(pause());
  send(kLongestRealScan);
  ASSERT_TRUE(pause());
  ASSERT_EQ(passed_.size(), 2);
  EXPECT_TRUE(passed_.back().startsWith("Serial scanner: a scan of 2955 bytes")) << passed_.back().toStdString();
}

TEST_F(SerialScanner, NoiseNeverMakesAScanPastTheBoundAndTheNextScanArrivesWhole) {
  std::mt19937 random(4006381);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> chunks(1, 6);
  std::uniform_int_distribution<int> gap_ms(0, 60);
  std::uniform_int_distribution<int> size_kind(0, 3);
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int chunk = chunks(random); chunk > 0; --chunk) {
      // Mostly scan-sized, at times well past the bound.
      const int most = size_kind(random) == 0 ? 5 * static_cast<int>(kBound) : 64;
      std::string noise(std::uniform_int_distribution<int>(1, most)(random), '\0');
      for (char &c : noise) c = static_cast<char>(byte(random));
      send(noise);
      hosttest::pump_events(gap_ms(random));
    }
    ASSERT_TRUE(pause());
    const std::string good = "4006381" + std::to_string(100000 + round);
    send(good);
    ASSERT_TRUE(pause());
    ASSERT_FALSE(scans_.empty());
    EXPECT_EQ(scans_.back(), good);
  }
  for (const std::string &scan : scans_) EXPECT_LE(scan.size(), static_cast<std::size_t>(kBound));
  // Told once; within the test's minute the repeats are only counted.
  EXPECT_EQ(errors_.size(), 1) << errors_.join('\n').toStdString();
}

}  // namespace
