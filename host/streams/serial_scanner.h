// A serial scanner (scanner type "Serial"): its own input port and the
// internal port on which the POS reads the scans. It works only when both
// are open. A scan ends after 30 ms without a character.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include "host/core/settings.h"
#include "host/core/sys_log.h"

class serial_scanner : public QObject {
  Q_OBJECT

 public:
  static constexpr int kScanEndMs = 30;

  explicit serial_scanner(QObject *parent = nullptr);

  // Closes both ports and opens them again from the settings, unless the
  // settings they take are those they were opened with: a scan on its way
  // would be lost.
  void setup(const host_settings &settings);
  void close();

  QSerialPort &input() { return ComScanIn; }
  QSerialPort &output() { return ComScanOut; }

  // Bytes for the POS's scanner port, written when it is open.
  void write_output(const QByteArray &bytes);

 signals:
  // The characters of one scan.
  void scan_ended(const QByteArray &scan);
  void log(const QString &text, event_kind kind);
  // Whether the scanner works (true too when none is configured).
  void scanner_ok(bool ok);

 private:
  QSerialPort ComScanIn;   // the scanner's own port
  QSerialPort ComScanOut;  // the port on which the POS reads scans
  QTimer ScnTimer;
  QByteArray scan_buffer;
  QString opened_with_;  // the settings of the last set-up; empty once closed
};
