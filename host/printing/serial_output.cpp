#include "host/printing/serial_output.h"

#include "host/core/global.h"
#include "host/core/log_text.h"
#include "host/platform/paths.h"

#include <utility>

QSerialPort::Parity serial_parity(qint32 setting) {
  if (setting == 1) return QSerialPort::OddParity;
  if (setting == 2) return QSerialPort::EvenParity;
  return QSerialPort::NoParity;
}

void serial_output::open() {
  close();
  Prn = std::make_unique<QSerialPort>();
  Prn->setPortName(QString::fromStdString(com_device(settings_, settings_.PRNOutputPort)));
  Prn->setBaudRate(settings_.PRNOutputBaud);
  Prn->setDataBits(QSerialPort::Data8);
  Prn->setStopBits(settings_.PRNOutputStop == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
  Prn->setParity(serial_parity(settings_.PRNOutputParity));
  Prn->setFlowControl(settings_.PRNFlow == 1 ? QSerialPort::SoftwareControl : QSerialPort::HardwareControl);
  QObject::connect(Prn.get(), &QSerialPort::readyRead, this, [this] { emit replies(Prn->readAll()); });
  QObject::connect(Prn.get(), &QSerialPort::bytesWritten, this, [this](qint64 written) {
    unwritten_.remove(0, static_cast<qsizetype>(written));
    if (failing_) sent_since_failure_ += written;
    emit ready();
    check_writing_again();
  });
  if (settings_.PRNOutputPort == 0) {
    emit log("Serial printer port not defined", seError);
    return;
  }
  open_serial_printer();
}

void serial_output::close() {
  // Closing drops what the port still held: it stays in unwritten_ and goes
  // first to the port opened next.
  if (Prn) Prn->close();
}

QByteArray serial_output::take_unprinted() {
  close();
  return std::exchange(unwritten_, QByteArray());
}

void serial_output::write_out(int ms) {
  // The port writes from the event loop, which does not run now.
  if (Prn && Prn->isOpen() && Prn->bytesToWrite() > 0) {
    Prn->waitForBytesWritten(ms);
  } else {
    printer_output::write_out(ms);
  }
}

void serial_output::open_serial_printer() {
  const QString number = QString::number(settings_.PRNOutputPort);
  if (Prn->open(QIODevice::ReadWrite)) {
    emit log("Opened Com" + number + " for printer output", seInfo);
    const QSerialPort::PinoutSignals pins = Prn->pinoutSignals();
    emit log(QString("Serial Status DSR=%1 CTS=%2")
                 .arg((pins & QSerialPort::DataSetReadySignal) ? 1 : 0)
                 .arg((pins & QSerialPort::ClearToSendSignal) ? 1 : 0),
             seInfo);
    emit printer_ok(true);
    if (!unwritten_.isEmpty()) Prn->write(unwritten_);
    if (failing_) {
      // What waited in the ring behind the port comes now; with nothing
      // to write the port works again at once.
      emit ready();
      check_writing_again();
    }
    return;
  }
  if (!failing_) sent_since_failure_ = 0;
  failing_ = true;
  emit failed("Could not open printer output port COM" + number + " (" +
              logged_text(QString::fromStdString(com_device(settings_, settings_.PRNOutputPort))) + ": " +
              Prn->errorString() + ")");
  emit printer_ok(false);
  serialprnretrytime = get_ticks() + kSerialRetryMs;
}

void serial_output::check_writing_again() {
  if (!failing_ || !unwritten_.isEmpty()) return;
  failing_ = false;
  emit writing_again(sent_since_failure_);
}

bool serial_output::poll() {
  const bool closed = Prn && settings_.PRNOutputPort != 0 && !Prn->isOpen();
  if (closed && ticks_since(serialprnretrytime) < (1u << 31)) open_serial_printer();
  return Prn && settings_.PRNOutputPort != 0 && !Prn->isOpen();
}

void serial_output::drain(ring_buff &ring, QIODevice *copy) {
  uint8_t c = 0;
  while (Prn && Prn->isOpen() && Prn->bytesToWrite() <= kSerialBufferBytes - kSerialReserveBytes &&
         take_byte(ring, copy, c)) {
    if (Prn->write(reinterpret_cast<const char *>(&c), 1) == 1) unwritten_.append(static_cast<char>(c));
  }
}
