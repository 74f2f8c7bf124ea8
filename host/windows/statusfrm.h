// The status window ("Tavoly System Status"): the terminal's health at a
// glance, rebuilt from the status manager once a second while it is shown.
// It holds no port or engine logic: what it reads comes through its sources.
#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "host/core/statusmgr.h"

class TStatusForm : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRefreshMs = 1000;
  static constexpr char kNoValue[] = "- - - -";

  struct sources {
    const TStatusManager *status = nullptr;
    QString host_version;
    // The engine's printer name ("?" when its configuration names none);
    // empty while no engine is loaded.
    std::function<QString()> printer_name;
    // The serial device map's file; empty for the machine's.
    QString serial_map;
  };

  explicit TStatusForm(QWidget *parent = nullptr);

  void set_sources(sources from) { sources_ = std::move(from); }

  // Rebuilds every label and the error list from the sources.
  void refresh();
  // The POS's own port for a host input device, from the serial device map.
  QString getPOSportname(const QString &inputdev) const;

  // "POS " and the POS number, written by whoever knows it.
  QLabel &POSId() { return *POSId_; }
  QPlainTextEdit &NetList() { return *NetList_; }
  QPushButton &Button1() { return *Button1_; }
  const QTimer &Refreshtimer() const { return Refreshtimer_; }

 protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

 private:
  // A captioned row of the top panel with its first value.
  QLabel *add_row(const char *caption, const char *name);
  // Another value on the last row.
  QLabel *add_beside(const char *name);
  void set_connection(QLabel *label, bool enabled, bool up);
  void fit_height();

  sources sources_;
  QWidget *TopPanel = nullptr;
  QWidget *BottomPanel = nullptr;
  QHBoxLayout *last_row_ = nullptr;
  QLabel *IntVer = nullptr;
  QLabel *SlaveVer = nullptr;
  QLabel *CfgVer = nullptr;
  QLabel *MacLabel = nullptr;
  QLabel *IPLabel = nullptr;
  QLabel *inputlbl = nullptr;
  QLabel *AuxLbl = nullptr;
  QLabel *memlabel = nullptr;
  QLabel *POSId_ = nullptr;
  QLabel *StatusLbl = nullptr;
  QLabel *PrnStatusLbl = nullptr;
  QLabel *Printlbl = nullptr;
  QLabel *PrnNameLbl = nullptr;
  QLabel *PosStatusLbl = nullptr;
  QLabel *AuxStatusLbl = nullptr;
  QLabel *ScanStatusLbl = nullptr;
  QPlainTextEdit *NetList_ = nullptr;
  QPushButton *Button1_ = nullptr;
  QTimer Refreshtimer_;
};
