#include "host/core/statusmgr.h"

TStatusManager::TStatusManager(sys_log *log, clock now) : log_(log), now_(std::move(now)) {}

void TStatusManager::set_flag(bool &flag, bool value) {
  if (flag == value) return;
  flag = value;
  update_status();
}

void TStatusManager::set_network(bool value) {
  // Engines forgotten here have gone offline as surely as those that expire:
  // the last one's unanswered ping lands here, never in status_check.
  if (!value) {
    for (int i = 0; i < slave_count; ++i) log("Slave " + slaves[i].mac + " offline");
    slave_count = 0;
  }
  set_flag(network_, value);
}
void TStatusManager::set_if_enabled(bool value) { set_flag(if_enabled_, value); }
void TStatusManager::set_prn(bool value) { set_flag(prn_, value); }
void TStatusManager::set_pos(bool value) { set_flag(pos_, value); }
void TStatusManager::set_aux(bool value) { set_flag(aux_, value); }
void TStatusManager::set_scan(bool value) { set_flag(scan_, value); }
void TStatusManager::set_sc(bool value) { set_flag(sc_, value); }

void TStatusManager::log(const QString &text) {
  if (log_ != nullptr) log_->LogSysEvent(text, seInfo);
}

void TStatusManager::update_status() {
  QString text;
  if (!if_enabled_) {
    text = "Disabled";
  } else if (pos_conflict() || slave_conflict()) {
    text = "Network Error";
  } else if (!network_) {
    text = "Offline";
  } else if (!prn_) {
    text = "Printer Error";
  } else if (!pos_) {
    text = "POS Error";
  } else if (!scan_) {
    text = "Scanner Error";
  }
  const bool ok = !pos_conflict() && !slave_conflict() && network_ && prn_ && pos_ && scan_;
  error_message_ = text;
  emit Event_status(text, if_enabled_, ok);
}

void TStatusManager::status_check() {
  const int before = slave_count;
  const QDateTime now = now_();
  int kept = 0;
  for (int i = 0; i < slave_count; ++i) {
    if (slaves[i].time.secsTo(now) > kSlaveExpirySeconds) {
      log("Slave " + slaves[i].mac + " offline");
    } else {
      slaves[kept++] = slaves[i];
    }
  }
  slave_count = kept;
  if (slave_count == 0) network_ = false;
  if (slave_count != before) update_status();
}

void TStatusManager::register_slave(const QString &mac, const QString &ip, const QString &ver,
                                    const QString &config_id) {
  const bool was_conflict = slave_conflict();
  status_check();
  const bool was_network = network_;
  network_ = true;
  bool changed = false;
  bool known = false;
  const QDateTime now = now_();
  for (int i = 0; i < slave_count; ++i) {
    SlaveRec &slave = slaves[i];
    if (slave.mac != mac) continue;
    known = true;
    changed = changed || slave.ip != ip || slave.ver != ver || slave.config_id != config_id;
    slave.ip = ip;
    slave.ver = ver;
    slave.config_id = config_id;
    slave.time = now;
  }
  bool appended = false;
  if (!known && slave_count < kMaxSlaves) {
    slaves[slave_count++] = {mac, ip, ver, config_id, now};
    appended = true;
    log("Slave " + mac + " detected");
  }
  if (was_conflict != slave_conflict() || appended || !was_network || changed) update_status();
}

void TStatusManager::register_pos_conflict(const QString &pos_names) {
  if (pos_names == pos_list) return;
  pos_list = pos_names;
  update_status();
}

void TStatusManager::enumerate_slaves(const TEnumerateFunc &callback) const {
  for (int i = 0; i < slave_count; ++i) {
    const SlaveRec &slave = slaves[i];
    callback(slave.mac, slave.ip, slave.ver, slave.config_id, i + 1);
  }
}
