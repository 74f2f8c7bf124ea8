// The engine binding: the real engine library loaded and serviced, a library
// without an export, the restart rules, the callbacks, the UDP ports and the
// persistent values, on a disk that takes them and on a slow or stalled one
// at the stop.
#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <chrono>
#include <dlfcn.h>
#include <fstream>
#include <string>

#include "common/file_size_limit.h"
#include "engine_fixture.h"
#include "host/engine/persistent.h"
#include "sandbox.h"
#include "slow_sync.h"

namespace {

namespace fs = std::filesystem;
using hosttest::read_file;
using hosttest::fake_owner;
using hosttest::pump_events;
using namespace std::chrono_literals;

class EngineBinding : public ::testing::Test {
 protected:
  EngineBinding() { hosttest::ensure_application(); }

  std::unique_ptr<slave_host> make_host(const std::string &library) {
    auto host = std::make_unique<slave_host>(owner_, owner_.host_log_, owner_.status, library,
                                             box_.data_dir().string() + '/');
    QObject::connect(host.get(), &slave_host::upgrade_downloaded, [this] { ++upgrades_; });
    return host;
  }

  static int fake_count(const char *what) { return hosttest::fake_slave_count(FAKE_SLAVE_LIBRARY, what); }

  static std::vector<int> fake_rx_lengths() {
    void *handle = dlopen(FAKE_SLAVE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return {};
    auto lengths = reinterpret_cast<const std::vector<int> *(*)()>(dlsym(handle, "fake_slave_rx_lengths"));
    std::vector<int> copy = *lengths();
    dlclose(handle);
    return copy;
  }

  hosttest::sandbox box_;
  fake_owner owner_{box_.data_dir()};
  int upgrades_ = 0;
};

TEST_F(EngineBinding, RealEngineStartsIsServicedAndStops) {
  auto host = make_host(REAL_SLAVE_LIBRARY);
  host->start_slave();
  ASSERT_TRUE(host->initialised());
  EXPECT_TRUE(host->service_timer().isActive());
  pump_events(200);  // the service timer runs the engine
  // The engine opens its site-link port through the host during start-up.
  EXPECT_TRUE(owner_.messages().contains("Open Slave Port 22271")) << owner_.messages().join('\n').toStdString();
  host->stop_slave();
  EXPECT_FALSE(host->library().loaded());
  EXPECT_FALSE(host->pos_send(2, "PINGv1"));
}

TEST_F(EngineBinding, LibraryWithoutAnExportIsRefusedByName) {
  auto host = make_host(PARTIAL_SLAVE_LIBRARY);
  try {
    host->start_slave();
    FAIL() << "a library without slave_process_event was accepted";
  } catch (const slave_error &error) {
    EXPECT_NE(std::string(error.what()).find("slave_process_event"), std::string::npos) << error.what();
  }
  EXPECT_FALSE(host->library().loaded());
  EXPECT_FALSE(host->initialised());
}

TEST_F(EngineBinding, MissingLibraryLeavesTheHostWithoutEngine) {
  auto host = make_host((box_.root() / "nowhere" / "libslave.so").string());
  host->start_slave();
  EXPECT_FALSE(host->initialised());
  EXPECT_FALSE(host->service_timer().isActive());
}

TEST_F(EngineBinding, RestartsOnlyForSlaveLocalOrPosNumber) {
  auto host = make_host(FAKE_SLAVE_LIBRARY);
  host->start_slave();
  ASSERT_EQ(fake_count("init"), 1);
  EXPECT_EQ(fake_count("params"), 1);
  const quint16 first_port = host->bound_port(0);
  EXPECT_NE(first_port, 0);

  owner_.settings_.suppress = true;
  host->start_slave();  // same SlaveLocal and POS number: parameters only
  EXPECT_EQ(fake_count("init"), 1);
  EXPECT_EQ(fake_count("params"), 2);

  owner_.settings_.POS_Id = "7";
  host->start_slave();  // a fresh engine, which opens its port again from the first server
  EXPECT_EQ(fake_count("init"), 1);  // counters of the freshly loaded library
  EXPECT_EQ(fake_count("params"), 1);
  EXPECT_EQ(host->callbacks().pos_id, 7u);
  EXPECT_NE(host->bound_port(0), 0);

  owner_.settings_.slave_local = false;
  host->start_slave();
  EXPECT_FALSE(host->initialised());
  EXPECT_EQ(fake_count("init"), -1);  // unloaded
}

TEST_F(EngineBinding, DatagramsUpTo2000BytesReachTheEngine) {
  auto host = make_host(FAKE_SLAVE_LIBRARY);
  host->start_slave();
  const quint16 port = host->bound_port(0);
  ASSERT_NE(port, 0);
  QUdpSocket sender;
  for (int size : {1, 2000, 2001, 0, 5}) {
    sender.writeDatagram(QByteArray(size, 'x'), QHostAddress(owner_.settings_.binding), port);
  }
  ASSERT_TRUE(hosttest::eventually([&] {
    pump_events(10);
    return fake_rx_lengths().size() >= 3;
  }));
  pump_events(50);
  EXPECT_EQ(fake_rx_lengths(), (std::vector<int>{1, 2000, 5}));
}

TEST_F(EngineBinding, NetsendKeepsTheSiteControllerAndSendsOnlyToAPort) {
  auto host = make_host(FAKE_SLAVE_LIBRARY);
  host->start_slave();
  const quint16 own = host->bound_port(0);
  QUdpSocket peer;
  ASSERT_TRUE(peer.bind(QHostAddress::LocalHost, 0));
  const uint32_t loopback = 0x7F000001;
  host->callbacks().netsend(0, own, loopback, "none", 4);
  host->callbacks().netsend(peer.localPort(), own, loopback, "data", 4);
  host->callbacks().netsend(peer.localPort(), static_cast<uint16_t>(own + 1), loopback, "lost", 4);
  EXPECT_TRUE(host->site_controller().address.isEmpty());
  QByteArray got;
  ASSERT_TRUE(hosttest::eventually([&] {
    pump_events(10);
    while (peer.hasPendingDatagrams()) got += peer.receiveDatagram().data();
    return !got.isEmpty();
  }));
  pump_events(50);
  while (peer.hasPendingDatagrams()) got += peer.receiveDatagram().data();
  EXPECT_EQ(got, "data");

  host->callbacks().netsend(slave_host::kSiteControllerPort, own, 0x0A010203, "x", 1);
  EXPECT_EQ(host->site_controller().address, "10.1.2.3");
  EXPECT_TRUE(host->site_controller().last_sent.isValid());
}

TEST_F(EngineBinding, BroadcastAddressOfTheBinding) {
  auto host = make_host(FAKE_SLAVE_LIBRARY);
  owner_.settings_.binding = "127.0.0.1";
  owner_.settings_.netmask = "255.255.0.0";
  host->start_slave();
  EXPECT_EQ(host->broadcast_address(), "127.0.255.255");
}

TEST_F(EngineBinding, DebugTextBecomesLinesAndStreamBytesAreQueued) {
  auto host = make_host(FAKE_SLAVE_LIBRARY);
  host->start_slave();
  for (char c : std::string("first\r\nsecond\nthird")) host->callbacks().dbgmsg(static_cast<uint8_t>(c));
  EXPECT_EQ(owner_.messages().mid(owner_.messages().size() - 2), (QStringList{"first", "second"}));
  EXPECT_EQ(owner_.log.rows().back().kind, "Slave");

  EXPECT_EQ(host->callbacks().streamput(1, 'A'), 1);
  EXPECT_EQ(host->callbacks().streamput(2, 'B'), 0);
  EXPECT_EQ(ring_buff_count(owner_.streams[1]), 1);
  for (int i = 0; i < ring_buff::kCapacity; ++i) host->callbacks().streamput(0, 'x');
  EXPECT_EQ(host->callbacks().streamput(0, 'y'), 0);  // full

  host->callbacks().event(0);
  EXPECT_EQ(upgrades_, 1);
}

TEST_F(EngineBinding, PagesGoToTheRendererAndAlertsToTheirWindows) {
  auto host = make_host(FAKE_SLAVE_LIBRARY);
  host->start_slave();
  std::vector<QByteArray> pages;
  QObject::connect(host.get(), &slave_host::render_text, [&pages](const QByteArray &page) { pages.push_back(page); });
  const char16_t page[] = u"Hi";
  host->callbacks().render_text(page, 2);
  EXPECT_TRUE(pages.empty());  // promotions off
  owner_.settings_.promo_enabled = true;
  host->callbacks().render_text(page, 2);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0], QByteArray("H\0i\0", 4));

  QStringList alerts;
  QObject::connect(host.get(), &slave_host::alert_image,
                   [&alerts](const QString &token, const QString &guid, const QByteArray &bitmap) {
                     alerts << "image " + token + " '" + guid + "' " + QString::number(bitmap.size());
                   });
  QObject::connect(host.get(), &slave_host::alert_display,
                   [&alerts](int start, int end, int cycle, const QString &token, bool cancel_btn) {
                     alerts << QString("display %1 %2 %3 %4 %5").arg(start).arg(end).arg(cycle).arg(token)
                                   .arg(cancel_btn);
                   });
  QObject::connect(host.get(), &slave_host::alerts_cleared, [&alerts] { alerts << "cleared"; });
  const ifparams_t &cb = host->callbacks();
  cb.set_alert_image("", "tok");
  cb.set_alert_image(nullptr, "tok");
  cb.set_alert_image("", "");
  cb.set_alert_image("{guid}", nullptr);
  cb.set_alert_image("{not-held}", "tok");  // the stand-in holds no objects
  cb.display_alert_image(3, 1, 500, "tok", 1);
  cb.display_alert_image(0, 0, 0, nullptr, 0);
  cb.event(1);
  EXPECT_EQ(alerts, QStringList({"image tok '' 0", "image tok '' 0", "image tok '{not-held}' 0",
                                 "display 3 1 500 tok 1", "cleared"}));
}

TEST_F(EngineBinding, RealEngineHandsNoPictureForAnObjectItLacks) {
  auto host = make_host(REAL_SLAVE_LIBRARY);
  host->start_slave();
  ASSERT_TRUE(host->initialised());
  // The window of the token is made all the same, with no picture in it.
  QStringList images;
  QObject::connect(host.get(), &slave_host::alert_image,
                   [&images](const QString &token, const QString &guid, const QByteArray &bitmap) {
                     images << token + " '" + guid + "' " + QString::number(bitmap.size());
                   });
  host->callbacks().set_alert_image("{00000000-0000-0000-0000-000000000000}", "tok");
  host->callbacks().set_alert_image("not a guid", "tok");
  host->callbacks().set_alert_image("", "tok");
  EXPECT_EQ(images, QStringList({"tok '{00000000-0000-0000-0000-000000000000}' 0", "tok 'not a guid' 0", "tok '' 0"}));
  EXPECT_TRUE(owner_.messages().contains("Alert image not a guid for tok: the engine holds no such object"));
}

TEST_F(EngineBinding, PersistentValuesAsTheEngineCallsThem) {
  auto host = make_host(FAKE_SLAVE_LIBRARY);
  host->start_slave();
  const ifparams_t &cb = host->callbacks();
  const fs::path var = box_.data_dir() / "var";
  char buf[32];

  cb.set_persistent("ten", "0123456789");
  ASSERT_TRUE(host->persistent().flush());  // written on a thread of the store's own
  EXPECT_EQ(read_file(var / "ten"), "0123456789\r\n");
  cb.get_persistent("ten", buf, 10);
  EXPECT_STREQ(buf, "");  // no room for the terminating NUL
  cb.get_persistent("ten", buf, 11);
  EXPECT_STREQ(buf, "0123456789");

  cb.set_persistent("lines", "one\r\ntwo");
  cb.get_persistent("lines", buf, sizeof buf);
  EXPECT_STREQ(buf, "one");

  for (const char *refused : {"a.b", "a/b", "..", "x:y", "<", ">", "a&b", "a\\b", ""}) {
    cb.set_persistent(refused, "v");
    std::strcpy(buf, "junk");
    cb.get_persistent(refused, buf, sizeof buf);
    EXPECT_STREQ(buf, "") << refused;
  }
  ASSERT_TRUE(host->persistent().flush());
  EXPECT_FALSE(fs::exists(box_.data_dir() / "b"));
  EXPECT_EQ(std::distance(fs::directory_iterator(var), fs::directory_iterator()), 2);

  cb.set_persistent("ten", nullptr);
  ASSERT_TRUE(host->persistent().flush());
  EXPECT_FALSE(fs::exists(var / "ten"));
  std::strcpy(buf, "junk");
  cb.get_persistent("ten", buf, sizeof buf);
  EXPECT_STREQ(buf, "");
}

// The folder holds at most its bound of values, counted from what it
// holds: a new name past it is not written, and is logged once in full and
// then summed up; values there are still written anew and removed, and a
// removal makes room again.
TEST_F(EngineBinding, PersistentValuesStopAtTheStoresBoundAndSayItOnce) {
  const fs::path var = box_.data_dir() / "var";
  fs::create_directories(var);
  std::ofstream(var / "kept0") << "0\r\n";
  persistent_store store(box_.data_dir().string() + '/', owner_.host_log_, 3);
  store.set("kept1", "1");
  store.set("kept2", "2");
  for (const char *name : {"new1", "new2", "new1"}) store.set(name, "refused");
  EXPECT_FALSE(fs::exists(var / "new1"));
  EXPECT_FALSE(fs::exists(var / "new2"));
  store.set("kept1", "changed");
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(read_file(var / "kept1"), "changed\r\n");

  store.set("kept2", nullptr);
  store.set("new1", "now kept");
  store.set("new2", "refused again");
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(read_file(var / "new1"), "now kept\r\n");
  EXPECT_FALSE(fs::exists(var / "new2"));
  pump_events(50);
  const QStringList refused = owner_.messages().filter("not kept");
  ASSERT_EQ(refused.size(), 2) << owner_.messages().join('\n').toStdString();
  EXPECT_EQ(refused[0].toStdString(), "Persistent value new1 not kept: " + var.string() +
                                          "/ holds 3 values, the most it keeps; remove those no longer needed there");
  EXPECT_TRUE(owner_.messages().contains("Persistent values are kept again: " + QString::fromStdString(var.string()) +
                                         "/ has room"));
}

// A disk that takes no more (files may not grow, as on a full disk) while a
// script sets a loyalty card's points: the file keeps its last whole value,
// never a cut one; the fault is told once for the run, not at every value,
// and so is the first write after it. Meanwhile the newest value reads back
// from memory, and it reaches the disk once the disk takes it.
TEST_F(EngineBinding, AValueTheDiskRefusesKeepsTheOldOneAndIsToldOnce) {
  const fs::path var = box_.data_dir() / "var";
  persistent_store store(box_.data_dir().string() + '/', owner_.host_log_);
  store.set("card", "120 points");
  ASSERT_TRUE(store.flush());
  char buf[32];
  {
    const file_size_limit full(4);
    for (const char *points : {"130 points", "140 points", "150 points"}) store.set("card", points);
    store.set("voucher", "one coffee");
    EXPECT_FALSE(store.flush(2s));
    EXPECT_EQ(read_file(var / "card"), "120 points\r\n");
    EXPECT_FALSE(fs::exists(var / "voucher"));
    store.get("card", buf, sizeof buf);
    EXPECT_STREQ(buf, "150 points");
  }
  EXPECT_TRUE(store.flush());
  EXPECT_EQ(read_file(var / "card"), "150 points\r\n");
  EXPECT_EQ(read_file(var / "voucher"), "one coffee\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(var), fs::directory_iterator()), 2) << "no file being written is left";
  pump_events(50);
  const QStringList failed = owner_.messages().filter("could not be written");
  ASSERT_EQ(failed.size(), 1) << owner_.messages().join('\n').toStdString();
  EXPECT_TRUE(failed[0].startsWith("Persistent value " + QString::fromStdString((var / "").string())));
  EXPECT_EQ(owner_.messages().filter("Persistent values are written again").size(), 1);
}

// 2,000 values a script sets just before the stop, on a disk whose sync
// takes milliseconds (an SD card): the stop waits while the disk writes
// them, and every one reaches it. Before, the stop waited 5 s in all and
// ended without a word: a quarter of them reached the disk, and a value
// set anew kept its old one.
TEST_F(EngineBinding, AStopWaitsWhileASlowDiskWritesEveryValue) {
  constexpr int kValues = 2000;
  const fs::path var = box_.data_dir() / "var";
  fs::create_directories(var);
  std::ofstream(var / "v1") << "old\r\n";
  const hosttest::slow_sync sd_card(1500us);
  auto host = make_host(FAKE_SLAVE_LIBRARY);
  host->start_slave();
  for (int i = 0; i < kValues; ++i)
    host->callbacks().set_persistent(("v" + std::to_string(i)).c_str(), ("new " + std::to_string(i)).c_str());
  const auto stop = std::chrono::steady_clock::now();
  host.reset();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - stop;
  std::printf("the stop took %.1f s for %d values, %d syncs\n", took.count(), kValues, sd_card.syncs());
  int written = 0;
  for (int i = 0; i < kValues; ++i) {
    written += read_file(var / ("v" + std::to_string(i))) == "new " + std::to_string(i) + "\r\n" ? 1 : 0;
  }
  EXPECT_EQ(written, kValues);
  EXPECT_EQ(read_file(var / "v1"), "new 1\r\n");
  EXPECT_TRUE(owner_.messages().filter("not written").isEmpty()) << owner_.messages().join('\n').toStdString();
}

// A disk that stalls at the stop: the stop lets the writer go once no file
// has been written for kEndQuiet, and names every value left; their files
// keep their last values, and the writer finishes them on its own once the
// disk takes them. Before, the stop ended without a word.
TEST_F(EngineBinding, AStopOnAStalledDiskNamesTheValuesItCouldNotWrite) {
  const fs::path var = box_.data_dir() / "var";
  hosttest::slow_sync disk(0us);
  auto host = make_host(FAKE_SLAVE_LIBRARY);
  host->start_slave();
  const ifparams_t &cb = host->callbacks();
  cb.set_persistent("card", "150 points");
  ASSERT_TRUE(host->persistent().flush());
  disk.hold();
  cb.set_persistent("card", "160 points");
  cb.set_persistent("voucher", "one coffee");
  const auto stop = std::chrono::steady_clock::now();
  host.reset();
  const auto took = std::chrono::steady_clock::now() - stop;
  EXPECT_GE(took, kept_files::kEndQuiet);
  EXPECT_LT(took, kept_files::kEndQuiet + 5s);
  const QStringList said = owner_.messages().filter("not written");
  ASSERT_EQ(said.size(), 1) << owner_.messages().join('\n').toStdString();
  EXPECT_EQ(said[0].toStdString(), "Stop: 2 persistent values not written to " + (var / "").string() +
                                       " (the disk refused them, or wrote nothing for 5 s); their files keep their "
                                       "earlier values: card, voucher");
  EXPECT_EQ(read_file(var / "card"), "150 points\r\n");
  disk.release();
  EXPECT_TRUE(hosttest::eventually([&] {
    return read_file(var / "card") == "160 points\r\n" && read_file(var / "voucher") == "one coffee\r\n";
  }));
}

}  // namespace
