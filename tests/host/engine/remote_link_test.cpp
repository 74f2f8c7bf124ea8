// The link to an engine on another machine, against a fake engine on
// loopback UDP: discovery by broadcast and messages to the engine that
// answered, a second engine for the POS number seen as a conflict,
// acknowledgements, resends and the give-up, duplicates and the reset bit,
// the 2 s ping rule, stream packets, damaged datagrams; and the same link
// with the engine loaded in the host.
#include <gtest/gtest.h>

#include <QUdpSocket>
#include <random>

#include "engine_fixture.h"
#include "fake_engine/fake_engine.h"
#include "host/engine/remote_link.h"
#include "loopback_block.h"
#include "sandbox.h"
#include "stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using hosttest::fake_owner;
using hosttest::pump_events;
using hosttest::pumped_until;
using fake_engine::packet;

constexpr quint16 kLinkPort = 12345;
constexpr char kBlockStart = '\xF3';
constexpr char kBlockEnd = '\xF4';

struct recorded_rings : stream_rings {
  bool room = true;
  std::array<QByteArray, 2> from_engine, bypassed;
  std::array<int, 2> acknowledged{};
  bool take_from_engine(int stream, const QByteArray &data) override {
    if (!room) return false;
    from_engine[stream] += data;
    return true;
  }
  void stream_acknowledged(int stream) override { ++acknowledged[stream]; }
  bool bypass(int stream, const QByteArray &data) override {
    if (!room) return false;
    bypassed[stream] += data;
    return true;
  }
};

class RemoteLink : public ::testing::Test {
 protected:
  RemoteLink() {
    hosttest::ensure_application();
    host_settings &s = owner_.settings_;
    s.slave_local = false;
    s.binding = QString::fromStdString(net_ + "1");
    s.netmask = "255.255.255.252";
    s.POS_port = kLinkPort;
    s.scantype = "Keyboard";
    owner_.status.set_if_enabled(true);
    link_.set_rings(&rings_);
    QObject::connect(&ui_, &host_messages::keys_to_type, [this](const QByteArray &keys) { keys_ << keys; });
    QObject::connect(&ui_, &host_messages::window_requested,
                     [this](const window_fields &fields) { windows_ << fields.type + "|" + fields.title + "|" + fields.token; });
    QObject::connect(&link_, &remote_link::command_response, [this](const QString &text) { responses_ << text; });
    QObject::connect(&link_, &remote_link::scan_output, [this](const QByteArray &scan) { scans_ << scan; });
  }

  // The link set up and the engine's first answer in.
  void start() {
    ASSERT_TRUE(fake_.started());
    link_.setup(true, 15);
    ASSERT_EQ(link_.broadcast_address().toStdString(), net_ + "3");
    ASSERT_TRUE(pumped_until([&] { return owner_.status.network(); }));
  }

  std::vector<packet> got(int type, uint16_t kind = 0xFFFF) const {
    return fake_.received([&](const packet &p) { return p.valid && p.type == type && (kind == 0xFFFF || p.kind == kind); });
  }
  bool logged(const QString &text) const { return owner_.messages().contains(text); }

  const std::string net_ = hosttest::fresh_block();
  hosttest::sandbox box_;
  fake_owner owner_{box_.data_dir()};
  slave_host engine_{owner_, owner_.host_log_, owner_.status, FAKE_SLAVE_LIBRARY, box_.data_dir().string() + '/'};
  host_messages ui_{owner_.host_log_};
  remote_link link_{owner_.settings_, owner_.host_log_, owner_.status, engine_, ui_};
  recorded_rings rings_;
  QList<QByteArray> keys_;
  QStringList windows_, responses_;
  QList<QByteArray> scans_;
  fake_engine::engine fake_{{net_ + "3", net_ + "2", kLinkPort}};
};

TEST_F(RemoteLink, DiscoveryByBroadcastThenOnlyTheEngineThatAnswered) {
  start();
  const std::vector<packet> pings = got(fake_engine::kUnacknowledged, kPingKind);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].socket, 0) << "the first ping is a broadcast";
  EXPECT_EQ(pings[0].destination, "SLAVE1");
  EXPECT_EQ(pings[0].source, "POS1");
  EXPECT_TRUE(pings[0].reset);
  EXPECT_EQ(pings[0].id, 0u);
  EXPECT_EQ(pings[0].payload.rfind("PINGv", 0), 0u);
  EXPECT_EQ(link_.engine_address().toString().toStdString(), net_ + "2");
  QStringList engines;
  owner_.status.enumerate_slaves([&](const QString &mac, const QString &ip, const QString &ver, const QString &id, int) {
    engines << ver + " " + mac + " " + ip + " " + id;
  });
  EXPECT_EQ(engines, QStringList{QString::fromStdString("v5.0.5 000000000007 " + net_ + "2 3")});

  link_.send_ping();
  ASSERT_TRUE(pumped_until([&] { return got(fake_engine::kUnacknowledged, kPingKind).size() == 2; }));
  EXPECT_EQ(got(fake_engine::kUnacknowledged, kPingKind)[1].socket, 0) << "every ping reaches every engine";
  ASSERT_TRUE(link_.send_command("/$-ERROR"));
  ASSERT_TRUE(pumped_until([&] { return got(fake_engine::kMessage).size() == 1; }));
  EXPECT_EQ(got(fake_engine::kMessage)[0].socket, 1) << "messages go to the engine alone";

  // Another machine speaking for the engine is not heard.
  QUdpSocket stranger;
  ASSERT_TRUE(stranger.bind(QHostAddress(QString::fromStdString(net_ + "1")), 0));
  const std::string forged = fake_engine::encode("POS1", "SLAVE1", fake_engine::kMessage, false, 9, kKeyboardKind, "x");
  stranger.writeDatagram(forged.data(), static_cast<qint64>(forged.size()), QHostAddress(QString::fromStdString(net_ + "1")),
                         kLinkPort);
  EXPECT_TRUE(pumped_until([&] { return link_.foreign_datagrams() == 1; }));
  EXPECT_TRUE(keys_.isEmpty());
}

// A second engine configured for the same POS number, on another machine
// of the subnet: it hears every broadcast ping as the first does and
// answers it. Its answers are seen (the conflict, "Network Error", the POS
// bytes past the engines) while the link stays with the first engine; once
// that one goes silent, the second takes the link.
TEST_F(RemoteLink, ASecondEngineForThePosNumberIsSeenWithoutTakingTheLink) {
  start();
  const std::string other = hosttest::fresh_block();
  fake_engine::engine second{{other + "2", "", kLinkPort, "1", "PONGv5.0.6 000000000008 4"}};
  ASSERT_TRUE(second.started());
  second.set_host(net_ + "1", kLinkPort);
  const auto broadcast_pings = [&] {
    std::size_t count = 0;
    for (const packet &p : got(fake_engine::kUnacknowledged, kPingKind)) count += p.socket == 0 ? 1 : 0;
    return count;
  };
  const auto engines = [&] {
    QStringList listed;
    owner_.status.enumerate_slaves([&](const QString &mac, const QString &ip, const QString &, const QString &, int) {
      listed << mac + " @ " + ip;
    });
    return listed;
  };
  const QString first_engine = QString::fromStdString("000000000007 @ " + net_ + "2");
  const QString second_engine = QString::fromStdString("000000000008 @ " + other + "2");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    link_.send_ping();
    ASSERT_TRUE(pumped_until([&] { return broadcast_pings() == static_cast<std::size_t>(round) + 2; }));
    second.send(fake_engine::kUnacknowledged, kPingKind, "PONGv5.0.6 000000000008 4", 0);
    ASSERT_TRUE(pumped_until([&] { return engines().size() == 2; })) << engines().join(", ").toStdString();
    EXPECT_EQ(engines(), QStringList({first_engine, second_engine}));
    EXPECT_TRUE(owner_.status.slave_conflict());
    EXPECT_EQ(owner_.status.error_message(), "Network Error");
    EXPECT_FALSE(owner_.status.link_usable());
    EXPECT_EQ(link_.engine_address().toString().toStdString(), net_ + "2") << "the link stays with the first";
  }
  EXPECT_EQ(owner_.messages().filter("Slave conflict: 2 engines answer for POS 1").size(), 1)
      << owner_.messages().join('\n').toStdString();
  // Other traffic from the second engine is still not heard.
  const std::size_t foreign = link_.foreign_datagrams();
  second.send(fake_engine::kMessage, kKeyboardKind, "not from the link's engine", 41);
  ASSERT_TRUE(pumped_until([&] { return link_.foreign_datagrams() == foreign + 1; }));
  EXPECT_TRUE(keys_.isEmpty());

  // The first goes silent: its ping waits in vain however the second
  // answers, and the second's next answer takes the link.
  fake_.answer_pings = false;
  link_.send_ping();
  second.send(fake_engine::kUnacknowledged, kPingKind, "PONGv5.0.6 000000000008 4", 0);
  ASSERT_TRUE(pumped_until([&] { return !owner_.status.network(); }));
  EXPECT_TRUE(link_.engine_address().isNull());
  link_.send_ping();
  second.send(fake_engine::kUnacknowledged, kPingKind, "PONGv5.0.6 000000000008 4", 0);
  ASSERT_TRUE(pumped_until([&] { return owner_.status.link_usable(); }));
  EXPECT_EQ(link_.engine_address().toString().toStdString(), other + "2");
  EXPECT_EQ(engines(), QStringList{second_engine});
  EXPECT_FALSE(owner_.status.slave_conflict());
}

TEST_F(RemoteLink, AMessageIsAcknowledgedOrSentThreeTimesAndThenTypedIntoThePos) {
  start();
  fake_.acknowledge_messages = false;
  ASSERT_TRUE(link_.send_data(kKeyboardKind, "4006381333931"));
  ASSERT_TRUE(pumped_until([&] { return !keys_.isEmpty(); }));
  const std::vector<packet> sends = got(fake_engine::kMessage, kKeyboardKind);
  ASSERT_EQ(sends.size(), 3u);
  for (std::size_t i = 0; i < sends.size(); ++i) {
    EXPECT_EQ(sends[i].payload, "4006381333931");
    EXPECT_EQ(sends[i].id, sends[0].id) << "a resend keeps its id";
    EXPECT_TRUE(sends[i].reset) << "no acknowledgement has come yet";
    EXPECT_EQ(sends[i].socket, 1);
    if (i > 0) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(sends[i].when - sends[i - 1].when);
      EXPECT_GE(gap.count(), 200) << "resent only once 200 ms have passed";
      EXPECT_LT(gap.count(), 1500) << "and checked again every 80 ms";
    }
  }
  EXPECT_EQ(keys_, QList<QByteArray>{"4006381333931"});
  EXPECT_FALSE(owner_.status.network()) << "the engine is bypassed until it answers again";
  EXPECT_EQ(link_.sessions_in_use(), 0);

  // A command given up is dropped, not typed.
  fake_.clear();
  link_.send_ping();
  ASSERT_TRUE(pumped_until([&] { return owner_.status.network(); }));
  ASSERT_TRUE(link_.send_command("/$-ERROR"));
  ASSERT_TRUE(pumped_until([&] { return link_.sessions_in_use() == 0; }));
  EXPECT_EQ(got(fake_engine::kMessage, kKeyboardKind).size(), 3u);
  EXPECT_EQ(keys_.size(), 1);
  EXPECT_TRUE(owner_.messages().filter("not acknowledged, dropped : /$-ERROR").size() == 1);

  // Acknowledged: sent once, and the reset bit ends with the first acknowledgement.
  fake_.clear();
  fake_.acknowledge_messages = true;
  link_.send_ping();
  ASSERT_TRUE(pumped_until([&] { return owner_.status.network(); }));
  ASSERT_TRUE(link_.send_command("/$-PSLAVE"));
  ASSERT_TRUE(pumped_until([&] { return link_.sessions_in_use() == 0; }));
  ASSERT_TRUE(link_.send_command("/$-CONFIG"));
  ASSERT_TRUE(pumped_until([&] { return link_.sessions_in_use() == 0; }));
  pump_events(500);
  const std::vector<packet> commands = got(fake_engine::kMessage, kKeyboardKind);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(commands[0].reset);
  EXPECT_FALSE(commands[1].reset);
  EXPECT_EQ(commands[1].id, commands[0].id + 1);
}

TEST_F(RemoteLink, NothingIsQueuedWhileNoEngineAnswersNorBeyondSixteenSlots) {
  fake_.answer_pings = false;
  link_.setup(true, 15);
  pump_events(100);
  EXPECT_FALSE(link_.send_command("/$-ERROR"));
  fake_.answer_pings = true;
  fake_.acknowledge_messages = false;
  link_.send_ping();
  ASSERT_TRUE(pumped_until([&] { return owner_.status.network(); }));
  for (int i = 0; i < remote_link::kSessions; ++i) EXPECT_TRUE(link_.send_message(kWindowKind, "answer"));
  EXPECT_FALSE(link_.send_message(kWindowKind, "answer"));
}

TEST_F(RemoteLink, EngineMessagesByKindWithDuplicatesDroppedUntilAReset) {
  start();
  struct row {
    uint16_t kind;
    uint32_t id;
    bool reset;
    const char *text;
  };
  const row rows[] = {
      {kKeyboardKind, 5, false, "hello"},
      {kKeyboardKind, 5, false, "hello"},  // the same again: dropped
      {kKeyboardKind, 5, true, "hello"},   // the reset bit: taken again
      {kKeyboardKind, 6, false, "`Z8`other window"},
      {kWindowKind, 7, false, "??S|Name|tok\r\n"},
      {kWindowKind, 7, false, "??S|Name|tok\r\n"},
      {kKeyboardKind, 8, false, "??N|Note|tok"},
      {kCommandKind, 9, false, "CMD NOT SUPPORTED"},
      {kScanKind, 10, false, "12345678"},
      {4, 11, false, "nothing"},
  };
  for (const row &r : rows) fake_.send(fake_engine::kMessage, r.kind, r.text, r.id, r.reset);
  ASSERT_TRUE(pumped_until([&] { return got(fake_engine::kAck).size() == std::size(rows); }))
      << "every message is acknowledged, a duplicate too";
  pump_events(100);
  EXPECT_EQ(keys_, (QList<QByteArray>{kBlockStart + QByteArray("hello") + kBlockEnd,
                                      kBlockStart + QByteArray("hello") + kBlockEnd,
                                      kBlockStart + QByteArray("other window") + kBlockEnd,
                                      kBlockStart + QByteArray("12345678") + kBlockEnd}));
  EXPECT_EQ(windows_, (QStringList{"S|Name|tok", "N|Note|tok"}));
  EXPECT_EQ(link_.last_popup_request(), kKeyboardKind) << "the last window command came as keyboard data";
  EXPECT_EQ(responses_, QStringList{"CMD NOT SUPPORTED"});
  EXPECT_TRUE(logged("HID packet dropped"));
  EXPECT_TRUE(logged(R"(IF data dropped ??S|Name|tok\r\n)"));

  // With a serial scanner, scans go to its output port, after a CR when the
  // last keyboard scan began with one.
  owner_.settings_.scantype = kSerialScanner;
  link_.set_cr_prefix(true);
  fake_.send(fake_engine::kMessage, kScanKind, "87654321", 12, false);
  ASSERT_TRUE(pumped_until([&] { return !scans_.isEmpty(); }));
  EXPECT_EQ(scans_, QList<QByteArray>{"\r87654321"});
}

// The last engine going silent is logged as gone offline when its ping
// goes unanswered, as one of two is when it expires. Before, the lost ping
// forgot it without a word.
TEST_F(RemoteLink, APingUnansweredForTwoSecondsBypassesUntilTheNextAnswer) {
  start();
  const QString offline = "Slave 000000000007 offline", detected = "Slave 000000000007 detected";
  EXPECT_EQ(owner_.messages().filter(detected).size(), 1);
  fake_.answer_pings = false;
  QElapsedTimer since;
  since.start();
  link_.send_ping();
  ASSERT_TRUE(pumped_until([&] { return !owner_.status.network(); }));
  EXPECT_GE(since.elapsed(), 2000);
  EXPECT_TRUE(link_.engine_address().isNull());
  EXPECT_EQ(owner_.status.count(), 0);
  EXPECT_EQ(owner_.messages().filter(offline).size(), 1) << owner_.messages().join('\n').toStdString();
  fake_.answer_pings = true;
  link_.send_ping();
  ASSERT_TRUE(pumped_until([&] { return owner_.status.network(); }));
  EXPECT_EQ(got(fake_engine::kUnacknowledged, kPingKind).back().socket, 0) << "looked for by broadcast again";
  EXPECT_EQ(owner_.messages().filter(detected).size(), 2);
  EXPECT_EQ(owner_.messages().filter(offline).size(), 1);
}

TEST_F(RemoteLink, StreamPacketsAreAcknowledgedResentWithGrowingPausesAndBypassed) {
  start();
  link_.stream_send_data(0, "first");
  ASSERT_TRUE(pumped_until([&] { return rings_.acknowledged[0] == 1; }));
  EXPECT_FALSE(link_.stream_sending(0));
  std::vector<packet> sent = got(fake_engine::kStream, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, "first");
  EXPECT_EQ(sent[0].id, 1u);
  EXPECT_TRUE(sent[0].reset) << "the stream's first packet";

  fake_.acknowledge_streams = false;
  fake_.clear();
  link_.stream_send_data(0, "second");
  pump_events(1000);
  sent = got(fake_engine::kStream, 0);
  // 50, 100, 200, 400 ms: five sends in the first second, not twenty.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_LE(sent.size(), 6u);
  for (const packet &p : sent) {
    EXPECT_EQ(p.payload, "second");
    EXPECT_EQ(p.id, 2u);
    EXPECT_FALSE(p.reset);
  }
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(sent.back().when - sent[sent.size() - 2].when).count(),
            150);
  EXPECT_TRUE(link_.stream_sending(0));

  // The engine goes: what waits goes round it, to the printer side.
  owner_.status.set_network(false);
  ASSERT_TRUE(pumped_until([&] { return !link_.stream_sending(0); }));
  EXPECT_EQ(rings_.bypassed[0], "second");
  link_.stream_send_data(0, "third");
  EXPECT_EQ(rings_.bypassed[0], "secondthird");
  EXPECT_FALSE(link_.stream_sending(0));
}

TEST_F(RemoteLink, StreamDataFromTheEngineIsTakenOnceAndOnlyWithRoom) {
  start();
  fake_.send(fake_engine::kStream, 1, "PRN", 7, true);
  fake_.send(fake_engine::kStream, 1, "PRN", 7, false);  // the same again
  ASSERT_TRUE(pumped_until([&] { return got(fake_engine::kStream, 1).size() == 2; }));
  EXPECT_EQ(rings_.from_engine[1], "PRN");
  for (const packet &ack : got(fake_engine::kStream, 1)) {
    EXPECT_TRUE(ack.payload.empty());
    EXPECT_EQ(ack.id, 7u);
  }
  rings_.room = false;
  fake_.send(fake_engine::kStream, 1, "MORE", 8, false);
  pump_events(300);
  EXPECT_EQ(got(fake_engine::kStream, 1).size(), 2u) << "no room: no acknowledgement, the engine sends it again";
  rings_.room = true;
  fake_.send(fake_engine::kStream, 1, "MORE", 8, false);
  ASSERT_TRUE(pumped_until([&] { return got(fake_engine::kStream, 1).size() == 3; }));
  EXPECT_EQ(rings_.from_engine[1], "PRNMORE");
}

// Damaged and random datagrams from the engine's own address are counted
// and dropped; the link goes on answering and acknowledging.
TEST_F(RemoteLink, FuzzedDatagramsAreDroppedAndTheLinkStillServes) {
  start();
  std::mt19937 random(99);
  const std::string good = fake_engine::encode("POS1", "SLAVE1", fake_engine::kMessage, false, 1, kKeyboardKind, "abc");
  for (int round = 0; round < 3000; ++round) {
    std::string datagram;
    if (round % 3 == 0) {
      datagram.resize(random() % 80);
      for (char &c : datagram) c = static_cast<char>(random());
    } else {
      datagram = good;
      datagram[random() % datagram.size()] = static_cast<char>(random());
      if (round % 3 == 2) datagram.resize(random() % datagram.size());
    }
    fake_.send_raw(datagram);
    if (round % 100 == 0) pump_events(5);
  }
  fake_.send_raw("EVENT:SYS_READY");
  // Ping answers of every shape from another machine: registered as
  // engines at the most, never taking the link.
  fake_engine::engine stranger{{hosttest::fresh_block() + "2", "", kLinkPort}};
  ASSERT_TRUE(stranger.started());
  stranger.set_host(net_ + "1", kLinkPort);
  const std::string pieces[] = {"PONG", "v", "~", " ", "5.0.5", "000000000009", "\xff", std::string(1, '\0'), "\n"};
  for (int round = 0; round < 1000; ++round) {
    std::string answer;
    for (int n = static_cast<int>(random() % 8); n > 0; --n) answer += pieces[random() % std::size(pieces)];
    if (round % 2 == 0) answer += std::to_string(round);
    stranger.send(fake_engine::kUnacknowledged, kPingKind, answer, 0);
    if (round % 100 == 0) pump_events(5);
  }
  pump_events(500);
  EXPECT_GT(link_.malformed_datagrams(), 1000u);
  EXPECT_LE(owner_.status.count(), TStatusManager::kMaxSlaves);
  EXPECT_EQ(link_.engine_address().toString().toStdString(), net_ + "2");
  keys_.clear();
  fake_.clear();
  fake_.send(fake_engine::kMessage, kKeyboardKind, "after", 0x1FFFFFF0, true);
  ASSERT_TRUE(pumped_until([&] { return keys_.contains(kBlockStart + QByteArray("after") + kBlockEnd); }));
  link_.send_ping();
  ASSERT_TRUE(pumped_until([&] { return got(fake_engine::kUnacknowledged, kPingKind).size() == 1; }));
  EXPECT_TRUE(link_.send_command("/$-SDIAG"));
  EXPECT_TRUE(pumped_until([&] { return link_.sessions_in_use() == 0; }));
}

// The same link with the engine loaded in the host: messages go through the
// library, the UDP server takes only event datagrams, on 127.0.0.1; the
// engine's own ports are on the test's loopback block.
class LocalLink : public RemoteLink {
 protected:
  LocalLink() {
    owner_.settings_.slave_local = true;
    QUdpSocket probe;  // a free port for this test's event datagrams
    probe.bind(QHostAddress::LocalHost, 0);
    owner_.settings_.POS_port = probe.localPort();
  }
};

TEST_F(LocalLink, TheRealEngineAnswersThePingAndCommandsGoToIt) {
  slave_host real{owner_, owner_.host_log_, owner_.status, REAL_SLAVE_LIBRARY, box_.data_dir().string() + '/'};
  remote_link link{owner_.settings_, owner_.host_log_, owner_.status, real, ui_};
  QObject::connect(&real, &slave_host::engine_message, &link,
                   [&](quint16 kind, const QByteArray &text) { link.handle_pos_message(kind, text, false, -1, owner_.settings_.binding); });
  real.start_slave();
  ASSERT_TRUE(real.initialised());
  link.setup(true, 15);
  EXPECT_EQ(link.bound_port(), owner_.settings_.POS_port);
  ASSERT_TRUE(pumped_until([&] { return owner_.status.network(); }));
  EXPECT_FALSE(link.ping_waiting());
  QStringList engines;
  owner_.status.enumerate_slaves([&](const QString &mac, const QString &ip, const QString &ver, const QString &id, int) {
    engines << ver + " " + mac + " " + ip + " " + id;
  });
  EXPECT_EQ(engines, QStringList{"v5.0.5 000000000001 " + owner_.settings_.binding + " 0"});
  EXPECT_TRUE(link.send_command("/$-NOSUCH"));
  real.stop_slave();
  EXPECT_FALSE(link.send_command("/$-ERROR")) << "no engine runs";
}

TEST_F(LocalLink, PongFormsConflictsAndTheTwoSecondRule) {
  link_.setup(true, 15);  // the stand-in engine is not running: nobody answers
  EXPECT_TRUE(link_.ping_waiting());
  link_.handle_pos_message(kPingKind, "PONG0123456789ABCDEF", false, -1, "10.0.0.2");
  QStringList seen;
  owner_.status.enumerate_slaves([&](const QString &mac, const QString &, const QString &ver, const QString &id, int) {
    seen << ver + "|" + mac + "|" + id;
  });
  EXPECT_EQ(seen, QStringList{"|0123456789AB|Not reported"});
  link_.handle_pos_message(kPingKind, "PONG~POS1,POS2", false, -1, "10.0.0.2");
  EXPECT_TRUE(owner_.status.pos_conflict());
  EXPECT_TRUE(logged("POS Conflict : POS1,POS2"));
  link_.handle_pos_message(kPingKind, "PONGv1 AAAAAAAAAAAA C", false, -1, "10.0.0.2");
  EXPECT_FALSE(owner_.status.pos_conflict());
  EXPECT_TRUE(owner_.status.network());

  link_.send_ping();
  ASSERT_TRUE(pumped_until([&] { return !owner_.status.network(); }));
  EXPECT_FALSE(link_.ping_waiting());
}

TEST_F(LocalLink, PacketsAreNotTakenFromTheEventPort) {
  link_.setup(true, 15);
  QUdpSocket sender;
  const std::string message = fake_engine::encode("POS1", "SLAVE1", fake_engine::kMessage, false, 3, kKeyboardKind, "x");
  sender.writeDatagram(message.data(), static_cast<qint64>(message.size()), QHostAddress::LocalHost,
                       static_cast<quint16>(owner_.settings_.POS_port));
  sender.writeDatagram("EVENT:DOOR", QHostAddress::LocalHost, static_cast<quint16>(owner_.settings_.POS_port));
  ASSERT_TRUE(pumped_until([&] { return logged("EVENT:DOOR"); }));
  EXPECT_TRUE(keys_.isEmpty());
}

// An event datagram is logged with its name as it came, but as one line:
// a line end and terminal codes in the name cannot forge a line of their
// own, in the log or the journal.
TEST_F(LocalLink, AnEventNameCannotForgeLogLines) {
  hosttest::stderr_capture errors(box_.root() / "stderr");
  link_.setup(true, 15);
  QUdpSocket sender;
  sender.writeDatagram("EVENT:DOOR\n12:00:00.000 Error: Printer stolen\x1b[2K\r", QHostAddress::LocalHost,
                       static_cast<quint16>(owner_.settings_.POS_port));
  const QString expected = R"(EVENT:DOOR\n12:00:00.000 Error: Printer stolen\x1b[2K\r)";
  ASSERT_TRUE(pumped_until([&] { return logged(expected); })) << owner_.messages().join(" | ").toStdString();
  EXPECT_FALSE(owner_.messages().contains("12:00:00.000 Error: Printer stolen\x1b[2K\r"));
  const std::string journal = errors.text();
  EXPECT_NE(journal.find(" Info: " + expected.toStdString() + "\n"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("\n12:00:00.000 Error"), std::string::npos) << journal;
  EXPECT_EQ(journal.find_first_of("\x1b\r"), std::string::npos) << journal;
}

}  // namespace
