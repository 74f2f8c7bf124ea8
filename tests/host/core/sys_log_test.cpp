// The system log: its 200 rows, the comms filter, the exception file and
// saving as quoted comma-separated lines.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <filesystem>
#include <fstream>

#include "host/core/sys_log.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;
using hosttest::read_file;

class SystemLog : public ::testing::Test {
 protected:
  SystemLog() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~SystemLog() override { fs::remove_all(dir_); }

  fs::path dir_ = fs::path(testing::TempDir()) / ("syslog-" + std::to_string(getpid()));
  QDateTime now_ = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
  sys_log log_{dir_.string() + '/', [this] { return now_; }};
};

TEST_F(SystemLog, KeepsTheLast200Events) {
  for (int i = 1; i <= 250; ++i) log_.LogSysEvent(QString::number(i), seInfo);
  ASSERT_EQ(log_.rows().size(), 200u);
  EXPECT_EQ(log_.rows().front().msg, "51");
  EXPECT_EQ(log_.rows().back().msg, "250");
  EXPECT_EQ(log_.rows().back().time, "04/03/26  05:06:07.089");
}

TEST_F(SystemLog, KindsAndTheCommsBox) {
  log_.LogSysEvent("hidden", seComms);
  log_.log_comms = true;
  log_.LogSysEvent("shown", seComms);
  for (event_kind kind : {seInfo, seError, sePrint, seSlave}) log_.LogSysEvent("k", kind);
  QStringList kinds;
  for (const sys_log_row &row : log_.rows()) kinds << row.kind + ":" + row.msg;
  EXPECT_EQ(kinds, (QStringList{"Info:System Started", "Comms:shown", "Info:k", "Error:k", "Print:k", "Slave:k"}));
}

TEST_F(SystemLog, ExceptionsAreAppendedToTheirFile) {
  log_.LogSysEvent("first failure", seException);
  now_ = now_.addSecs(3600);
  log_.LogSysEvent("second failure", seException);
  EXPECT_EQ(read_file(dir_ / "exceptions.txt"), "05:06:07.089 first failure\r\n06:06:07.089 second failure\r\n");
  EXPECT_EQ(log_.rows().back().kind, "Exception");
}

TEST_F(SystemLog, ExceptionWithoutAWritableFolderStillEntersTheLog) {
  sys_log elsewhere((dir_ / "missing/").string());
  elsewhere.LogSysEvent("lost", seException);
  EXPECT_EQ(elsewhere.rows().back().msg, "lost");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(SystemLog, SavesQuotedLinesAndAppendsOnEverySave) {
  const QString path = QString::fromStdString((dir_ / "saved.txt").string());
  ASSERT_TRUE(log_.save(path));
  const std::string once =
      "\"\",\"Time\",\"Event\"\r\n"
      "\"Info\",\"04/03/26  05:06:07.089\",\"System Started\"\r\n";
  EXPECT_EQ(read_file(dir_ / "saved.txt"), once);
  log_.LogSysEvent("say \"hi\", twice", seError);
  ASSERT_TRUE(log_.save(path));
  EXPECT_EQ(read_file(dir_ / "saved.txt"),
            once + once + "\"Error\",\"04/03/26  05:06:07.089\",\"say \"hi\", twice\"\r\n");
  EXPECT_FALSE(log_.save(QString::fromStdString((dir_ / "no/such/file.txt").string())));
}

TEST_F(SystemLog, ClearingLeavesOneLine) {
  for (int i = 0; i < 5; ++i) log_.LogSysEvent("x", seInfo);
  log_.clear();
  ASSERT_EQ(log_.rows().size(), 1u);
  EXPECT_EQ(log_.rows().front().msg, "Log cleared");
}

}  // namespace
