// A main window stand-in for the engine binding: real settings, a real
// system log and status manager in a private data directory, and a record
// of what the binding asks of its owner.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <string>

#include "event_loop.h"
#include "host/ring_buff.h"
#include "host/slave_host.h"
#include "loopback_block.h"

namespace hosttest {

// One application object for the whole test process.
inline void ensure_application() {
  static int argc = 1;
  static char name[] = "host-test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication *app = QCoreApplication::instance() != nullptr
                                     ? QCoreApplication::instance()
                                     : new QCoreApplication(argc, argv);
  (void)app;
}

// One widget application for the whole test process, for the tests of the
// main window and its windows. Never destroyed: Qt's GUI parts cannot be
// torn down among the exit handlers.
inline QApplication &ensure_gui_application() {
  static int argc = 1;
  static char name[] = "host-window-test";
  static char *argv[] = {name, nullptr};
  static QApplication *app = new QApplication(argc, argv);
  return *app;
}

// A counter of the stand-in engine at "library" while the host has it
// loaded; -1 when it is not loaded.
inline int fake_slave_count(const char *library, const char *what) {
  void *handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return -1;
  auto count = reinterpret_cast<int (*)(const char *)>(dlsym(handle, "fake_slave_count"));
  const int value = count(what);
  dlclose(handle);
  return value;
}

class fake_owner : public slave_owner {
 public:
  explicit fake_owner(const std::filesystem::path &data_dir)
      : log((std::filesystem::create_directories(data_dir), data_dir.string() + '/')), status(&log) {
    host_log_.set_sys_log(&log);
    settings_.POS_Id = "1";
    // The engine's ports on a loopback block of the test's own: another
    // test run on the machine binds the same port numbers.
    settings_.binding = QString::fromStdString(fresh_block() + "1");
    settings_.netmask = "255.255.255.252";
    settings_.slave_local = true;
    log.log_comms = true;
  }

  host_settings &settings() override { return settings_; }
  int allow_new_config() override { return 1; }
  bool queue_stream_byte(int stream, uint8_t c) override {
    return stream >= 0 && stream <= 1 && ring_buff_put(streams[stream], c);
  }

  // Every logged message, oldest first (posted ones once the loop has run).
  QStringList messages() const {
    QStringList texts;
    for (const sys_log_row &row : log.rows()) texts << row.msg;
    return texts;
  }

  host_settings settings_;
  sys_log log;
  host_log host_log_;
  TStatusManager status;
  std::array<ring_buff, 2> streams;
};

}  // namespace hosttest
