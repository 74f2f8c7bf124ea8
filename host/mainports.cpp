// The main window's print path: the stream rings between the ports and the
// engine, the pumps that feed the engine in batches, the bypass while no
// usable engine answers, the port set-up and the printer outputs.
#include <QDateTime>
#include <QLocale>

#include "host/global.h"
#include "host/mainform.h"
#include "host/platform/paths.h"

namespace {

constexpr char kInputCopyFile[] = "input.txt";
constexpr char kInputCopyBackup[] = "input.bak";
constexpr char kOutNil[] = "NIL";
constexpr char kOutWinPrn[] = "WINPRN";
constexpr char kOutFile[] = "FILE";
constexpr char kOutLpt[] = "LPT";
constexpr char kOutSerial[] = "SERIAL";
constexpr char kOutLog[] = "LOG";
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kFirstPrintable = 32;
constexpr uint8_t kLastPrintable = 127;

// A byte as the activity lines show it: printable as itself, else "[n]".
QString shown_byte(uint8_t c, uint8_t first_printable) {
  if (c >= first_printable && c <= kLastPrintable) return QString(QChar(c));
  return '[' + QString::number(c) + ']';
}

// Parity by its setting: 1 odd, 2 even, anything else none.
QSerialPort::Parity serial_parity(qint32 setting) {
  if (setting == 1) return QSerialPort::OddParity;
  if (setting == 2) return QSerialPort::EvenParity;
  return QSerialPort::NoParity;
}

struct port_row {
  const char *ok, *failed;
  void (TStatusManager::*flag)(bool);
};
// Per port id: the lines of its status messages and its status flag.
constexpr port_row kPortRows[] = {
    {"POS port Ok", "POS port Not Available", &TStatusManager::set_pos},
    {"Printer port Ok", "Printer port Not Available", &TStatusManager::set_prn},
    {"Aux Pos port Ok", "Aux Pos port Not Available", &TStatusManager::set_aux},
};

}  // namespace

void Tmain::create_file_streams() {
  for (int id : {file_stream::kPrinterOutput, file_stream::kPosInput, file_stream::kAuxInput}) {
    auto stream = std::make_unique<file_stream>(id);
    QObject::connect(stream.get(), &file_stream::input_available, this, &Tmain::input_available);
    QObject::connect(stream.get(), &file_stream::port_status, this, &Tmain::port_status);
    QObject::connect(stream.get(), &file_stream::log, this, &Tmain::log_event);
    ports_[static_cast<std::size_t>(id)] = std::move(stream);
  }
  for (int s = 0; s < 2; ++s) {
    Stream_data_rec &rec = streams[static_cast<std::size_t>(s)];
    rec.check_timer.setInterval(kCheckMs);
    rec.retry_timer.setInterval(kRetryMs);
    QObject::connect(&rec.check_timer, &QTimer::timeout, this, [this, s] {
      streams[static_cast<std::size_t>(s)].check_timer.stop();
      if (!SessionEnding) pump_stream(s);
    });
    QObject::connect(&rec.retry_timer, &QTimer::timeout, this, [this, s] {
      streams[static_cast<std::size_t>(s)].retry_timer.stop();
      if (!SessionEnding) pump_stream(s);
    });
  }
  PrnTimer.setInterval(kPrnTimerMs);
  QObject::connect(&PrnTimer, &QTimer::timeout, this, [this] {
    if (SessionEnding) return;
    PrnTimer.stop();
    drain_printer_stream();
  });
  IOCheckTimer.setInterval(kIOCheckMs);
  QObject::connect(&IOCheckTimer, &QTimer::timeout, this, [this] { IOCheckTimerTimer(); });
  QObject::connect(&WinPrnTimer, &QTimer::timeout, this, [this] { WinPrnTimerTimer(); });
  if (printlog_ == nullptr) {
    own_printlog_ = std::make_unique<TPrintLog>();
    printlog_ = own_printlog_.get();
  }
}

void Tmain::stop_ports() {
  IOCheckTimer.stop();
  if (slave_) slave_->stop_pinging();
  for (const std::unique_ptr<file_stream> &stream : ports_) {
    if (stream) stream->file_terminate();
  }
  if (Prn) Prn->close();
  ComScanIn.close();
  ComScanOut.close();
  WinPrnTimer.stop();
  // What an open raw document holds is printed rather than dropped.
  if (winPrn_printer.doc_open()) winPrn_printer.end_doc();
  winPrn_printer.close();
}

bool Tmain::slave_unusable() const {
  return !status_->if_enabled() || !status_->network() || status_->pos_conflict() || status_->slave_conflict();
}

bool Tmain::queue_stream_byte(int stream, uint8_t c) {
  if (stream < 0 || stream > 1) return false;
  if (!ring_buff_put(streams[static_cast<std::size_t>(stream)].rx_buff, c)) return false;
  if (stream == 0) {
    drain_pos_stream();
  } else {
    drain_printer_stream();
  }
  return true;
}

void Tmain::input_available(int id) {
  switch (id) {
    case file_stream::kPosInput:
      read_pos_input();
      break;
    case file_stream::kPrinterOutput:
      read_printer_input();
      break;
    case file_stream::kAuxInput:
      read_aux_input();
      break;
    default:
      break;
  }
}

void Tmain::port_status(int id, bool opened) {
  if (id < 0 || id >= static_cast<int>(std::size(kPortRows)) || SessionEnding) return;
  const port_row &row = kPortRows[id];
  log_event(opened ? row.ok : row.failed, opened ? seInfo : seError);
  (status_.get()->*row.flag)(opened);
}

bool Tmain::stream_byte_to_slave(int stream, uint8_t c) {
  Stream_data_rec &rec = streams[static_cast<std::size_t>(stream)];
  rec.retry_timer.stop();
  rec.retry_timer.setInterval(kRetryMs);
  const auto feed = slave_ && slave_->initialised() ? slave_->library().exports().slave_stream_to_slave : nullptr;
  if (feed != nullptr && feed(stream, c) == 1) {
    rec.sending = false;
    return true;
  }
  rec.sending = true;
  rec.tx_byte = c;
  rec.retry_timer.start();
  return false;
}

void Tmain::pump_stream(int stream) {
  Stream_data_rec &rec = streams[static_cast<std::size_t>(stream)];
  rec.check_timer.stop();
  // An engine on another machine is fed by the datagram link.
  if (!settings_.slave_local) return;
  if (rec.sending && !stream_byte_to_slave(stream, rec.tx_byte)) return;
  uint8_t c = 0;
  bool fed = false;
  for (int32_t n = ring_buff_count(rec.tx_buff); n > 0 && ring_buff_get(rec.tx_buff, c); --n) {
    if (!stream_byte_to_slave(stream, c)) break;
    fed = true;
  }
  if (fed && slave_) slave_->service_soon();
}

void Tmain::apply_batching(int stream) {
  Stream_data_rec &rec = streams[static_cast<std::size_t>(stream)];
  if (ring_buff_count(rec.tx_buff) >= kPumpBatchBytes) {
    pump_stream(stream);
  } else if (!rec.check_timer.isActive()) {
    rec.check_timer.start();
  }
}

// Bytes that came from one side and still wait for the engine go straight
// to the other side first, so that the bypass never overtakes them. False
// while some of them are still waiting.
bool Tmain::move_to_bypass(int stream) {
  Stream_data_rec &from = streams[static_cast<std::size_t>(stream)];
  ring_buff &to = streams[static_cast<std::size_t>(1 - stream)].rx_buff;
  if (from.sending) {
    if (!ring_buff_put(to, from.tx_byte)) return false;
    from.sending = false;
    from.retry_timer.stop();
  }
  uint8_t c = 0;
  while (ring_buff_free(to) > 0 && ring_buff_get(from.tx_buff, c)) ring_buff_put(to, c);
  return ring_buff_count(from.tx_buff) == 0;
}

bool Tmain::next_input_byte(uint8_t &c) {
  if (input_aux) {
    if (ring_buff_get(aux_buff, c)) {
      input_time = get_ticks();
      return true;
    }
    if (ticks_since(input_time) > kInputSwitchMs) input_aux = false;
    return false;
  }
  if (port(file_stream::kPosInput).file_read(c)) {
    input_time = get_ticks();
    return true;
  }
  if (ticks_since(input_time) > kInputSwitchMs && ring_buff_count(aux_buff) > 0) input_aux = true;
  return false;
}

void Tmain::read_pos_input() {
  if (SessionEnding || !status_) return;
  const bool logging = log_.logs_print();
  QString activity;
  int shown = 0;
  const auto take = [&](uint8_t c) {
    if (savinginput) input_copy_.putChar(static_cast<char>(c));
    if (!logging) return;
    activity += shown_byte(c, kFirstPrintable);
    if (++shown == kInputActivityBytes) {
      log_event("Input " + activity, sePrint);
      activity.clear();
      shown = 0;
    }
  };
  uint8_t c = 0;
  if (slave_unusable()) {
    ring_buff &out = streams[1].rx_buff;
    if (move_to_bypass(0)) {
      while (ring_buff_free(out) > 0 && next_input_byte(c)) {
        take(c);
        ring_buff_put(out, c);
      }
    }
    drain_printer_stream();
  } else {
    ring_buff &queue = streams[0].tx_buff;
    bool any = false;
    while (ring_buff_free(queue) > 0 && next_input_byte(c)) {
      take(c);
      ring_buff_put(queue, c);
      any = true;
    }
    if (any) apply_batching(0);
  }
  if (savinginput) input_copy_.flush();
  if (!activity.isEmpty()) log_event("Input " + activity, sePrint);
}

void Tmain::read_aux_input() {
  if (SessionEnding) return;
  const bool logging = log_.logs_print();
  QString activity;
  int shown = 0;
  file_stream &aux = port(file_stream::kAuxInput);
  uint8_t c = 0;
  while (ring_buff_free(aux_buff) > 0 && aux.file_read(c)) {
    ring_buff_put(aux_buff, c);
    if (!logging) continue;
    activity += shown_byte(c, kFirstPrintable);
    if (++shown > kAuxActivityBytes) {
      log_event("Aux " + activity, sePrint);
      activity.clear();
      shown = 0;
    }
  }
  if (!activity.isEmpty()) log_event("Aux " + activity, sePrint);
  read_pos_input();
}

void Tmain::read_printer_input() {
  if (SessionEnding) return;
  file_stream &printer = port(file_stream::kPrinterOutput);
  // Only as many as the side they go to can take; the rest waits in the port.
  const ring_buff &to = slave_unusable() ? streams[0].rx_buff : streams[1].tx_buff;
  QByteArray bytes;
  uint8_t c = 0;
  for (int32_t room = ring_buff_free(to); room > 0 && printer.file_read(c); --room) {
    bytes.append(static_cast<char>(c));
  }
  if (!bytes.isEmpty()) handle_printer_bytes(bytes);
}

void Tmain::handle_printer_bytes(const QByteArray &bytes) {
  for (char b : bytes) log_event("Prn " + shown_byte(static_cast<uint8_t>(b), kFirstPrintable + 1), sePrint);
  if (slave_unusable()) {
    ring_buff &out = streams[0].rx_buff;
    move_to_bypass(1);
    for (char b : bytes) ring_buff_put(out, static_cast<uint8_t>(b));
    drain_pos_stream();
    return;
  }
  for (char b : bytes) ring_buff_put(streams[1].tx_buff, static_cast<uint8_t>(b));
  apply_batching(1);
}

void Tmain::IOCheckTimerTimer() {
  IOCheckTimer.stop();
  if (SessionEnding) return;
  read_pos_input();
  read_aux_input();
  read_printer_input();
  // What the POS port could not take at the last drain.
  drain_pos_stream();
  IOCheckTimer.start();
  if (settings_.outputprn == kOutSerial && Prn && !Prn->isOpen() && ticks_since(serialprnretrytime) < (1u << 31)) {
    open_serial_printer();
  }
}

void Tmain::drain_pos_stream() {
  ring_buff &ring = streams[0].rx_buff;
  file_stream &pos = port(file_stream::kPosInput);
  uint8_t c = 0;
  while (!pos.file_full() && ring_buff_get(ring, c)) pos.file_write(c);
}

void Tmain::drain_printer_stream() {
  if (SessionEnding) return;
  ring_buff &ring = streams[1].rx_buff;
  const QString &output = settings_.outputprn;
  uint8_t c = 0;
  if (output == kOutNil) {
    while (ring_buff_get(ring, c)) {
    }
    return;
  }
  const auto copy = [this](uint8_t b) {
    if (savingoutput) output_copy_.putChar(static_cast<char>(b));
  };
  if (output == kOutFile || output == kOutLpt) {
    file_stream &printer = port(file_stream::kPrinterOutput);
    while (!printer.file_full() && ring_buff_get(ring, c)) {
      printer.file_write(c);
      copy(c);
    }
  } else if (output == kOutSerial) {
    while (Prn && Prn->isOpen() && Prn->bytesToWrite() <= kSerialBufferBytes - kSerialReserveBytes &&
           ring_buff_get(ring, c)) {
      Prn->write(reinterpret_cast<const char *>(&c), 1);
      copy(c);
    }
  } else if (output == kOutWinPrn) {
    while (winPrn_buf.size() < kWinPrnBufBytes && ring_buff_get(ring, c)) {
      winPrn_buf.append(static_cast<char>(c));
      copy(c);
    }
    winprn_service();
  } else if (output == kOutLog) {
    while (ring_buff_get(ring, c)) {
      copy(c);
      log_line_ += shown_byte(c, kFirstPrintable);
      if (c == kLineFeed) {
        printlog_->Addline(log_line_);
        log_line_.clear();
      }
    }
    if (!log_line_.isEmpty()) printlog_->AddPartial(log_line_);
    log_line_.clear();
  }
  if (savingoutput) output_copy_.flush();
  if (ring_buff_count(ring) > 0 && !PrnTimer.isActive()) PrnTimer.start();
}

void Tmain::service_printer() {
  if (settings_.outputprn == kOutWinPrn) winprn_service();
}

void Tmain::testprint() {
  const QByteArray text =
      ("========================================\r\n           Tavoly Test Print\r\n"
       "========================================\r\n\r\nPrinted " +
       QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat) +
       "\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ\r\nabcdefghijklmnopqrstuvwxyz\r\n"
       "01234567890!@#$%^&*()-=[]\\;',./_+{}|:\"<>?\r\n\r\n\n\n\n\n\n\n\n")
          .toLocal8Bit();
  ring_buff &ring = streams[1].rx_buff;
  if (ring_buff_free(ring) > text.size()) {
    for (char b : text) ring_buff_put(ring, static_cast<uint8_t>(b));
  }
  drain_printer_stream();
}

void Tmain::open_serial_printer() {
  const QString number = QString::number(settings_.PRNOutputPort);
  if (Prn->open(QIODevice::ReadWrite)) {
    log_event("Opened Com" + number + " for printer output", seInfo);
    const QSerialPort::PinoutSignals pins = Prn->pinoutSignals();
    log_event(QString("Serial Status DSR=%1 CTS=%2")
                  .arg((pins & QSerialPort::DataSetReadySignal) ? 1 : 0)
                  .arg((pins & QSerialPort::ClearToSendSignal) ? 1 : 0),
              seInfo);
    status_->set_prn(true);
    return;
  }
  log_event("Could not open printer output port COM" + number, seException);
  status_->set_prn(false);
  serialprnretrytime = get_ticks() + kSerialRetryMs;
}

void Tmain::setup_serial_printer() {
  Prn = std::make_unique<QSerialPort>();
  Prn->setPortName(QString::fromStdString(platform::com_port_path(settings_.PRNOutputPort)));
  Prn->setBaudRate(settings_.PRNOutputBaud);
  Prn->setDataBits(QSerialPort::Data8);
  Prn->setStopBits(settings_.PRNOutputStop == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
  Prn->setParity(serial_parity(settings_.PRNOutputParity));
  Prn->setFlowControl(settings_.PRNFlow == 1 ? QSerialPort::SoftwareControl : QSerialPort::HardwareControl);
  QObject::connect(Prn.get(), &QSerialPort::readyRead, this, [this] {
    if (!SessionEnding) handle_printer_bytes(Prn->readAll());
  });
  QObject::connect(Prn.get(), &QSerialPort::bytesWritten, this, [this] { drain_printer_stream(); });
  if (settings_.PRNOutputPort != 0) {
    if (settings_.outputprn == kOutSerial) {
      status_->outputprn = "Serial Com" + QString::number(settings_.PRNOutputPort);
      open_serial_printer();
    }
  } else if (settings_.outputprn == kOutSerial) {
    log_event("Serial printer port not defined", seError);
  }
}

// A serial scanner: its input port and the internal port its scans are
// passed on to. The scanner works only when both are open.
void Tmain::setup_scanner() {
  ComScanIn.close();
  ComScanOut.close();
  status_->set_scan(true);
  if (settings_.scantype != kSerialScanner || settings_.scanport <= 0) return;
  const QString in = QString::number(settings_.scanport);
  ComScanIn.setPortName(QString::fromStdString(platform::com_port_path(settings_.scanport)));
  ComScanIn.setBaudRate(settings_.scanbaud);
  ComScanIn.setDataBits(settings_.scanWord >= 5 && settings_.scanWord <= 8
                            ? static_cast<QSerialPort::DataBits>(settings_.scanWord)
                            : QSerialPort::Data8);
  ComScanIn.setStopBits(settings_.scanStop == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
  ComScanIn.setParity(serial_parity(settings_.ScanParity));
  if (ComScanIn.open(QIODevice::ReadWrite)) {
    log_event("Opened scanner input port " + in, seInfo);
  } else {
    log_event("Error opening scanner input port " + in + " : " + ComScanIn.errorString(), seError);
  }
  const QString out = QString::number(settings_.scanIntPort);
  ComScanOut.setPortName(QString::fromStdString(platform::com_port_path(settings_.scanIntPort)));
  if (ComScanOut.open(QIODevice::ReadWrite)) {
    log_event("Opened scanner output port " + out, seInfo);
  } else {
    log_event("Error opening scanner internal port " + out + " : " + ComScanOut.errorString(), seError);
  }
  status_->set_scan(ComScanIn.isOpen() && ComScanOut.isOpen());
}

void Tmain::setup_input(file_stream &stream, const QString &device, bool enabled, const char *disabled_text,
                        const char *error_text, bool &status_enabled, QString &status_device) {
  if (device.isEmpty() || !enabled) {
    log_event(disabled_text, seInfo);
    status_enabled = false;
    stream.file_terminate();
    return;
  }
  status_device = device;
  stream.file_clear_names();
  stream.file_add_name(QString::fromStdString(platform::input_device_path(device.toStdString())));
  if (!stream.file_start()) log_event(error_text + device, seError);
  status_enabled = true;
}

void Tmain::open_input_copy() {
  savinginput = settings_.LogInput;
  if (!savinginput) return;
  const QString dir = QString::fromStdString(get_data_dir());
  input_copy_.setFileName(dir + kInputCopyFile);
  if (input_copy_.open(QIODevice::Append) && input_copy_.size() > kInputCopyLimit) {
    input_copy_.close();
    QFile::remove(dir + kInputCopyBackup);
    QFile::rename(dir + kInputCopyFile, dir + kInputCopyBackup);
    input_copy_.open(QIODevice::Append);
  }
  if (!input_copy_.isOpen()) {
    show_message("Cannot write input log file");
    savinginput = false;
  }
}

void Tmain::setup_ports() {
  input_copy_.close();
  if (Prn) Prn->close();
  printlog_item_.setVisible(settings_.outputprn == kOutLog);
  // The bypass holds until an engine answers the ping.
  status_->set_network(false);
  status_->set_prn(true);
  status_->set_pos(true);
  status_->set_sc(true);
  status_->outputprn.clear();
  if (slave_) {
    if (isEnabled()) {
      slave_->start_pinging(get_ping_seconds());
    } else {
      slave_->stop_pinging();
    }
  }

  set_com_baud(static_cast<quint32>(settings_.PRNOutputBaud));
  setup_input(port(file_stream::kPosInput), settings_.InputDevice, settings_.InputEnabled,
              "Pos input port disabled", "Could not open pos port ", status_->pos_enabled, status_->posinputdev);
  setup_input(port(file_stream::kAuxInput), settings_.AuxInputDevice, settings_.AuxInputEnabled,
              "Aux input port disabled", "Could not open aux port ", status_->aux_enabled, status_->auxinputdev);

  setup_serial_printer();

  file_stream &printer = port(file_stream::kPrinterOutput);
  const QString &output = settings_.outputprn;
  if (output == kOutFile || output == kOutLpt) {
    const bool file = output == kOutFile;
    if (!file && !settings_.outputuni) {
      // A print queue that writes to the same device would fight over its replies.
      const QString lpt = "LPT" + QString::number(settings_.Lptnum);
      const std::string queue =
          platform::printer_on_port("parallel:" + platform::lpt_port_path(settings_.Lptnum));
      if (!queue.empty()) {
        log_event("Printer " + QString::fromStdString(queue) + " is allocated to " + lpt + ", Write only selected.",
                  seError);
        settings_.outputuni = true;
      }
    }
    printer.file_clear_names();
    printer.file_add_name(file ? settings_.FilePrn
                               : QString::fromStdString(platform::lpt_port_path(settings_.Lptnum)));
    printer.unidirectional = settings_.outputuni;
    status_->outputprn = file ? "Device " + settings_.FilePrn : "LPT" + QString::number(settings_.Lptnum);
    if (!printer.file_start()) log_event(file ? "File output thread failed" : "LPT output thread failed", seError);
  } else {
    printer.file_terminate();
  }
  if (output == kOutWinPrn) status_->outputprn = "Windows " + settings_.WinPrn;
  if (output == kOutLog) status_->outputprn = "Log Only";
  if (output == kOutNil) status_->outputprn = "Nil Printer";
  IOCheckTimer.start();
  status_->prn_enabled = output != kOutNil;
  status_->refresh();
  open_input_copy();
  setup_scanner();
}
