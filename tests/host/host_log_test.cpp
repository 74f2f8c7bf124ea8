// The host's logging path and its journal on the standard error output:
// every line the system log shows reaches the journal, under the same
// boxes, also those logged straight into the system log and those of the
// main window's state switch.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>
#include <thread>

#include "engine_fixture.h"
#include "host/global.h"
#include "host/host_log.h"
#include "host/mainform.h"
#include "host/statusmgr.h"
#include "host/sys_log.h"
#include "sandbox.h"
#include "stderr_capture.h"

// Readable texts in the failures.
void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using hosttest::pump_events;
using hosttest::read_file;

// The journal's lines as "Kind: text"; Qt's own warnings are left out.
QStringList journal(const std::string &written) {
  static const QRegularExpression form(R"(^\d\d:\d\d:\d\d\.\d\d\d ((Info|Error|Comms|Print|Slave|Exception): .*)$)");
  QStringList lines;
  for (const QString &line : QString::fromLocal8Bit(written).split('\n')) {
    const QRegularExpressionMatch match = form.match(line);
    if (match.hasMatch()) lines << match.captured(1);
  }
  return lines;
}

QStringList shown(const sys_log &log) {
  QStringList rows;
  for (const sys_log_row &row : log.rows()) rows << row.kind + ": " + row.msg;
  return rows;
}

class HostLog : public ::testing::Test {
 protected:
  hosttest::sandbox box_;
  hosttest::stderr_capture errors_{box_.root() / "stderr"};
  sys_log log_{box_.data_dir().string() + '/'};
  host_log host_log_;

  HostLog() {
    std::filesystem::create_directories(box_.data_dir());
    hosttest::ensure_gui_application();
    host_log_.set_sys_log(&log_);
  }
};

TEST_F(HostLog, TheJournalHoldsEveryLineTheLogShowsUnderTheSameBoxes) {
  host_log_.log_event("Port bound : 12345", seInfo);
  host_log_.log_event("comms, box off", seComms);
  host_log_.log_event("print, box off", sePrint);
  log_.log_comms = true;
  log_.log_print = true;
  host_log_.log_event("comms, box on", seComms);
  host_log_.log_event("print, box on", sePrint);
  host_log_.log_event("engine debug", seSlave);
  host_log_.log_event("failed", seException);
  std::thread([this] { host_log_.post_log("from a worker", seError); }).join();
  pump_events(50);
  // Straight into the system log, as the status manager logs.
  TStatusManager status(&log_);
  status.register_slave("000000000007", "127.0.0.1", "v5", "3");
  const QStringList window = shown(log_);
  EXPECT_EQ(window, (QStringList{"Info: System Started", "Info: Port bound : 12345", "Comms: comms, box on",
                                 "Print: print, box on", "Slave: engine debug", "Exception: failed",
                                 "Error: from a worker", "Info: Slave 000000000007 detected"}));
  EXPECT_EQ(journal(errors_.text()), window);
  log_.clear();
  EXPECT_EQ(journal(errors_.text()).last(), "Info: Log cleared");

  // Once the host ends only what its end reports is written, and only there.
  host_log_.set_ending();
  host_log_.log_event("too late", seInfo);
  host_log_.report("Printer output kept: 12 bytes", seInfo);
  EXPECT_EQ(journal(errors_.text()).last(), "Info: Printer output kept: 12 bytes");
  EXPECT_EQ(shown(log_).last(), "Info: Log cleared");
}

// The main window's state switch, as the tray's Disable, Standby and
// Enable items turn it, reaches the journal.
TEST(HostLogMainWindow, TheTraysStateItemsReachTheJournal) {
  hosttest::sandbox box;
  hosttest::stderr_capture errors(box.root() / "stderr");
  global_init({});
  hosttest::ensure_gui_application();
  sys_log log(box.data_dir().string() + '/');
  {
    Tmain main(settings_paths::defaults(), FAKE_SLAVE_LIBRARY);
    main.set_sys_log(&log);
    main.initialise();
    main.disable_item().trigger();
    main.standby_item().trigger();
    main.enable_item().trigger();
  }
  const QStringList lines = journal(errors.text());
  const QStringList states = lines.filter(QRegularExpression("^Info: System (Enabled|Disabled|Standby)$"));
  EXPECT_EQ(states, (QStringList{"Info: System Enabled", "Info: System Disabled", "Info: System Standby",
                                 "Info: System Enabled"}))
      << lines.join('\n').toStdString();
}

}  // namespace
