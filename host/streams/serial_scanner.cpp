#include "host/streams/serial_scanner.h"

#include <QStringList>
#include <utility>

#include "host/core/global.h"
#include "host/engine/host_messages.h"
#include "host/platform/paths.h"
#include "host/printing/serial_output.h"

serial_scanner::serial_scanner(QObject *parent) : QObject(parent) {
  ScnTimer.setSingleShot(true);
  ScnTimer.setInterval(kScanEndMs);
  QObject::connect(&ComScanIn, &QSerialPort::readyRead, this, [this] {
    const QByteArray bytes = ComScanIn.readAll();
    ScnTimer.start();
    if (overlong_) return;
    if (scan_buffer.size() + bytes.size() <= kMaxScanBytes) {
      scan_buffer += bytes;
      return;
    }
    overlong_ = true;
    scan_buffer = QByteArray();
    log_overlong_scan();
  });
  QObject::connect(&ScnTimer, &QTimer::timeout, this, [this] {
    const QByteArray scan = std::exchange(scan_buffer, QByteArray());
    if (std::exchange(overlong_, false) || scan.isEmpty()) return;
    if (scan.size() > kMaxEngineInput) {
      pass_past_engine(scan);
      return;
    }
    past_engine_scans_.ended();
    emit scan_ended(scan);
  });
}

void serial_scanner::pass_past_engine(const QByteArray &scan) {
  write_output(scan);
  const QString most = QString::number(kMaxEngineInput);
  const std::optional<QString> line = past_engine_scans_.line(
      QStringLiteral("past engine"), get_ticks(),
      "Serial scanner: a scan of " + QString::number(scan.size()) + " bytes is longer than the " + most +
          " the engine takes: passed to the POS's scanner port as it came",
      "Serial scanner: scans still longer than the " + most +
          " bytes the engine takes, passed to the POS's scanner port as they came");
  if (line) emit log(*line, seInfo);
}

void serial_scanner::log_overlong_scan() {
  const QString most = QString::number(kMaxScanBytes);
  const std::optional<QString> line = overlong_scans_.line(
      QStringLiteral("overlong"), get_ticks(),
      "Serial scanner: a scan ran past " + most +
          " bytes without a pause (no real scan is that long: a stuck or noisy line, or the wrong speed?); what "
          "it sends is dropped up to its next pause",
      "Serial scanner: scans still run past " + most + " bytes without a pause and are dropped");
  if (line) emit log(*line, seError);
}

void serial_scanner::close() {
  opened_with_.clear();
  ScnTimer.stop();
  scan_buffer.clear();
  overlong_ = false;
  ComScanIn.close();
  ComScanOut.close();
}

void serial_scanner::write_output(const QByteArray &bytes) {
  if (ComScanOut.isOpen()) ComScanOut.write(bytes);
}

void serial_scanner::setup(const host_settings &settings) {
  const QString opened_with =
      QStringList{settings.scantype, QString::number(settings.scanport),
                  QString::fromStdString(com_device(settings, settings.scanport)), QString::number(settings.scanbaud),
                  QString::number(settings.scanWord), QString::number(settings.scanStop),
                  QString::number(settings.ScanParity), QString::number(settings.scanIntPort),
                  QString::fromStdString(com_device(settings, settings.scanIntPort))}
          .join('\n');
  if (opened_with == opened_with_) return;
  close();
  opened_with_ = opened_with;
  emit scanner_ok(true);
  if (settings.scantype != kSerialScanner || settings.scanport <= 0) return;
  const QString in = QString::number(settings.scanport);
  ComScanIn.setPortName(QString::fromStdString(com_device(settings, settings.scanport)));
  ComScanIn.setBaudRate(settings.scanbaud);
  ComScanIn.setDataBits(settings.scanWord >= 5 && settings.scanWord <= 8
                            ? static_cast<QSerialPort::DataBits>(settings.scanWord)
                            : QSerialPort::Data8);
  ComScanIn.setStopBits(settings.scanStop == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
  ComScanIn.setParity(serial_parity(settings.ScanParity));
  if (ComScanIn.open(QIODevice::ReadWrite)) {
    emit log("Opened scanner input port " + in, seInfo);
  } else {
    emit log("Error opening scanner input port " + in + " : " + ComScanIn.errorString(), seError);
  }
  const QString out = QString::number(settings.scanIntPort);
  ComScanOut.setPortName(QString::fromStdString(com_device(settings, settings.scanIntPort)));
  if (ComScanOut.open(QIODevice::ReadWrite)) {
    emit log("Opened scanner output port " + out, seInfo);
  } else {
    emit log("Error opening scanner internal port " + out + " : " + ComScanOut.errorString(), seError);
  }
  emit scanner_ok(ComScanIn.isOpen() && ComScanOut.isOpen());
}
