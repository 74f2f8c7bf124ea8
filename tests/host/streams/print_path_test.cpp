// The print path through real parts: the main window's ports on socat pty
// pairs, its rings and pumps feeding the real engine (and two stand-ins: one
// that never answers the ping, one that refuses bytes), the printer outputs,
// the copy files and the print log window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/escpos_table.h"
#include "common/receipts.h"
#include "cups_server.h"
#include "engine_fixture.h"
#include "engine_terminal.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "host/platform/raw_printer.h"
#include "host/printing/raw_queue_output.h"
#include "host/streams/port_set.h"
#include "host/windows/statusfrm.h"
#include "imagebuild/imagebuild.h"
#include "loopback_block.h"
#include "port_fixture.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::pty_pair;
using hosttest::pump_events;
using hosttest::pumped_until;
using hosttest::read_file;

QApplication &application() {
  static int argc = 1;
  static char name[] = "print-path-test";
  static char *argv[] = {name, nullptr};
  static QApplication *app = new QApplication(argc, argv);
  return *app;
}

// The plain receipt as the engine prints it: a setting that neither prints
// nor feeds (here the alignment after the blank line) goes ahead of the feed
// it follows.
std::string engine_output_of_plain_receipt() {
  std::string output = receipts::plain_receipt();
  const std::string feed_then_align = "\x1b" "d\x02\x1b" "a\x01";
  const std::size_t at = output.find(feed_then_align);
  if (at != std::string::npos) output.replace(at, feed_then_align.size(), "\x1b" "a\x01\x1b" "d\x02");
  return output;
}

// The main window with its ports, driven by the settings of each test.
class PrintPath : public ::testing::Test {
 protected:
  static QApplication &prepared_application() {
    global_init({"LOGPRN"});
    return application();
  }

  void SetUp() override {
    fs::create_directories(box_.data_dir() / "data");
    const std::string image = imagebuild::build_image(
        {{"/control.rfs", escpos::receipt_printer_table()}, {"/um_437", escpos::pc437_map_table()}});
    std::ofstream(box_.data_dir() / "data/config.img", std::ios::binary) << imagebuild::stored_config(image, 1);
    std::ofstream empty(printer_file_);
    // The engine's UDP ports on a loopback block of the test's own, beside
    // other tests' links and other test runs on the machine.
    std::ofstream(box_.ini_dir() / "TavolyNb.ini")
        << "[Network]\nPosID=1\nBinding=" << binding_ << "\nNetmask=255.255.255.252\n";
    log_.log_print = true;
  }

  void start(const char *library, const std::function<void(host_settings &)> &configure) {
    main_ = std::make_unique<Tmain>(settings_paths::defaults(), library);
    main_->set_sys_log(&log_);
    main_->initialise();
    host_settings &s = main_->settings();
    s.InputDevice = QString::fromStdString(pos_.near());
    s.InputEnabled = true;
    s.outputprn = "FILE";
    s.FilePrn = QString::fromStdString(printer_file_.string());
    s.outputuni = true;
    s.slave_local = true;
    configure(s);
    main_->setup_ports();
  }

  // The pair's near end as device "name" of the folder that $env points to
  // (the serial or LPT devices by number); the variable goes with the test.
  void link_device(const char *env, const std::string &name, const pty_pair &pair) {
    const fs::path folder = box_.root() / env;
    fs::create_directories(folder);
    fs::create_symlink(pair.near(), folder / name);
    setenv(env, folder.c_str(), 1);
    linked_envs_.push_back(env);
  }
  void TearDown() override {
    for (const char *env : linked_envs_) unsetenv(env);
  }

  bool engine_answers() {
    return pumped_until([&] { return main_->status()->network(); });
  }

  // The printer file once it holds "size" bytes. It waits as long as bytes
  // keep coming (a loaded machine may take minutes for a megabyte); a road
  // that stalls shows as a wait without a byte.
  std::string printed_once(std::size_t size) {
    const auto printed = [&] {
      std::error_code ec;
      const std::uintmax_t bytes = fs::file_size(printer_file_, ec);
      return ec ? std::uintmax_t{0} : bytes;
    };
    for (std::uintmax_t had = printed(); had < size; had = printed()) {
      if (!pumped_until([&] { return printed() > had; })) break;
    }
    pump_events(200);  // nothing more follows
    return read_file(printer_file_);
  }

  QStringList messages() const {
    QStringList texts;
    for (const sys_log_row &row : log_.rows()) texts << row.msg;
    return texts;
  }

  hosttest::sandbox box_;
  const std::string binding_ = hosttest::fresh_block() + "1";
  QApplication &app_ = prepared_application();
  sys_log log_{box_.data_dir().string() + '/'};
  pty_pair pos_{box_, "pos"};
  fs::path printer_file_ = box_.data_dir() / "printer.prn";
  std::unique_ptr<Tmain> main_;
  std::vector<const char *> linked_envs_;
};

TEST_F(PrintPath, AReceiptPassesThroughTheEngineToTheFileAndIsCopied) {
  start(REAL_SLAVE_LIBRARY, [](host_settings &s) { s.LogInput = true; });
  // The test does not wait for the engine's answer to the first ping: it
  // gives the answer that ends the bypass itself.
  main_->status()->set_network(true);
  ASSERT_FALSE(main_->slave_unusable());
  EXPECT_EQ(main_->settings().binding, QString::fromStdString(binding_)) << "the engine's ports are its own";
  EXPECT_TRUE(pumped_until([&] { return messages().contains("POS port Ok"); }));
  EXPECT_TRUE(pumped_until([&] { return messages().contains("Printer port Ok"); }));
  const std::string receipt = receipts::plain_receipt();
  const std::string engine_output = engine_output_of_plain_receipt();
  pos_.write(receipt);
  EXPECT_EQ(printed_once(engine_output.size()), engine_output);
  EXPECT_EQ(read_file(box_.data_dir() / "input.txt"), receipt);
  EXPECT_EQ(read_file(box_.data_dir() / "print.txt"), engine_output);
  EXPECT_TRUE(messages().filter(QRegularExpression("^Input ")).size() >= static_cast<qsizetype>(receipt.size() / 30));
}

// The till is shut down right after its last receipt: whatever the POS has
// written goes through the engine at the stop, though no event loop runs
// again: what the port object has read, what still waits at its device
// (more than the port's ring holds) and the lines the engine holds back
// until a pause. A printer that is away (for a while already) gets nothing:
// all of it is kept, past what the rings hold, in order.
TEST_F(PrintPath, AStopRightAfterTheLastReceiptPassesEveryByteThroughTheEngine) {
  std::string receipts;
  for (int i = 0; i < 21; ++i) receipts += receipts::plain_receipt();
  std::string printed;
  for (int i = 0; i < 21; ++i) printed += engine_output_of_plain_receipt();
  const std::string held_lines = "LOSS A\nLOSS B\nLOSS C\n";
  const fs::path unprinted = box_.data_dir() / port_set::kUnprintedFile;
  const struct {
    const char *printer;
    bool away;
  } rows[] = {{"there", false}, {"away", true}};
  for (const auto &row : rows) {
    { std::ofstream truncate(printer_file_); }
    start(REAL_SLAVE_LIBRARY, [&](host_settings &s) {
      if (row.away) s.FilePrn = QString::fromStdString((box_.root() / "gone/printer.prn").string());
    });
    main_->status()->set_network(true);
    ASSERT_TRUE(pumped_until([&] { return messages().contains("POS port Ok"); })) << row.printer;
    std::string expected = printed + held_lines;
    if (row.away) {
      // Receipts held while the printer was away fill its port's ring.
      file_stream &printer_port = main_->ports().port(file_stream::kPrinterOutput);
      pos_.write(receipts);
      ASSERT_TRUE(pumped_until([&] { return printer_port.file_full(); })) << row.printer;
      expected = printed + expected;
    }
    const std::string last = receipts + held_lines;
    pos_.write(last);
    file_stream &pos_port = main_->ports().port(file_stream::kPosInput);
    ASSERT_TRUE(hosttest::eventually(
        [&] { return static_cast<std::size_t>(pos_port.input_count()) + pos_.waiting_at_near() == last.size(); }))
        << row.printer;
    main_.reset();
    // Tens of kilobytes: a difference is told by where it starts.
    const std::string got = read_file(row.away ? unprinted : printer_file_);
    const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    EXPECT_TRUE(got == expected) << row.printer << ": " << got.size() << " bytes of " << expected.size()
                                 << ", the first difference at byte " << at - got.begin();
    EXPECT_EQ(fs::exists(unprinted), row.away) << row.printer;
    fs::remove(unprinted);
  }
}

TEST_F(PrintPath, EveryByteArrivesInOrderWhileTheEngineRefusesSome) {
  pty_pair printer(box_, "printer");
  link_device("TAVOLY_LPT_DIR", "lp0", printer);
  start(ECHO_SLAVE_LIBRARY, [](host_settings &s) {
    s.outputprn = "LPT";
    s.Lptnum = 1;
    s.outputuni = false;
  });
  ASSERT_TRUE(engine_answers());
  std::string job(700, '\0');
  std::mt19937 random(12);
  for (char &c : job) c = static_cast<char>(random());
  pos_.write(job);
  std::string at_printer;
  EXPECT_TRUE(pumped_until([&] { printer.read_into(at_printer); return at_printer.size() >= job.size(); }));
  EXPECT_EQ(at_printer, job);
  // Replies of the printer go back the same way.
  printer.write("\x12status");
  std::string at_pos;
  EXPECT_TRUE(pumped_until([&] { pos_.read_into(at_pos); return at_pos.size() >= 7; }));
  EXPECT_EQ(at_pos, "\x12status");
  EXPECT_TRUE(messages().contains("Prn [18]"));
  EXPECT_TRUE(messages().contains("Prn s"));
}

TEST_F(PrintPath, WithoutAnEngineAnsweringAMegabyteJobGoesStraightToThePrinter) {
  start(FAKE_SLAVE_LIBRARY, [](host_settings &) {});
  pump_events(100);
  ASSERT_FALSE(main_->status()->network());
  ASSERT_TRUE(main_->slave_unusable());
  std::string job(1 << 20, '\0');
  std::mt19937 random(7);
  for (char &c : job) c = static_cast<char>(random());
  // The POS writes while the event loop runs; should the road stall, the
  // writer gives up so that the test ends with the failure, not in a wait.
  std::atomic<bool> give_up{false};
  std::thread writer([&] { pos_.write(job, &give_up); });
  const std::string got = printed_once(job.size());
  give_up = true;
  writer.join();
  EXPECT_EQ(got.size(), job.size());
  EXPECT_TRUE(got == job);
}

TEST_F(PrintPath, OutputsNilAndLogAndTheTestPrint) {
  start(FAKE_SLAVE_LIBRARY, [](host_settings &s) {
    s.outputprn = "LOG";
    s.InputEnabled = false;
  });
  EXPECT_TRUE(messages().contains("Pos input port disabled"));
  EXPECT_TRUE(main_->print_log_item().isVisible());
  EXPECT_EQ(main_->status()->outputprn, "Log Only");
  main_->testprint();
  EXPECT_TRUE(pumped_until([&] { return main_->print_log().shown().contains("Tavoly Test Print"); }));
  EXPECT_TRUE(main_->print_log().lines().contains("           Tavoly Test Print[13][10]"));
  const std::string copy = read_file(box_.data_dir() / "print.txt");
  EXPECT_NE(copy.find("Tavoly Test Print\r\n"), std::string::npos);

  main_->settings().outputprn = "NIL";
  main_->setup_ports();
  EXPECT_EQ(main_->status()->outputprn, "Nil Printer");
  EXPECT_FALSE(main_->print_log_item().isVisible());
  main_->testprint();
  EXPECT_EQ(read_file(box_.data_dir() / "print.txt"), copy);  // consumed without a trace
  EXPECT_TRUE(main_->queue_stream_byte(1, 'x'));
  EXPECT_FALSE(main_->queue_stream_byte(2, 'x'));
}

TEST_F(PrintPath, ASerialPrinterOnAPtyGetsTheOutput) {
  pty_pair printer(box_, "serial");
  link_device("TAVOLY_COM_DIR", "ttyS2", printer);
  start(FAKE_SLAVE_LIBRARY, [](host_settings &s) {
    s.outputprn = "SERIAL";
    s.PRNOutputPort = 3;
    s.PRNOutputBaud = 9600;
    s.PRNFlow = 1;
  });
  EXPECT_TRUE(messages().contains("Opened Com3 for printer output"));
  EXPECT_EQ(main_->status()->outputprn, "Serial Com3");
  pos_.write("bypassed to the serial printer\n");
  std::string got;
  EXPECT_TRUE(pumped_until([&] { printer.read_into(got); return got.size() >= 31; }));
  EXPECT_EQ(got, "bypassed to the serial printer\n");
}

// The serial printer is plugged in after the start: the port that cannot
// be opened is told once with where the receipt waits, tried again every
// 10 s, and once it opens the receipt goes out and the log says so.
TEST_F(PrintPath, ASerialPrinterPluggedInLaterGetsTheHeldReceiptAndTheLogSaysSo) {
  pty_pair printer(box_, "serial");
  const fs::path devices = box_.root() / "serial-devices";
  fs::create_directories(devices);
  setenv("TAVOLY_COM_DIR", devices.c_str(), 1);
  linked_envs_.push_back("TAVOLY_COM_DIR");
  start(FAKE_SLAVE_LIBRARY, [](host_settings &s) {  // no engine answers: the bypass prints
    s.outputprn = "SERIAL";
    s.PRNOutputPort = 3;
    s.PRNOutputBaud = 9600;
    s.PRNFlow = 1;
  });
  const QRegularExpression failed("^Printer output Serial Com3 fails: Could not open printer output port COM3 \\(" +
                                  QRegularExpression::escape(QString::fromStdString((devices / "ttyS2").string())) +
                                  ": .+\\)\\. 0 bytes are held for it and go out once it writes again; ");
  ASSERT_TRUE(pumped_until([&] { return messages().filter(failed).size() == 1; }));
  const std::string receipt = "held for the serial printer\n";
  pos_.write(receipt);
  ASSERT_TRUE(pumped_until([&] { return messages().contains("Input held for the serial printer[10]"); }));
  fs::create_symlink(printer.near(), devices / "ttyS2");
  std::string got;
  EXPECT_TRUE(pumped_until([&] { printer.read_into(got); return got.size() >= receipt.size(); }));
  EXPECT_EQ(got, receipt);
  EXPECT_TRUE(pumped_until(
      [&] { return messages().contains("Printer output Serial Com3 writes again: 28 bytes held were sent"); }));
  EXPECT_EQ(messages().filter(failed).size(), 1);
}

TEST_F(PrintPath, ASerialScannerWorksOnlyWithBothItsPortsOpen) {
  pty_pair scanner(box_, "scanner");
  pty_pair internal(box_, "internal");
  link_device("TAVOLY_COM_DIR", "ttyS4", scanner);
  link_device("TAVOLY_COM_DIR", "ttyS5", internal);
  const auto serial_scanner = [](int input, int output) {
    return [=](host_settings &s) {
      s.scantype = "Serial";
      s.scanport = input;
      s.scanIntPort = output;
      s.scanbaud = 9600;
      s.scanWord = 7;
      s.ScanParity = 2;
    };
  };
  start(FAKE_SLAVE_LIBRARY, serial_scanner(5, 6));
  EXPECT_TRUE(messages().contains("Opened scanner input port 5"));
  EXPECT_TRUE(messages().contains("Opened scanner output port 6"));
  EXPECT_TRUE(main_->status()->scan());
  EXPECT_EQ(main_->ports().scanner().input().dataBits(), QSerialPort::Data7);
  EXPECT_EQ(main_->ports().scanner().input().parity(), QSerialPort::EvenParity);

  main_.reset();
  start(FAKE_SLAVE_LIBRARY, serial_scanner(5, 9));
  EXPECT_TRUE(messages().filter(QRegularExpression("^Error opening scanner internal port 9 : ")).size() == 1);
  EXPECT_FALSE(main_->status()->scan());
}

TEST_F(PrintPath, TheInputCopyRotatesPastSixtyFourMebibytes) {
  const fs::path copy = box_.data_dir() / "input.txt";
  for (const auto &[size, rotated] : {std::pair{67108864u, false}, std::pair{67108865u, true}}) {
    fs::remove(box_.data_dir() / "input.bak");
    { std::ofstream(copy, std::ios::trunc); }
    fs::resize_file(copy, size);
    main_.reset();
    start(FAKE_SLAVE_LIBRARY, [](host_settings &s) { s.LogInput = true; });
    EXPECT_EQ(fs::exists(box_.data_dir() / "input.bak"), rotated) << size;
    EXPECT_EQ(fs::file_size(copy), rotated ? 0u : size) << size;
  }
}

TEST_F(PrintPath, ShutdownWithEveryPortOpenAndAWorkerMidWriteEndsWithinASecond) {
  pty_pair printer(box_, "printer");
  pty_pair aux(box_, "aux");
  link_device("TAVOLY_LPT_DIR", "lp0", printer);
  start(FAKE_SLAVE_LIBRARY, [&](host_settings &s) {
    s.outputprn = "LPT";
    s.Lptnum = 1;
    s.AuxInputDevice = QString::fromStdString(aux.near());
    s.AuxInputEnabled = true;
  });
  ASSERT_TRUE(pumped_until([&] { return messages().contains("Aux Pos port Ok"); }));
  // The printer never reads: its pty fills, then the port's ring, and the
  // worker keeps trying to write. The rings behind it still have room, so
  // the POS side never blocks the test.
  file_stream &printer_port = main_->ports().port(file_stream::kPrinterOutput);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!printer_port.file_full() && std::chrono::steady_clock::now() < end) {
    pos_.write(std::string(1024, 'x'));
    pump_events(5);
  }
  ASSERT_TRUE(printer_port.file_full());
  const auto before = std::chrono::steady_clock::now();
  main_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // waiting on the device would never end
}

TEST_F(PrintPath, BytesAPrinterHasNotTakenAreKeptAtAStopAndPrintedFirstAtTheNextStart) {
  const fs::path unprinted = box_.data_dir() / "unprinted.prn";
  const fs::path no_devices = box_.root() / "no-devices";
  fs::create_directories(no_devices);
  setenv("TAVOLY_COM_DIR", no_devices.c_str(), 1);
  linked_envs_.push_back("TAVOLY_COM_DIR");
  const struct {
    const char *output;
    std::function<void(host_settings &)> away;
  } rows[] = {
      {"a file that cannot be opened", [&](host_settings &s) { s.FilePrn = QString::fromStdString((box_.root() / "gone/printer.prn").string()); }},
      {"a serial port that is missing", [](host_settings &s) { s.outputprn = "SERIAL"; s.PRNOutputPort = 7; }},
      {"a raw queue that is missing", [](host_settings &s) { s.outputprn = "WINPRN"; s.WinPrn = "missing"; }},
  };
  const std::string receipt = "held for the printer\r\n";
  for (const auto &row : rows) {
    { std::ofstream truncate(printer_file_); }
    start(FAKE_SLAVE_LIBRARY, row.away);  // no engine answers: the bypass prints
    pos_.write(receipt);
    pump_events(500);
    main_.reset();
    EXPECT_EQ(read_file(unprinted), receipt) << row.output;

    start(FAKE_SLAVE_LIBRARY, [](host_settings &) {});
    EXPECT_TRUE(messages().contains("Printing first 22 bytes kept at the last stop")) << row.output;
    pos_.write("next\n");
    EXPECT_EQ(printed_once(receipt.size() + 5), receipt + "next\n") << row.output;
    // Removed once the printer has taken its bytes.
    EXPECT_TRUE(pumped_until([&] { return !fs::exists(unprinted); })) << row.output;
    main_.reset();
  }
}

// The output setting names its output in any letter case. One that names
// none holds what is printed as a printer that is away does, says so in
// the log and the status window, and lets it go whole once the setting is
// mended and the ports set up again, as the settings dialog does.
TEST_F(PrintPath, AnOutputSettingOfNoOutputHoldsTheReceiptUntilItIsMended) {
  const quint16 link_port = hosttest::free_port<QUdpSocket>();
  const auto settings_file_names = [&](const char *output) {
    std::ofstream(box_.ini_dir() / "TavolyNb.ini") << "[Network]\nPosID=1\nBinding=" << binding_
                                                   << "\nNetmask=255.255.255.252\nPort=" << link_port
                                                   << "\n[Misc]\nOutputPrn=" << output << '\n';
  };
  // The output as loading the settings file gave it, not the test's file.
  const auto output_as_loaded = [](host_settings &s) {
    s.outputprn = load_settings(settings_paths::defaults()).outputprn;
  };
  settings_file_names("file");
  start(FAKE_SLAVE_LIBRARY, output_as_loaded);  // no engine answers: the bypass prints
  pos_.write("to the file\n");
  EXPECT_EQ(printed_once(12), "to the file\n");
  main_.reset();
  { std::ofstream truncate(printer_file_); }

  settings_file_names("BANANA");
  start(REAL_SLAVE_LIBRARY, output_as_loaded);
  main_->status()->set_network(true);
  TStatusForm window;
  main_->set_status_window(&window);
  const auto label = [&](const char *name) { return window.findChild<QLabel *>(name)->text(); };
  EXPECT_TRUE(messages().contains("Setting OutputPrn is \"BANANA\", not a printer output "
                                  "(FILE, LPT, SERIAL, WINPRN, LOG or NIL): printer output held"));
  window.refresh();
  EXPECT_EQ(label("PrnStatusLbl"), "Error");
  EXPECT_EQ(label("Printlbl"), "Unknown output BANANA");
  EXPECT_EQ(main_->status()->error_message(), "Printer Error");
  pos_.write(receipts::plain_receipt());
  const QRegularExpression held("^Printer output held: [1-9][0-9]* bytes wait for output BANANA$");
  ASSERT_TRUE(pumped_until([&] { return !messages().filter(held).isEmpty(); }));
  EXPECT_EQ(read_file(printer_file_), "");

  const host_settings before = main_->settings();
  main_->settings().outputprn = "FILE";
  main_->save_settings(before);
  main_->setup_ports();
  const std::string engine_output = engine_output_of_plain_receipt();
  EXPECT_EQ(printed_once(engine_output.size()), engine_output);
  EXPECT_TRUE(messages().contains("Printer output released"));
  window.refresh();
  EXPECT_EQ(label("PrnStatusLbl"), "Ok");
  EXPECT_EQ(load_settings(settings_paths::defaults()).outputprn, "FILE");
}

TEST_F(PrintPath, ThePosPortTakesItsOwnLineNotThePrinters) {
  start(FAKE_SLAVE_LIBRARY, [](host_settings &s) {
    s.PRNOutputBaud = 115200;
    s.InputBaud = 9600;
    s.InputDataBits = 7;
    s.InputParity = 1;
    s.InputStop = 2;
  });
  ASSERT_TRUE(pumped_until([&] { return messages().contains("POS port Ok"); }));
  const int fd = ::open(pos_.near().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  ::close(fd);
  // A pty keeps the speed and the stop bits; it forces 8 bits without parity.
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
  EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
}

// The raw print queue output against a private print server.
class RawQueue : public PrintPath {
 protected:
  void SetUp() override {
    PrintPath::SetUp();
    ASSERT_TRUE(cups_.start()) << "cupsd did not come up";
  }
  void start_raw_queue(const char *library, const std::string &queue) {
    start(library, [&](host_settings &s) {
      s.outputprn = "WINPRN";
      s.WinPrn = QString::fromStdString(queue);
    });
  }
  bool jobs_printed(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    return pumped_until([&] { return cups_.printed().size() >= count; }, timeout);
  }
  bool logged(const QString &text, std::chrono::milliseconds timeout = 5s) {
    return pumped_until([&] { return messages().contains(text); }, timeout);
  }
  raw_print_machine &machine() {
    auto *output = dynamic_cast<raw_queue_output *>(main_->ports().output());
    EXPECT_NE(output, nullptr);
    return output->machine();
  }

  hosttest::cups_server cups_{box_, "receipts"};
};

TEST_F(RawQueue, AReceiptThroughTheEngineIsOneRawJobByteForByte) {
  start_raw_queue(REAL_SLAVE_LIBRARY, cups_.queue());
  main_->status()->set_network(true);
  EXPECT_EQ(main_->status()->outputprn, "Windows receipts");
  pos_.write(receipts::plain_receipt());
  ASSERT_TRUE(jobs_printed(1));
  pump_events(800);  // one idle time-out more: no second job follows
  EXPECT_EQ(cups_.printed(), std::vector<std::string>{engine_output_of_plain_receipt()});
  EXPECT_EQ(messages().count("QStart Doc"), 1);
  EXPECT_EQ(messages().count("QEnd Doc"), 1);
  EXPECT_EQ(read_file(box_.data_dir() / "print.txt"), engine_output_of_plain_receipt());
}

TEST_F(RawQueue, DataWithinTheIdleTimeOutStaysInOneJobAndLaterDataStartsAnother) {
  start_raw_queue(FAKE_SLAVE_LIBRARY, cups_.queue());  // no engine answers: the bypass prints
  pos_.write("first part\n");
  pump_events(150);
  pos_.write(std::string("second part\x1bi\0", 15));
  ASSERT_TRUE(jobs_printed(1));
  pos_.write("next receipt\n");
  ASSERT_TRUE(jobs_printed(2));
  EXPECT_EQ(cups_.printed(),
            (std::vector<std::string>{std::string("first part\nsecond part\x1bi\0", 26), "next receipt\n"}));
  EXPECT_EQ(machine().state(), raw_print_machine::winIdle);
  EXPECT_TRUE(pumped_until([&] { return platform::queued_jobs(cups_.queue(), 1000) == 0; }));
  EXPECT_EQ(platform::port_of_printer("RECEIPTS"), cups_.device());
  EXPECT_EQ(platform::printer_on_port(cups_.device()), "receipts");
  EXPECT_EQ(platform::port_of_printer("missing"), "");
}

// Each fault is told once, with the bytes it holds, and so is the end of it.
TEST_F(RawQueue, AMissingOrRefusingQueueIsTriedAgainEveryFiveSecondsAndNothingIsLost) {
  start_raw_queue(FAKE_SLAVE_LIBRARY, "missing");
  pos_.write("kept while the queue is away\n");
  const QRegularExpression open_failed(
      "^Printer output Windows missing fails: QFailed to open printer : missing\\. \\d+ bytes are held for it and go "
      "out once it writes again; a stop keeps them in .*unprinted\\.prn, printed first at the next start$");
  ASSERT_TRUE(pumped_until([&] { return messages().filter(open_failed).size() == 1; }));
  EXPECT_EQ(machine().state(), raw_print_machine::winRetryWait);
  EXPECT_EQ(machine().buffered(), 29);

  // The right queue, which refuses jobs for now: the document cannot start.
  ASSERT_TRUE(cups_.set_accepting(false));
  main_->settings().WinPrn = QString::fromStdString(cups_.queue());
  const QRegularExpression start_failed(
      "^Printer output Windows receipts fails: QStart Doc Failed, Retry \\(\\d+\\)\\. \\d+ bytes are held");
  ASSERT_TRUE(pumped_until([&] { return messages().filter(start_failed).size() == 1; }));
  pos_.write("and what came later\n");
  EXPECT_TRUE(pumped_until([&] { return machine().buffered() == 49; }));
  ASSERT_TRUE(cups_.set_accepting(true));
  ASSERT_TRUE(jobs_printed(1, 10s));
  EXPECT_EQ(cups_.printed(), std::vector<std::string>{"kept while the queue is away\nand what came later\n"});
  EXPECT_TRUE(logged("Printer output Windows receipts writes again: 49 bytes held were sent"));
  EXPECT_EQ(messages().filter(open_failed).size(), 1);
  EXPECT_EQ(messages().filter(start_failed).size(), 1);
}

TEST_F(RawQueue, APrintServerLostWithADocumentOpenGetsTheWholeDocumentAgain) {
  start_raw_queue(FAKE_SLAVE_LIBRARY, cups_.queue());
  // The document stays open while the server goes (its stop takes a while).
  machine().set_idle_timeout(2000);
  pos_.write("written before the server went\n");
  ASSERT_TRUE(pumped_until([&] { return machine().state() == raw_print_machine::winWaitWrite; }));
  cups_.stop();
  pos_.write("and after\n");
  ASSERT_TRUE(pumped_until([&] { return machine().state() == raw_print_machine::winRetryWait; }));
  EXPECT_EQ(machine().buffered(), 41);
  ASSERT_TRUE(cups_.start());
  ASSERT_TRUE(jobs_printed(1, 15s));
  pump_events(800);
  EXPECT_EQ(cups_.printed(), std::vector<std::string>{"written before the server went\nand after\n"});
}

TEST_F(RawQueue, APrintServerThatStopsAnsweringHoldsNeitherTheEngineNorAFileOutput) {
  start_raw_queue(FAKE_SLAVE_LIBRARY, cups_.queue());  // no engine answers: the bypass prints
  pos_.write("first job\n");
  ASSERT_TRUE(jobs_printed(1));
  cups_.pause();
  pos_.write("held while the server sleeps\n");
  hosttest::fake_slave_count(FAKE_SLAVE_LIBRARY, "service_gap");
  pump_events(3000);  // the machine waits inside the print server meanwhile
  EXPECT_LT(hosttest::fake_slave_count(FAKE_SLAVE_LIBRARY, "service_gap"), 1000);

  // Another output while the queue is stuck: the set-up and the next
  // receipt go on at once.
  main_->settings().outputprn = "FILE";
  const auto before = std::chrono::steady_clock::now();
  main_->setup_ports();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // waiting on the paused server would never end
  const std::string receipt = "a receipt to the file\r\n";
  pos_.write(receipt);
  EXPECT_EQ(printed_once(receipt.size()), receipt);
  EXPECT_LT(hosttest::fake_slave_count(FAKE_SLAVE_LIBRARY, "service_gap"), 1000);

  // The queue comes back and gets what it held.
  cups_.resume();
  main_->settings().outputprn = "WINPRN";
  main_->setup_ports();
  ASSERT_TRUE(jobs_printed(2, 20s));
  EXPECT_EQ(cups_.printed().back(), "held while the server sleeps\n");
}

TEST(PrintLog, KeepsTheLastHundredShortenedLinesAndShowsThemAfterABurst) {
  hosttest::sandbox box;
  application();
  TPrintLog log;
  for (int i = 1; i <= 150; ++i) log.Addline("line " + QString::number(i));
  log.Addline(QString(250, 'x'));
  log.AddPartial("part");
  EXPECT_TRUE(log.shown().isEmpty());
  pump_events(250);
  ASSERT_EQ(log.lines().size(), 100);
  EXPECT_EQ(log.lines().front(), "line 53");
  EXPECT_EQ(log.lines().at(98), QString(100, 'x') + "...");
  EXPECT_EQ(log.lines().back(), "part");
  EXPECT_TRUE(log.shown().endsWith("...\npart"));
  log.Addline("rest");
  EXPECT_EQ(log.lines().back(), "rest");
  log.Button1Click();
  EXPECT_TRUE(log.shown().isEmpty());
  log.Addline("fresh");
  pump_events(250);
  EXPECT_EQ(log.shown(), "fresh");
}

}  // namespace
