// A host upgrade from end to end: the site-controller simulator offers a
// host program over real loopback UDP, the real engine inside the main
// window downloads it into data/upgrade.exe and tells the host, and the host
// runs it only when its signature verifies; receipts print throughout.
#include <gtest/gtest.h>

#include <QApplication>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "common/escpos_table.h"
#include "common/receipts.h"
#include "host/app/mainform.h"
#include "host/platform/registry_key.h"
#include "host/engine/upgrade.h"
#include "imagebuild/imagebuild.h"
#include "port_fixture.h"
#include "sandbox.h"
#include "signing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::pty_pair;
using hosttest::pumped_until;
using hosttest::read_file;

QApplication &application() {
  static int argc = 1;
  static char name[] = "site-upgrade-test";
  static char *argv[] = {name, nullptr};
  static QApplication *app = new QApplication(argc, argv);
  return *app;
}

// Loopback addresses of each test's own, beside other tests' links, so that
// tests running at once never share the site link's port.
std::string fresh_loopback_net() {
  std::random_device rd;
  std::uniform_int_distribution<int> part(1, 254);
  return "127." + std::to_string(part(rd)) + "." + std::to_string(part(rd)) + ".";
}

constexpr char kOfferedVersion[] = "2147483646";  // never the host's own

class SiteUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(box_.data_dir() / "data");
    const std::string image = imagebuild::build_image(
        {{"/control.rfs", escpos::receipt_printer_table()}, {"/um_437", escpos::pc437_map_table()}});
    std::ofstream(box_.data_dir() / "data/config.img", std::ios::binary) << imagebuild::stored_config(image, 1);
    std::ofstream empty(printer_file_);
    std::ofstream(box_.ini_dir() / "TavolyNb.ini") << "[Network]\nPosID=1\nBinding=" << engine_address_ << "\n";
    auto key = platform::registry_key::open(QString::fromStdString(box_.registry().string()), true);
    ASSERT_TRUE(key.has_value());
    key->set_text(kUpgradeKeyValue, QString::fromLatin1(hosttest::public_pem(publisher_.get())));
    ASSERT_TRUE(key->save());
  }

  void TearDown() override {
    main_.reset();
    hosttest::stop_child(site_);
  }

  // The simulator offering "file" as the host program; it goes with the test.
  void offer_host_program(const QByteArray &file) {
    const fs::path offered = box_.root() / "offered-host";
    std::ofstream(offered, std::ios::binary).write(file.constData(), file.size());
    site_ = box_.start("/usr/bin/setpriv",
                       {"--pdeathsig", "KILL", PYTHON, SITESIM, "--bind", net_ + "2", "--engine", engine_address_,
                        "--offer-host", offered.string(), "--host-version", kOfferedVersion});
    ASSERT_GT(site_, 0);
  }

  void start_terminal() {
    main_ = std::make_unique<Tmain>(settings_paths::defaults(), REAL_SLAVE_LIBRARY);
    main_->set_sys_log(&log_);
    main_->initialise();
    host_settings &s = main_->settings();
    s.InputDevice = QString::fromStdString(pos_.near());
    s.InputEnabled = true;
    s.outputprn = "FILE";
    s.FilePrn = QString::fromStdString(printer_file_.string());
    s.outputuni = true;
    s.slave_local = true;
    main_->setup_ports();
    main_->status()->set_network(true);  // the ping's answer that ends the bypass
  }

  bool logged(const QString &part) const {
    for (const sys_log_row &row : log_.rows())
      if (row.msg.contains(part)) return true;
    return false;
  }

  // A receipt sent now comes out of the printer, to its last line.
  void receipt_prints() {
    const std::size_t before = fs::file_size(printer_file_);
    pos_.write(receipts::plain_receipt());
    EXPECT_TRUE(pumped_until(
        [&] { return read_file(printer_file_).find("Thank you, see you soon", before) != std::string::npos; }));
  }

  fs::path marker() const { return box_.root() / "upgrade-ran"; }
  QByteArray program() const { return QByteArray("#!/bin/sh\necho \"$1\" > '") + marker().c_str() + "'\n"; }

  const std::string net_ = fresh_loopback_net();
  const std::string engine_address_ = net_ + "1";
  hosttest::sandbox box_;
  QApplication &app_ = application();
  sys_log log_{box_.data_dir().string() + '/'};
  pty_pair pos_{box_, "pos"};
  fs::path printer_file_ = box_.data_dir() / "printer.prn";
  hosttest::pkey_ptr publisher_ = hosttest::make_key("ED25519");
  std::unique_ptr<Tmain> main_;
  pid_t site_ = 0;
};

TEST_F(SiteUpgrade, ASignedHostProgramIsDownloadedCheckedAndStarted) {
  offer_host_program(join_signed_upgrade(program(), hosttest::sign(publisher_.get(), program())));
  start_terminal();
  receipt_prints();
  ASSERT_TRUE(pumped_until([&] { return read_file(marker()) == "/silent\n"; }))
      << "upgrade.exe " << (fs::exists(box_.data_dir() / "data/upgrade.exe") ? "written" : "missing");
  EXPECT_FALSE(logged("Upgrade not run"));
  receipt_prints();
}

TEST_F(SiteUpgrade, AWronglySignedHostProgramIsRefusedAndLoggedAndPrintingGoesOn) {
  const hosttest::pkey_ptr stranger = hosttest::make_key("ED25519");
  offer_host_program(join_signed_upgrade(program(), hosttest::sign(stranger.get(), program())));
  start_terminal();
  ASSERT_TRUE(pumped_until([&] { return logged("Upgrade not run: the signature"); }));
  EXPECT_TRUE(fs::exists(box_.data_dir() / "data/upgrade.exe"));  // kept until the next start
  receipt_prints();
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
