#include "host/serial_scanner.h"

#include "host/platform/paths.h"
#include "host/serial_output.h"

void serial_scanner::close() {
  ComScanIn.close();
  ComScanOut.close();
}

void serial_scanner::setup(const host_settings &settings) {
  close();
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
