// Every port the host opens, with the real engine loaded: an "EVENT:"
// datagram on the event port raises the named event (its trigger prints a
// block), a render block's page is printed with the engine's picture in it,
// a serial scanner's scans of every length reach the POS's scanner port
// whole, and random traffic at each UDP port and at the local web page
// leaves the terminal printing receipts whole and its ports answering.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <filesystem>
#include <fstream>
#include <random>

#include "app/blocks/datablocks.h"
#include "app/trigger/trigger.h"
#include "common/config_files.h"
#include "common/escpos_table.h"
#include "common/receipts.h"
#include "common/trigger_file.h"
#include "engine_fixture.h"
#include "engine_terminal.h"
#include "host/core/global.h"
#include "host/app/mainform.h"
#include "imagebuild/imagebuild.h"
#include "page_reader.h"
#include "port_fixture.h"
#include "sandbox.h"
#include "stderr_capture.h"
#include "terminal_test.h"

// Readable texts in the failures.
void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace {

namespace fs = std::filesystem;
namespace tf = trigger_file;
using namespace std::chrono_literals;
using hosttest::pump_events;
using hosttest::pumped_until;
using hosttest::read_file;

// A rendered page with a picture of the configuration's and a QR code.
constexpr char kCouponPage[] =
    "{@START_PORTRAIT=800,800}{@MOVE=100,100}{@IMAGE=LOGO-GUID}{@MOVE=100,400}{@BC2D=coupon 7,QR}{@PRINT}";

// A script whose debug texts and error carry line ends, a terminal code, a
// backslash and more than a log line shows.
constexpr char kForgingScript[] =
    "print.debug('MARK one\\n09:99:99.999 Error : FORGED LINE\\27[2J') "
    "print.debug('MARK C:\\\\new') "
    "print.debug('MARK ' .. string.rep('x', 5000)) "
    "print.debug('MARK ' .. string.rep('\\0', 2000)) "
    "error('MARK\\nSlave: 09:99:99.999 Error : FORGED LINE', 0)";

class HostPorts : public hosttest::terminal_test {
 protected:
  void SetUp() override {
    hosttest::write_engine_config(box_.data_dir(), {
        {"/trigger.rfs", tf::file({tf::with_kind(tkevent, 1, u"DOOR", {tf::after_block(1)}),
                                   tf::with_kind(tkevent, 2, u"COUPON", {tf::after_block(2)}),
                                   tf::with_kind(tkevent, 3, u"FORGE", {tf::after_block(4)})})},
        {"/data.rfs", config_files::data_file({{1, "[DOOR OPENED]"},
                                               {2, kCouponPage, "", boDataKindRenderText},
                                               {3, hosttest::bitmap_file({20, 20}, Qt::red).toStdString(), "logo"},
                                               {4, kForgingScript, "", boDataKindScript}})},
        {"/guids.rfs", config_files::guids_file({"DOOR-BLOCK", "COUPON-BLOCK", "LOGO-GUID", "FORGE-SCRIPT"})},
    });
    make_terminal();
    main_->settings().scweb_port = web_port_;
    ASSERT_NO_FATAL_FAILURE(open_ports());
    ASSERT_EQ(main_->link()->bound_port(), event_port_);
    ASSERT_TRUE(main_->web_page()->listening());
  }

  QApplication &app_ = (global_init({}), hosttest::ensure_gui_application());
  const quint16 web_port_ = hosttest::free_port<QTcpServer>();
};

TEST_F(HostPorts, AnEventDatagramRaisesTheNamedEventInTheEngine) {
  send_event("EVENT:DOOR");
  EXPECT_TRUE(printed("[DOOR OPENED]", 0));
  EXPECT_TRUE(pumped_until([&] {
    for (const sys_log_row &row : log_.rows())
      if (row.msg == "EVENT:DOOR") return true;
    return false;
  }));
  const std::size_t size = read_file(printer_file_).size();
  send_event("EVENT:WINDOW");  // no trigger: nothing printed
  pump_events(500);
  EXPECT_EQ(read_file(printer_file_).size(), size);
}

// Text from outside in the log: an event datagram of 60,000 bytes, one
// whose text a right-to-left override turns round, and the engine's
// messages carrying a script's line ends are each one line, escaped and
// short (the engine's debug text as long as the engine sends it), in the
// log and the journal; no line is forged.
TEST_F(HostPorts, TextFromOutsideIsOneShortEscapedLineOfTheLog) {
  hosttest::stderr_capture journal(box_.root() / "journal");
  struct Case {
    QByteArray datagram;
    QStringList lines;  // "Kind: text", those holding the datagram's mark
    QString mark;
  };
  const Case cases[] = {
      {"EVENT:" + QByteArray(60000 - 6, 'A'), {"Info: EVENT:" + QString(394, 'A') + " ... (59,600 more bytes)"}, "EVENT:AAA"},
      {QString::fromUtf8("EVENT:PAY\u202E0001 OT DETIDERC").toUtf8(), {R"(Info: EVENT:PAY\u202e0001 OT DETIDERC)"},
       "EVENT:PAY"},
      {"EVENT:FORGE",
       {R"(Slave: DEBUG: MARK one\n09:99:99.999 Error : FORGED LINE\x1b[2J)", R"(Slave: DEBUG: MARK C:\\new)",
        // The engine sends the first KiB of the text and a mark: the log
        // shows them whole, also where every byte is shown escaped.
        "Slave: DEBUG: MARK " + QString(1019, 'x') + "... (3981 bytes left out)",
        "Slave: DEBUG: MARK " + QString("\\x00").repeated(1019) + "... (981 bytes left out)",
        R"(Slave: Error : scriptlet_execute: FORGE-SCRIPT lua_pcall(2) - MARK\nSlave: 09:99:99.999 Error : FORGED LINE)",
        R"(Slave: scriptlet_execute: FORGE-SCRIPT lua_pcall(2) - MARK\nSlave: 09:99:99.999 Error : FORGED LINE)"},
       "MARK"},
  };
  const auto rows_with = [&](const QString &mark) {
    QStringList rows;
    for (const sys_log_row &row : log_.rows())
      if (row.msg.contains(mark)) rows << row.kind + ": " + row.msg;
    return rows;
  };
  const auto journal_with = [&](const QString &mark) {
    QStringList lines;
    for (const QString &line : QString::fromUtf8(journal.text()).split('\n'))
      if (line.contains(mark)) lines << line.mid(line.indexOf(' ') + 1);  // after the time of day
    return lines;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mark.toStdString());
    send_event(c.datagram);
    EXPECT_TRUE(pumped_until([&] { return rows_with(c.mark).size() >= c.lines.size(); })) << rows_with(c.mark).join('\n').toStdString();
    EXPECT_EQ(rows_with(c.mark), c.lines);
    EXPECT_EQ(journal_with(c.mark), c.lines);
  }
  EXPECT_EQ(journal_with("FORGED"), journal_with("MARK").filter("FORGED"));
}

TEST_F(HostPorts, ARenderBlockPrintsItsPageWithTheEnginesPicture) {
  const fs::path vouchers = box_.data_dir() / "vouchers";
  send_event("EVENT:COUPON");  // promotions off: no page
  pump_events(1000);
  EXPECT_FALSE(fs::exists(vouchers));
  main_->settings().promo_enabled = true;
  send_event("EVENT:COUPON");
  std::vector<fs::path> pages;
  ASSERT_TRUE(pumped_until([&] {
    pages.clear();
    if (fs::exists(vouchers))
      for (const auto &entry : fs::directory_iterator(vouchers))
        if (entry.path().extension() == ".pdf") pages.push_back(entry.path());
    return !pages.empty();
  }));
  ASSERT_EQ(pages.size(), 1u);
  const QImage page = hosttest::pdf_page_image(pages[0], 203);
  ASSERT_FALSE(page.isNull());
  const QRgb logo = page.pixel(79 + 10, 79 + 10);  // 10 mm in at 203 dots an inch
  EXPECT_TRUE(qRed(logo) > 200 && qGreen(logo) < 60 && qBlue(logo) < 60) << std::hex << logo;
  EXPECT_EQ(hosttest::decoded_symbols(page), "QR-Code:coupon 7");
}

// A serial scanner on a pty and the POS's scanner port on another, with no
// trigger that takes a scan: the engine passes each scan back to the POS.
// Every scan a scanner can send reaches the POS whole and in order; those
// longer than the engine holds are passed by the host itself, which says so.
TEST_F(HostPorts, SerialScansOfEveryLengthReachThePosScannerPortWhole) {
  hosttest::pty_line scanner;
  hosttest::pty_pair pos_scanner_port(box_, "pos-scanner");
  ASSERT_TRUE(scanner.open());
  host_settings &s = main_->settings();
  s.scantype = kSerialScanner;
  s.scanport = 5;
  s.scanIntPort = 6;
  s.scanbaud = 115200;
  s.com_devices[5] = QString::fromStdString(scanner.path());
  s.com_devices[6] = QString::fromStdString(pos_scanner_port.near());
  main_->setup_ports();
  ASSERT_TRUE(pumped_until([&] { return main_->status()->scan() && main_->status()->network(); }));

  const struct {
    const char *what;
    std::string bytes;
  } scans[] = {
      {"EAN-13", "4006381333931"},
      {"as long as the engine holds", std::string(1499, '7')},
      {"one byte longer", std::string(1500, '8')},
      {"a whole QR code with its CR LF", std::string(2953, 'Q') + "\r\n"},
      {"as long as a scan may be", std::string(4096, '9')},
  };
  std::string expected, at_port;
  for (const auto &scan : scans) {
    SCOPED_TRACE(scan.what);
    // Written at once: no pause inside the scan, however busy the machine.
    ASSERT_EQ(scanner.write_some(scan.bytes.data(), scan.bytes.size()), scan.bytes.size());
    expected += scan.bytes;
    ASSERT_TRUE(pumped_until([&] {
      pos_scanner_port.read_into(at_port);
      return at_port.size() >= expected.size();
    })) << at_port.size() << " of " << expected.size() << " bytes";
    EXPECT_EQ(at_port, expected);
  }
  QStringList scanner_lines;
  for (const sys_log_row &row : log_.rows())
    if (row.msg.startsWith("Serial scanner") || row.msg.startsWith("Scanner Send")) scanner_lines << row.msg;
  EXPECT_EQ(scanner_lines, QStringList({"Scanner Send (13) 400638...", "Scanner Send (1499) 777777...",
                                        "Serial scanner: a scan of 1500 bytes is longer than the 1499 the engine "
                                        "takes: passed to the POS's scanner port as it came"}));
}

TEST_F(HostPorts, RandomTrafficAtEveryPortLeavesTheTerminalPrinting) {
  // The event port on loopback, the engine's own on the terminal's address.
  std::vector<std::pair<QHostAddress, quint16>> udp_ports{{QHostAddress(QHostAddress::LocalHost), event_port_}};
  for (int i = 0; i < 2; ++i) {
    if (const quint16 port = main_->engine()->bound_port(i)) udp_ports.emplace_back(host_address_, port);
  }
  ASSERT_GE(udp_ports.size(), 2u) << "the engine's own site-link port";
  std::mt19937 random(31);
  QUdpSocket sender;
  for (int round = 0; round < 6000; ++round) {
    QByteArray datagram(static_cast<qsizetype>(random() % 300), '\0');
    for (char &c : datagram) c = static_cast<char>(random());
    if (round % 5 == 0) datagram.prepend("EVENT:");
    if (round % 7 == 0) datagram = QByteArray("POS1\0SLAVE1\0", 12) + datagram;
    const auto &[address, port] = udp_ports[static_cast<std::size_t>(round) % udp_ports.size()];
    sender.writeDatagram(datagram, address, port);
    if (round % 50 == 0) pump_events(2);
  }
  std::vector<std::unique_ptr<QTcpSocket>> clients;
  for (int i = 0; i < 30; ++i) {
    auto client = std::make_unique<QTcpSocket>();
    client->connectToHost(QHostAddress::LocalHost, web_port_);
    QByteArray bytes(static_cast<qsizetype>(random() % 2000), '\0');
    for (char &c : bytes) c = static_cast<char>(random());
    client->write(bytes);
    clients.push_back(std::move(client));
  }
  pump_events(1000);
  clients.clear();

  // A receipt still prints to its last line, an event still prints its
  // block, and the page still answers.
  const std::size_t before = read_file(printer_file_).size();
  pos_.write(receipts::plain_receipt());
  EXPECT_TRUE(printed("Thank you, see you soon", before));
  send_event("EVENT:DOOR");
  EXPECT_TRUE(printed("[DOOR OPENED]", before));
  QTcpSocket browser;
  browser.connectToHost(QHostAddress::LocalHost, web_port_);
  browser.write("GET / HTTP/1.0\r\n\r\n");
  QByteArray page;
  EXPECT_TRUE(pumped_until([&] {
    page += browser.readAll();
    return page.contains("</html>");
  }));
  EXPECT_TRUE(page.startsWith("HTTP/1.0 200 OK"));
}

}  // namespace
