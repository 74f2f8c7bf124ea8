// Output "SERIAL": the serial printer on COM port "PRNOutputPort". A port
// that cannot be opened is tried again by the 30 ms check 10 s later.
#pragma once

#include <QSerialPort>
#include <memory>

#include "host/printing/printer_output.h"
#include "host/core/settings.h"

class serial_output : public printer_output {
 public:
  static constexpr quint32 kSerialRetryMs = 10000;
  static constexpr qint64 kSerialBufferBytes = 16384;
  static constexpr qint64 kSerialReserveBytes = 17;

  explicit serial_output(const host_settings &settings, QObject *parent = nullptr)
      : printer_output(parent), settings_(settings) {}

  void open() override;
  void close() override;
  void drain(ring_buff &ring, QIODevice *copy) override;
  bool poll() override;
  QByteArray take_unprinted() override;
  void write_out(int ms) override;
  qint64 held() const override { return unwritten_.size(); }
  QString description() const override {
    return settings_.PRNOutputPort != 0 ? "Serial Com" + QString::number(settings_.PRNOutputPort) : QString();
  }

  QString opened_with() const override {
    const host_settings &s = settings_;
    return QString::fromStdString(com_device(s, s.PRNOutputPort)) + QString(" %1 %2 %3 %4 %5")
                                                                         .arg(s.PRNOutputPort)
                                                                         .arg(s.PRNOutputBaud)
                                                                         .arg(s.PRNOutputStop)
                                                                         .arg(s.PRNOutputParity)
                                                                         .arg(s.PRNFlow);
  }

  QSerialPort *port() { return Prn.get(); }

 private:
  void open_serial_printer();
  // After failures: once the port has written all it held.
  void check_writing_again();

  const host_settings &settings_;
  std::unique_ptr<QSerialPort> Prn;
  // Handed to the port and not yet written to the device by it.
  QByteArray unwritten_;
  quint32 serialprnretrytime = 0;
  bool failing_ = false;  // the port could not be opened since it last wrote all it held
  qint64 sent_since_failure_ = 0;
};

// Parity by its setting: 1 odd, 2 even, anything else none.
QSerialPort::Parity serial_parity(qint32 setting);
