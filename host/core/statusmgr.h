// The terminal's health in one place: the system state, the engines that
// answer the ping, conflicts on the link and the ports. From them come one
// status text and an "ok" flag, announced on every update.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <array>
#include <functional>

#include "host/core/sys_log.h"

struct SlaveRec {
  QString mac;
  QString ip;
  QString ver;
  QString config_id;
  QDateTime time;  // the engine's last answer
};

using TEnumerateFunc = std::function<void(const QString &mac, const QString &ip, const QString &ver,
                                          const QString &config_id, int number)>;

class TStatusManager : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxSlaves = 5;
  static constexpr qint64 kSlaveExpirySeconds = 30;

  using clock = std::function<QDateTime()>;

  // Engines coming and going are logged in "log" when there is one.
  explicit TStatusManager(sys_log *log = nullptr, clock now = &QDateTime::currentDateTime);

  // Flag setters: a change updates the status. No network also forgets the
  // engines, each logged as gone offline.
  void set_network(bool value);
  void set_if_enabled(bool value);
  void set_prn(bool value);
  void set_pos(bool value);
  void set_aux(bool value);
  void set_scan(bool value);
  void set_sc(bool value);

  void refresh() { update_status(); }
  void register_slave(const QString &mac, const QString &ip, const QString &ver, const QString &config_id);
  void register_pos_conflict(const QString &pos_names);
  bool pos_conflict() const { return !pos_list.isEmpty(); }
  bool slave_conflict() const { return slave_count > 1; }
  // The engine takes the POS stream: enabled, answering, and alone on its link.
  bool link_usable() const { return if_enabled_ && network_ && !pos_conflict() && !slave_conflict(); }
  // Forgets every engine that has not answered for 30 seconds.
  void status_check();
  void enumerate_slaves(const TEnumerateFunc &callback) const;

  bool network() const { return network_; }
  bool if_enabled() const { return if_enabled_; }
  bool sc() const { return sc_; }
  bool scan() const { return scan_; }
  bool prn() const { return prn_; }
  bool pos() const { return pos_; }
  bool aux() const { return aux_; }
  // The POS names of a standing POS conflict.
  const QString &pos_names() const { return pos_list; }
  const QString &error_message() const { return error_message_; }
  int count() const { return slave_count; }

  // What is configured, written by the port set-up for the status window.
  bool pos_enabled = false;
  bool prn_enabled = false;
  bool aux_enabled = false;
  QString posinputdev;
  QString auxinputdev;
  QString outputprn;

 signals:
  // Every update: the status text ("Offline", "Printer Error", ...; empty
  // when all is well), whether the system is enabled, and whether all is well.
  void Event_status(const QString &statusmsg, bool enabled, bool ok);

 private:
  void update_status();
  void set_flag(bool &flag, bool value);
  void log(const QString &text);

  sys_log *log_;
  clock now_;
  bool network_ = false;
  bool if_enabled_ = false;
  QString error_message_;
  int slave_count = 0;
  std::array<SlaveRec, kMaxSlaves> slaves;
  QString pos_list;
  bool prn_ = false;
  bool pos_ = false;
  bool aux_ = false;
  bool scan_ = false;
  bool sc_ = false;
};
