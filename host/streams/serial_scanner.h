// A serial scanner (scanner type "Serial"): its own input port and the
// internal port on which the POS reads the scans. It works only when both
// are open. A scan ends after 30 ms without a character. No real scan is
// longer than kMaxScanBytes (a whole QR code holds under 3,000): a line
// that runs on past it without a pause (stuck, noisy, at the wrong speed)
// is no scan, and what it sends is dropped up to its next pause; that is
// logged once, repeats summed up. A scan longer than the engine takes (a
// large QR code) goes to the POS's scanner port as it came, and is said so.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include "host/core/repeated_failure.h"
#include "host/core/settings.h"
#include "host/core/sys_log.h"

class serial_scanner : public QObject {
  Q_OBJECT

 public:
  static constexpr int kScanEndMs = 30;
  static constexpr qsizetype kMaxScanBytes = 4096;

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
  // The characters of one scan the engine can take (at most kMaxEngineInput).
  void scan_ended(const QByteArray &scan);
  void log(const QString &text, event_kind kind);
  // Whether the scanner works (true too when none is configured).
  void scanner_ok(bool ok);

 private:
  void log_overlong_scan();
  // A scan too long for the engine: the POS gets it whole from here.
  void pass_past_engine(const QByteArray &scan);

  QSerialPort ComScanIn;   // the scanner's own port
  QSerialPort ComScanOut;  // the port on which the POS reads scans
  QTimer ScnTimer;
  QByteArray scan_buffer;
  // The scan being read has run past kMaxScanBytes.
  bool overlong_ = false;
  // Every scan past the bound, since the start: the first told in full.
  repeated_failure overlong_scans_;
  // Scans too long for the engine, until one that is not.
  repeated_failure past_engine_scans_;
  QString opened_with_;  // the settings of the last set-up; empty once closed
};
