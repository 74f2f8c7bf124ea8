// A serial scanner (scanner type "Serial"): its own input port and the
// internal port on which the POS reads the scans. It works only when both
// are open.
#pragma once

#include <QObject>
#include <QSerialPort>

#include "host/settings.h"
#include "host/sys_log.h"

class serial_scanner : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Closes both ports and opens them again from the settings.
  void setup(const host_settings &settings);
  void close();

  QSerialPort &input() { return ComScanIn; }
  QSerialPort &output() { return ComScanOut; }

 signals:
  void log(const QString &text, event_kind kind);
  // Whether the scanner works (true too when none is configured).
  void scanner_ok(bool ok);

 private:
  QSerialPort ComScanIn;   // the scanner's own port
  QSerialPort ComScanOut;  // the port on which the POS reads scans
};
