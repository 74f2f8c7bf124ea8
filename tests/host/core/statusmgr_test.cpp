// The status manager: the text's precedence, engines coming and expiring,
// the sixth engine, changed engines and POS conflicts.
#include <gtest/gtest.h>

#include <QStringList>

#include "host/core/statusmgr.h"

namespace {

struct event_record {
  QString text;
  bool enabled;
  bool ok;
};

class StatusManager : public ::testing::Test {
 protected:
  StatusManager() : status_(nullptr, [this] { return now_; }) {
    QObject::connect(&status_, &TStatusManager::Event_status, [this](const QString &text, bool enabled, bool ok) {
      events_.push_back({text, enabled, ok});
    });
  }

  // Everything working: enabled, ports and scanner fine, one engine.
  void all_working() {
    status_.set_if_enabled(true);
    status_.set_prn(true);
    status_.set_pos(true);
    status_.set_scan(true);
    status_.register_slave("AAAAAAAAAAAA", "10.0.0.1", "v1", "c1");
  }

  QDateTime now_ = QDateTime(QDate(2026, 1, 1), QTime(12, 0));
  TStatusManager status_;
  std::vector<event_record> events_;
};

TEST_F(StatusManager, TextFollowsItsPrecedence) {
  struct step {
    void (TStatusManager::*set)(bool);
    bool value;
    const char *text;
    bool ok;
  };
  all_working();
  EXPECT_EQ(status_.error_message(), "");
  EXPECT_TRUE(events_.back().ok);
  const step steps[] = {
      {&TStatusManager::set_scan, false, "Scanner Error", false},
      {&TStatusManager::set_pos, false, "POS Error", false},
      {&TStatusManager::set_prn, false, "Printer Error", false},  // printer before POS
      {&TStatusManager::set_network, false, "Offline", false},
      {&TStatusManager::set_if_enabled, false, "Disabled", false},
      {&TStatusManager::set_aux, true, "Disabled", false},
  };
  for (const step &s : steps) {
    (status_.*s.set)(s.value);
    EXPECT_EQ(status_.error_message(), s.text);
    EXPECT_EQ(events_.back().text, s.text);
    EXPECT_EQ(events_.back().ok, s.ok);
  }
  EXPECT_FALSE(events_.back().enabled);
  EXPECT_EQ(status_.count(), 0);  // no network forgets the engines
}

TEST_F(StatusManager, TwoEnginesAreANetworkErrorUntilOneExpires) {
  all_working();
  now_ = now_.addSecs(20);
  status_.register_slave("BBBBBBBBBBBB", "10.0.0.2", "v1", "c1");
  EXPECT_EQ(status_.error_message(), "Network Error");
  EXPECT_FALSE(events_.back().ok);
  now_ = now_.addSecs(11);  // the first engine is 31 s silent
  status_.status_check();
  EXPECT_EQ(status_.count(), 1);
  EXPECT_EQ(status_.error_message(), "");
  now_ = now_.addSecs(19);  // the second one exactly 30 s: still kept
  status_.status_check();
  EXPECT_TRUE(status_.network());
  now_ = now_.addSecs(1);
  status_.status_check();
  EXPECT_FALSE(status_.network());
  EXPECT_EQ(status_.error_message(), "Offline");
}

TEST_F(StatusManager, SixthEngineIsIgnored) {
  status_.set_if_enabled(true);
  for (int i = 1; i <= 5; ++i) status_.register_slave(QString(12, QChar('0' + i)), "ip", "v", "c");
  const std::size_t events = events_.size();
  status_.register_slave("666666666666", "ip", "v", "c");
  EXPECT_EQ(status_.count(), 5);
  EXPECT_EQ(events_.size(), events);
}

TEST_F(StatusManager, ChangedEngineUpdatesAndRaisesTheEvent) {
  all_working();
  const std::size_t events = events_.size();
  status_.register_slave("AAAAAAAAAAAA", "10.0.0.1", "v1", "c1");  // nothing new
  EXPECT_EQ(events_.size(), events);
  status_.register_slave("AAAAAAAAAAAA", "10.0.0.9", "v1", "c1");
  EXPECT_EQ(events_.size(), events + 1);
  QString ip;
  status_.enumerate_slaves([&](const QString &, const QString &address, const QString &, const QString &, int) {
    ip = address;
  });
  EXPECT_EQ(ip, "10.0.0.9");
}

TEST_F(StatusManager, PosConflictIsANetworkError) {
  all_working();
  status_.register_pos_conflict("POS1 POS2");
  EXPECT_TRUE(status_.pos_conflict());
  EXPECT_EQ(status_.error_message(), "Network Error");
  status_.register_pos_conflict("");
  EXPECT_EQ(status_.error_message(), "");
}

// Engines leave the list by expiring or with the network (the last one's
// ping unanswered): either way each is logged as gone offline.
TEST_F(StatusManager, EnginesComingAndGoingAreLogged) {
  sys_log log(testing::TempDir());
  TStatusManager status(&log, [this] { return now_; });
  status.register_slave("CCCCCCCCCCCC", "ip", "v", "c");
  now_ = now_.addSecs(31);
  status.status_check();
  status.register_slave("DDDDDDDDDDDD", "ip", "v", "c");
  status.set_network(false);
  status.set_network(false);
  QStringList texts;
  for (const sys_log_row &row : log.rows()) texts << row.msg;
  EXPECT_EQ(texts.join('\n').toStdString(),
            "System Started\nSlave CCCCCCCCCCCC detected\nSlave CCCCCCCCCCCC offline\n"
            "Slave DDDDDDDDDDDD detected\nSlave DDDDDDDDDDDD offline");
}

}  // namespace
