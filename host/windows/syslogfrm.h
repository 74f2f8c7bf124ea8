// The system log window: shows the host's log, holds its two activity
// boxes, clears it and saves it to a text file.
#pragma once

#include <QCheckBox>
#include <QTableWidget>
#include <QWidget>

#include "host/core/sys_log.h"

class TSysLog : public QWidget {
 public:
  explicit TSysLog(std::string data_dir = {});

  sys_log &log() { return log_; }

 protected:
  void showEvent(QShowEvent *event) override;

 private:
  void fit_columns_and_size();
  void refresh();
  void SaveBtnClick();

  sys_log log_;
  QTableWidget *EventGrid;
  QCheckBox *Commsbox;
  QCheckBox *LogPrint;
};
