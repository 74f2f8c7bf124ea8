// A terminal with the real engine for one test: a private data directory
// holding the configuration the test wrote, a POS pty, the printer as a
// file, the event port on loopback, and the main window started on them.
#pragma once

#include <gtest/gtest.h>

#include <QUdpSocket>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine_terminal.h"
#include "event_loop.h"
#include "host/mainform.h"
#include "host/sys_log.h"
#include "loopback_block.h"
#include "port_fixture.h"
#include "sandbox.h"

namespace hosttest {

class terminal_test : public ::testing::Test {
 protected:
  // Once the engine's configuration is written: the main window with the
  // engine, printing the POS's bytes into the printer file, answering pings.
  void start_terminal() {
    make_terminal();
    ASSERT_NO_FATAL_FAILURE(open_ports());
  }
  // The two halves, for a test that changes settings in between.
  void make_terminal() {
    std::ofstream empty(printer_file_);
    // The host's and the engine's UDP ports on a loopback block of the
    // test's own: another test run on the machine binds the same ports.
    std::ofstream(box_.ini_dir() / "TavolyNb.ini") << "[Network]\nPosID=1\nBinding=" << host_address_.toString().toStdString()
                                                     << "\nNetmask=255.255.255.252\nPort=" << event_port_ << "\n";
    main_ = std::make_unique<Tmain>(settings_paths::defaults(), REAL_SLAVE_LIBRARY);
    main_->set_sys_log(&log_);
    main_->initialise();
    print_pos_to_file(main_->settings(), pos_, printer_file_);
  }
  void open_ports() {
    main_->setup_ports();
    ASSERT_TRUE(pumped_until([&] { return main_->status()->network(); }))
        << "the engine answers the ping";
  }

  // Event datagrams come from this machine, to the loopback address.
  void send_event(const QByteArray &datagram) { send_datagram(event_port_, datagram); }

  // Whether "text" reaches the printer file (past "from").
  bool printed(const std::string &text, std::size_t from = 0) {
    return pumped_until([&] { return read_file(printer_file_).find(text, from) != std::string::npos; });
  }

  sandbox box_;
  sys_log log_{box_.data_dir().string() + '/'};
  pty_pair pos_{box_, "pos"};
  std::filesystem::path printer_file_ = box_.data_dir() / "printer.prn";
  // The address the engine's UDP ports are bound to.
  const QHostAddress host_address_{QString::fromStdString(fresh_block() + "1")};
  const quint16 event_port_ = free_port<QUdpSocket>();
  std::unique_ptr<Tmain> main_;
};

}  // namespace hosttest
