#include "host/streams/port_set.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QLocale>
#include <algorithm>
#include <sys/stat.h>
#include <utility>

#include "host/printing/file_output.h"
#include "host/core/global.h"
#include "host/core/kept_file_reader.h"
#include "host/core/log_text.h"
#include "host/printing/lpt_output.h"
#include "host/printing/nil_output.h"
#include "host/core/background_call.h"
#include "host/platform/paths.h"
#include "host/platform/raw_printer.h"
#include "host/ports/pos_port.h"
#include "host/printing/print_log_output.h"
#include "host/printing/raw_queue_output.h"
#include "host/printing/serial_output.h"
#include "host/core/shown_byte.h"

namespace {

constexpr char kInputCopyFile[] = "input.txt";
constexpr char kInputCopyBackup[] = "input.bak";
constexpr char kOutputCopyFile[] = "print.txt";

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

port_set::port_set(host_settings &settings, host_log &log, TStatusManager &status, slave_host &engine,
                   remote_link &link, QObject *parent)
    : QObject(parent),
      settings_(settings),
      log_(log),
      status_(status),
      engine_(engine),
      link_(link),
      kept_writer_({[&log](const std::string &path, const std::string &error) {
                      log.post_log("Could not write " + QString::fromStdString(path) + ": " +
                                       QString::fromStdString(error) +
                                       "; it keeps the printer's bytes it held, and is written again as the "
                                       "printer takes them and at the stop",
                                   seError);
                    },
                    [&log](const std::string &path) {
                      log.post_log("Writes " + QString::fromStdString(path) + " again", seInfo);
                    }}),
      spool_(get_data_dir() + pos_spool::kFileName,
             {[&log, path = QString::fromStdString(get_data_dir() + pos_spool::kFileName)](const std::string &error) {
                log.post_log("Could not write the POS spool " + path + ": " + QString::fromStdString(error) +
                                 "; what the POS writes is in memory only until it can, tried every second",
                             seError);
              },
              [&log, path = QString::fromStdString(get_data_dir() + pos_spool::kFileName)] {
                log.post_log("Writes the POS spool " + path + " again", seInfo);
              }}) {
  for (int id : {file_stream::kPrinterOutput, file_stream::kPosInput, file_stream::kAuxInput}) {
    auto stream = std::make_unique<file_stream>(id);
    QObject::connect(stream.get(), &file_stream::input_available, this, &port_set::input_available);
    QObject::connect(stream.get(), &file_stream::port_status, this, &port_set::port_status);
    QObject::connect(stream.get(), &file_stream::log, &log_, &host_log::log_event);
    ports_[static_cast<std::size_t>(id)] = std::move(stream);
  }
  for (int s = 0; s < 2; ++s) {
    Stream_data_rec &rec = streams[static_cast<std::size_t>(s)];
    rec.check_timer.setInterval(kCheckMs);
    rec.retry_timer.setInterval(kRetryMs);
    for (QTimer *timer : {&rec.check_timer, &rec.retry_timer}) {
      QObject::connect(timer, &QTimer::timeout, this, [this, s, timer] {
        timer->stop();
        if (!ending_) pump_stream(s);
      });
    }
  }
  PrnTimer.setInterval(kPrnTimerMs);
  QObject::connect(&PrnTimer, &QTimer::timeout, this, [this] {
    PrnTimer.stop();
    drain_printer_stream();
  });
  IOCheckTimer.setInterval(kIOCheckMs);
  QObject::connect(&IOCheckTimer, &QTimer::timeout, this, [this] { IOCheckTimerTimer(); });
  QObject::connect(&scanner_, &serial_scanner::log, &log_, &host_log::log_event);
  QObject::connect(&scanner_, &serial_scanner::scanner_ok, &status_, &TStatusManager::set_scan);
  QObject::connect(&scanner_, &serial_scanner::scan_ended, this, &port_set::scan_ended);
  QObject::connect(&link_, &remote_link::scan_output, &scanner_, &serial_scanner::write_output);
  QObject::connect(&status_, &TStatusManager::Event_status, this, &port_set::report_bypass);
  kept_timer_.setInterval(kKeptCheckMs);
  QObject::connect(&kept_timer_, &QTimer::timeout, this, &port_set::keep_untaken);
  load_unprinted();
  spool_timer_.setSingleShot(true);
  QObject::connect(&spool_timer_, &QTimer::timeout, this, &port_set::settle_spool);
  load_spool();
}

port_set::~port_set() {
  stop_ports();
  // The outputs go before the port objects they write to.
  output_ = nullptr;
  outputs_.clear();
}

void port_set::set_winprn_timeout(int ms) {
  winPrn_Timeout = ms;
  const auto raw_queue = outputs_.find(kOutWinPrn);
  if (raw_queue != outputs_.end()) static_cast<raw_queue_output &>(*raw_queue->second).machine().set_idle_timeout(ms);
}

printer_output &port_set::output_for(const QString &kind) {
  std::unique_ptr<printer_output> &slot = outputs_[kind];
  if (slot) return *slot;
  file_stream &printer = port(file_stream::kPrinterOutput);
  if (kind == kOutFile) {
    slot = std::make_unique<file_output>(printer, settings_);
  } else if (kind == kOutLpt) {
    slot = std::make_unique<lpt_output>(printer, settings_);
  } else if (kind == kOutSerial) {
    slot = std::make_unique<serial_output>(settings_);
  } else if (kind == kOutWinPrn) {
    auto raw_queue = std::make_unique<raw_queue_output>(settings_);
    raw_queue->machine().set_idle_timeout(winPrn_Timeout);
    slot = std::move(raw_queue);
  } else if (kind == kOutLog) {
    auto log_output = std::make_unique<print_log_output>();
    QObject::connect(log_output.get(), &print_log_output::line, this, &port_set::print_log_line);
    QObject::connect(log_output.get(), &print_log_output::partial, this, &port_set::print_log_partial);
    slot = std::move(log_output);
  } else {
    slot = std::make_unique<nil_output>();
  }
  printer_output *output = slot.get();
  QObject::connect(output, &printer_output::log, &log_, &host_log::log_event);
  // An output kept while another is chosen does not speak for the printer.
  QObject::connect(output, &printer_output::printer_ok, this, [this, output](bool ok) {
    if (output == output_) status_.set_prn(ok);
  });
  QObject::connect(output, &printer_output::ready, this, [this, output] {
    if (output == output_) drain_printer_stream();
  });
  QObject::connect(output, &printer_output::replies, this, [this, output](const QByteArray &bytes) {
    if (output == output_ && !ending_) handle_printer_bytes(bytes);
  });
  QObject::connect(output, &printer_output::failed, this,
                   [this, output](const QString &why) { output_failed(*output, why); });
  QObject::connect(output, &printer_output::writing_again, this,
                   [this, output](qint64 sent) { output_writing_again(*output, sent); });
  return *output;
}

qint64 port_set::bytes_held_for(const printer_output &output) const {
  qint64 held = output.held();
  if (&output == output_) {
    held += ring_buff_count(streams[1].rx_buff) + ring_buff_count(unprinted_ring_) + unprinted_.size();
  }
  return held;
}

// A printer that is away is tried again every few seconds: its first
// failure says where the bytes go, the repeats are summed up now and then
// while it holds bytes.
void port_set::output_failed(const printer_output &output, const QString &why) {
  if (ending_) return;
  repeated_failure &failure = failures_[&output];
  const QString name = "Printer output " + logged_text(output.description());
  const qint64 bytes_held = bytes_held_for(output);
  const QString held = QString::number(bytes_held);
  switch (failure.failed_holding(why, get_ticks(), bytes_held)) {
    case repeated_failure::report::first:
      log_.log_event(name + " fails: " + why + ". " + held +
                         " bytes are held for it and go out once it writes again; a stop keeps them in " +
                         QString::fromStdString(get_data_dir()) + kUnprintedFile + ", printed first at the next start",
                     seError);
      break;
    case repeated_failure::report::summary:
      log_.log_event(name + " still fails: " + why + " (" + QString::number(failure.summed_failures()) +
                         " more times in " + QString::number(failure.summed_ms() / 1000) + " s); " + held +
                         " bytes held",
                     seError);
      break;
    case repeated_failure::report::none:
      break;
  }
}

void port_set::output_writing_again(const printer_output &output, qint64 sent) {
  const auto failure = failures_.find(&output);
  if (ending_ || failure == failures_.end() || !failure->second.ended()) return;
  log_.log_event("Printer output " + logged_text(output.description()) + " writes again: " + QString::number(sent) +
                     " bytes held were sent",
                 seInfo);
}

void port_set::stop_ports() {
  if (stopped_) return;
  ending_ = true;
  IOCheckTimer.stop();
  PrnTimer.stop();
  kept_timer_.stop();
  for (Stream_data_rec &rec : streams) {
    rec.check_timer.stop();
    rec.retry_timer.stop();
  }
  pass_last_input();
  print_what_waits();
  stopped_ = true;
  for (const std::unique_ptr<file_stream> &stream : ports_) stream->file_terminate();
  for (const auto &[kind, output] : outputs_) output->close();
  spool_timer_.stop();
  // The spool goes only once what it caused is printed or kept: what the
  // stop could not pass on stays in it for the next start.
  const bool all_passed = !input_waits();
  const bool kept = save_unprinted(all_passed);
  if (kept && all_passed) spool_.empty();
  if (!spool_.flush(kStopSaveWait)) {
    log_.report("Could not write the POS spool " + QString::fromStdString(spool_.path()) +
                    " within " + QString::number(kStopSaveWait.count() / 1000) +
                    " s: the next start may lack or repeat what the POS wrote last",
                seException);
  }
  scanner_.close();
  input_copy_.close();
  output_copy_.close();
}

// The last receipt: what the POS port and the auxiliary one had read, and
// what their devices hold at the stop, through the engine; its held lines
// then come out as at a pause. The engine is serviced here directly: no
// event loop runs. Where no engine in this process can take the bytes, or
// it took none in time, they go round it as in the bypass.
void port_set::pass_last_input() {
  port(file_stream::kPosInput).file_terminate_taking_input();
  port(file_stream::kAuxInput).file_terminate_taking_input();
  const bool through_engine = settings_.slave_local && engine_.initialised() && !slave_unusable();
  round_engine_ = !through_engine;
  const QDeadlineTimer deadline(kStopEngineMs);
  while (input_waits() && !deadline.hasExpired()) {
    read_aux_input();  // and the merged input
    if (through_engine) {
      pump_stream(0);
      engine_.service_until_quiet(deadline);
    }
  }
  if (through_engine) engine_.pass_pause(deadline);
  round_engine_ = true;
  const QDeadlineTimer left_over(kStopEngineMs);
  while (input_waits() && !left_over.hasExpired()) read_aux_input();
}

bool port_set::input_waits() {
  const Stream_data_rec &pos_side = streams[0];
  return replay_at_ < replay_input_.size() || port(file_stream::kPosInput).input_count() > 0 ||
         port(file_stream::kAuxInput).input_count() > 0 || ring_buff_count(aux_buff) > 0 ||
         ring_buff_count(pos_side.tx_buff) > 0 || pos_side.sending;
}

// Until nothing waits, or the printer has taken nothing for a while (it is
// away), or its share of the stop has passed.
void port_set::print_what_waits() {
  if (output_ == nullptr || output_waits_for_check_) return;
  const QDeadlineTimer deadline(kStopPrintMs);
  QDeadlineTimer stalled(kStopStallMs);
  for (qint64 waiting = bytes_held_for(*output_); waiting > 0 && !deadline.hasExpired() && !stalled.hasExpired();) {
    drain_printer_stream();
    output_->write_out(kStopPollMs);
    const qint64 now = bytes_held_for(*output_);
    if (now < waiting) stalled.setRemainingTime(kStopStallMs);
    waiting = now;
  }
}

int32_t port_set::room_for(int stream, int32_t needed) {
  ring_buff &ring = streams[static_cast<std::size_t>(stream)].rx_buff;
  if (stream == 1 && ending_ && !stopped_ && ring_buff_free(ring) < needed) {
    uint8_t c = 0;
    while (ring_buff_get(ring, c)) unprinted_.append(static_cast<char>(c));
  }
  return ring_buff_free(ring);
}

bool port_set::queue_stream_byte(int stream, uint8_t c) {
  if (stream < 0 || stream > 1 || room_for(stream) == 0) return false;
  if (!ring_buff_put(streams[static_cast<std::size_t>(stream)].rx_buff, c)) return false;
  if (stream == 0) {
    drain_pos_stream();
  } else {
    drain_printer_stream();
  }
  return true;
}

void port_set::input_available(int id) {
  if (ending_) return;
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
  check_io_while_waiting();
}

void port_set::port_status(int id, bool opened) {
  if (id < 0 || id >= static_cast<int>(std::size(kPortRows)) || ending_) return;
  const port_row &row = kPortRows[id];
  log_.log_event(opened ? row.ok : row.failed, opened ? seInfo : seError);
  (status_.*row.flag)(opened);
}

bool port_set::stream_byte_to_slave(int stream, uint8_t c) {
  Stream_data_rec &rec = streams[static_cast<std::size_t>(stream)];
  rec.retry_timer.stop();
  rec.retry_timer.setInterval(kRetryMs);
  const auto feed = engine_.initialised() ? engine_.library().exports().slave_stream_to_slave : nullptr;
  if (feed != nullptr && feed(stream, c) == 1) {
    rec.sending = false;
    return true;
  }
  rec.sending = true;
  rec.tx_byte = c;
  rec.retry_timer.start();
  return false;
}

void port_set::pump_stream(int stream) {
  Stream_data_rec &rec = streams[static_cast<std::size_t>(stream)];
  rec.check_timer.stop();
  // An engine on another machine takes one packet at a time.
  if (!settings_.slave_local) {
    if (link_.stream_sending(stream)) return;
    QByteArray packet;
    uint8_t c = 0;
    while (packet.size() < kPumpBatchBytes && ring_buff_get(rec.tx_buff, c)) packet.append(static_cast<char>(c));
    if (!packet.isEmpty()) {
      link_.stream_send_data(stream, packet);
      if (stream == 0) note_taken();
    }
    return;
  }
  if (rec.sending && !stream_byte_to_slave(stream, rec.tx_byte)) return;
  uint8_t c = 0;
  bool fed = false;
  for (int32_t n = ring_buff_count(rec.tx_buff); n > 0 && ring_buff_get(rec.tx_buff, c); --n) {
    if (!stream_byte_to_slave(stream, c)) break;
    fed = true;
  }
  if (fed) {
    engine_.service_soon();
    if (stream == 0) note_taken();
  }
}

void port_set::apply_batching(int stream) {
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
bool port_set::move_to_bypass(int stream) {
  Stream_data_rec &from = streams[static_cast<std::size_t>(stream)];
  ring_buff &to = streams[static_cast<std::size_t>(1 - stream)].rx_buff;
  if (!settings_.slave_local && !link_.bypass_in_flight(stream)) return false;
  if (from.sending) {
    if (room_for(1 - stream) == 0 || !ring_buff_put(to, from.tx_byte)) return false;
    from.sending = false;
    from.retry_timer.stop();
  }
  uint8_t c = 0;
  while (room_for(1 - stream) > 0 && ring_buff_get(from.tx_buff, c)) ring_buff_put(to, c);
  return ring_buff_count(from.tx_buff) == 0;
}

bool port_set::next_input_byte(uint8_t &c) {
  // What the spool passes on again goes ahead of anything the POS writes now.
  if (replay_at_ < replay_input_.size()) {
    c = static_cast<uint8_t>(replay_input_[replay_at_++]);
    if (replay_at_ == replay_input_.size()) {
      replay_input_.clear();
      replay_at_ = 0;
    }
    return true;
  }
  if (input_aux) {
    if (ring_buff_get(aux_buff, c)) {
      input_time = get_ticks();
      return true;
    }
    // At the end a source that has nothing has nothing more.
    if (ending_ || ticks_since(input_time) > kInputSwitchMs) input_aux = false;
    return false;
  }
  if (port(file_stream::kPosInput).file_read(c)) {
    input_time = get_ticks();
    return true;
  }
  if ((ending_ || ticks_since(input_time) > kInputSwitchMs) && ring_buff_count(aux_buff) > 0) input_aux = true;
  return false;
}

void port_set::read_pos_input() {
  const bool logging = log_.logs_print();
  QString activity;
  int shown = 0;
  QByteArray input;
  const auto take = [&](uint8_t c) {
    input.append(static_cast<char>(c));
    if (savinginput) input_copy_.putChar(static_cast<char>(c));
    if (!logging) return;
    activity += shown_byte(c);
    if (++shown == kInputActivityBytes) {
      log_.log_event("Input " + activity, sePrint);
      activity.clear();
      shown = 0;
    }
  };
  uint8_t c = 0;
  // Bytes passed on again are in the spool already.
  const qsizetype replayed_before = replay_input_.size() - replay_at_;
  if (round_engine_ || slave_unusable()) {
    ring_buff &out = streams[1].rx_buff;
    if (move_to_bypass(0)) {
      while (room_for(1) > 0 && next_input_byte(c)) {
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
    if (any) {
      emit pos_activity();
      apply_batching(0);
    }
  }
  if (savinginput) input_copy_.flush();
  if (!activity.isEmpty()) log_.log_event("Input " + activity, sePrint);
  if (input.isEmpty()) return;
  const qsizetype replayed = std::min(input.size(), replayed_before - (replay_input_.size() - replay_at_));
  if (!spool_.append(input.constData() + replayed, input.size() - replayed) && !spool_full_told_) {
    spool_full_told_ = true;
    log_.log_event("The POS spool " + QString::fromStdString(spool_.path()) + " holds " +
                       QString::number(spool_.size()) + " bytes, its bound of " +
                       QString::number(pos_spool::kMaxBytes) +
                       ": what the POS writes now is in memory only until the printer has taken everything",
                   seError);
  }
  note_taken();
  last_input_ = get_ticks();
  spool_timer_.start(kSpoolQuietMs);
  emit pos_input(input);
}

void port_set::read_aux_input() {
  const bool logging = log_.logs_print();
  QString activity;
  int shown = 0;
  file_stream &aux = port(file_stream::kAuxInput);
  uint8_t c = 0;
  while (ring_buff_free(aux_buff) > 0 && aux.file_read(c)) {
    ring_buff_put(aux_buff, c);
    if (!logging) continue;
    activity += shown_byte(c);
    if (++shown > kAuxActivityBytes) {
      log_.log_event("Aux " + activity, sePrint);
      activity.clear();
      shown = 0;
    }
  }
  if (!activity.isEmpty()) log_.log_event("Aux " + activity, sePrint);
  read_pos_input();
}

void port_set::read_printer_input() {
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

void port_set::handle_printer_bytes(const QByteArray &bytes) {
  for (char b : bytes) log_.log_event("Prn " + shown_byte(static_cast<uint8_t>(b), kFirstShownByte + 1), sePrint);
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

void port_set::IOCheckTimerTimer() {
  IOCheckTimer.stop();
  if (ending_) return;
  read_pos_input();
  read_aux_input();
  read_printer_input();
  // What the POS port could not take at the last drain.
  drain_pos_stream();
  output_polled_ = output_ != nullptr && output_->poll();
  check_io_while_waiting();
}

// The ports tell of new input themselves: the check runs only while
// something waits that no notice brings back, input a full ring left in a
// port, the auxiliary input's turn, bytes the POS port could not take, or
// an output that opens again, or what the spool passes on again.
void port_set::check_io_while_waiting() {
  if (ending_ || IOCheckTimer.isActive()) return;
  const bool waiting = replay_at_ < replay_input_.size() || port(file_stream::kPosInput).input_count() > 0 ||
                       port(file_stream::kAuxInput).input_count() > 0 || ring_buff_count(aux_buff) > 0 ||
                       port(file_stream::kPrinterOutput).input_count() > 0 ||
                       ring_buff_count(streams[0].rx_buff) > 0 || output_polled_;
  if (waiting) IOCheckTimer.start();
}

bool port_set::take_from_engine(int stream, const QByteArray &data) {
  if (stopped_ || stream < 0 || stream > 1) return false;
  ring_buff &ring = streams[static_cast<std::size_t>(stream)].rx_buff;
  if (room_for(stream, static_cast<int32_t>(data.size()) + 1) <= data.size()) return false;
  for (char b : data) ring_buff_put(ring, static_cast<uint8_t>(b));
  if (stream == 0) {
    drain_pos_stream();
  } else {
    drain_printer_stream();
  }
  return true;
}

bool port_set::bypass(int stream, const QByteArray &data) { return take_from_engine(1 - stream, data); }

void port_set::scan_ended(const QByteArray &scan) {
  if (ending_) return;
  if (scan.size() < kMinEngineScan || !status_.if_enabled()) {
    scanner_.write_output(scan);
    return;
  }
  if (link_.send_data(kScanKind, scan)) {
    QString shown;
    for (char c : scan.left(std::min<qsizetype>(scan.size() - 2, 6))) shown += shown_byte(static_cast<uint8_t>(c));
    log_.log_event("Scanner Send (" + QString::number(scan.size()) + ") " + shown + "...", seInfo);
    status_.set_network(true);
    emit serial_scan_sent(scan);
    return;
  }
  log_.log_event("Could not send Scan Data To Slave", seError);
  status_.set_network(false);
  scanner_.write_output(link_.cr_prefix() ? '\r' + scan : scan);
}

void port_set::drain_pos_stream() {
  ring_buff &ring = streams[0].rx_buff;
  file_stream &pos = port(file_stream::kPosInput);
  uint8_t c = 0;
  while (!pos.file_full() && ring_buff_get(ring, c)) pos.file_write(c);
  if (ring_buff_count(ring) > 0) check_io_while_waiting();
}

void port_set::drain_printer_stream() {
  // Bytes wait in the ring while the output is not yet known to be safe.
  if (stopped_ || output_waits_for_check_) return;
  // An output setting that names none holds them as a printer that is away.
  if (output_ == nullptr) {
    report_held_output();
    if (held_ && !PrnTimer.isActive()) PrnTimer.start();
    return;
  }
  ring_buff &ring = streams[1].rx_buff;
  // What the last stop kept goes first, all of it; it was copied when first taken.
  const qsizetype n = std::min<qsizetype>(ring_buff_free(unprinted_ring_), unprinted_.size());
  for (qsizetype i = 0; i < n; ++i) ring_buff_put(unprinted_ring_, static_cast<uint8_t>(unprinted_[i]));
  unprinted_.remove(0, n);
  if (ring_buff_count(unprinted_ring_) > 0) {
    const int32_t queued = ring_buff_count(unprinted_ring_);
    output_->drain(unprinted_ring_, nullptr);
    // The file's bytes go first; what the output took past them is the spool's.
    const qint64 took = queued - ring_buff_count(unprinted_ring_);
    const qint64 of_file = std::min(took, kept_queued_);
    kept_queued_ -= of_file;
    if (kept_on_disk_ > 0) taken_after_kept_[output_] += took - of_file;
  }
  if (ring_buff_count(unprinted_ring_) == 0 && unprinted_.isEmpty()) {
    const int32_t before = ring_buff_count(ring);
    output_->drain(ring, savingoutput ? &output_copy_ : nullptr);
    if (savingoutput) output_copy_.flush();
    if (kept_on_disk_ > 0) taken_after_kept_[output_] += before - ring_buff_count(ring);
  }
  report_held_output();
  if (held_ && !PrnTimer.isActive()) PrnTimer.start();
}

// Output that does not move for a while is reported once, and so is its
// release: a printer that is away shows in the log, not only as a stall.
void port_set::report_held_output() {
  const qsizetype waiting =
      ring_buff_count(streams[1].rx_buff) + ring_buff_count(unprinted_ring_) + unprinted_.size();
  if (waiting == 0) {
    if (held_reported_) log_.log_event("Printer output released", seInfo);
    held_ = held_reported_ = false;
    return;
  }
  if (!held_) {
    held_ = true;
    held_since_ = get_ticks();
  } else if (!held_reported_ && ticks_since(held_since_) > kHeldReportMs) {
    held_reported_ = true;
    log_.log_event("Printer output held: " + QString::number(waiting) + " bytes wait for " +
                       logged_text(output_ != nullptr ? output_->description() : "output " + settings_.outputprn),
                   seError);
  }
}

std::string port_set::unprinted_path() const { return get_data_dir() + kUnprintedFile; }

// The file stays until the printer has taken its bytes: a printer that is
// still away, then a crash or a power cut, must not lose them.
void port_set::load_unprinted() {
  const kept_file_read read = read_kept_file(unprinted_path());
  if (!read.refused.isEmpty()) {
    log_.log_event("Not printed: " + QString::fromStdString(unprinted_path()) + ", " + read.refused, seError);
  }
  if (!read.bytes) return;
  kept_ = *read.bytes;
  unprinted_ = kept_;
  kept_queued_ = kept_.size();
  kept_on_disk_ = kept_.size();
  if (kept_.isEmpty()) return;
  log_.log_event("Printing first " + QString::number(kept_.size()) + " bytes kept at the last stop", seInfo);
  kept_timer_.start();
}

void port_set::keep_untaken() {
  if (ending_ || kept_on_disk_ == 0) {
    kept_timer_.stop();
    return;
  }
  // One write at a time: the newest length is written once the last is on disk.
  const std::string path = unprinted_path();
  if (kept_writer_.waiting(path)) return;
  qint64 left = kept_queued_;
  for (const auto &[kind, output] : outputs_) {
    left += std::max<qint64>(0, output->held() - taken_after_kept_[output.get()]);
  }
  left = std::min<qint64>(left, kept_.size());
  if (left >= kept_on_disk_) return;
  kept_on_disk_ = left;
  if (left > 0) {
    kept_writer_.replace(path, kept_.right(left));
    return;
  }
  kept_writer_.remove(path);
  kept_.clear();
  taken_after_kept_.clear();
  kept_timer_.stop();
}

bool port_set::save_unprinted(bool supersedes_spool) {
  // Oldest first: what an output no longer chosen holds, what the current
  // one holds, the rest of what the last stop kept, then the printer ring
  // (which waits until that rest has gone). Of the file, that is what the
  // printer has not taken, followed by what came since.
  QByteArray bytes;
  for (const auto &[kind, output] : outputs_) {
    if (output.get() != output_) bytes += output->take_unprinted();
  }
  if (output_ != nullptr) bytes += output_->take_unprinted();
  uint8_t c = 0;
  while (ring_buff_get(unprinted_ring_, c)) bytes.append(static_cast<char>(c));
  bytes += std::exchange(unprinted_, QByteArray());
  while (ring_buff_get(streams[1].rx_buff, c)) bytes.append(static_cast<char>(c));
  const std::string path = unprinted_path();
  const QString shown = QString::fromStdString(path);
  // Told to the spool first: a kill once the file is in place, before the
  // spool is emptied, must not pass its bytes on a second time.
  if (supersedes_spool && spool_.size() > 0) {
    spool_.mark_kept(bytes);
    spool_.flush(kStopSaveWait);
  }
  if (bytes.isEmpty()) {
    if (kept_on_disk_ == 0 && !kept_writer_.waiting(path) && !QFile::exists(shown)) return true;
    kept_writer_.remove(path);
    if (!kept_writer_.flush(kStopSaveWait)) {
      log_.report("Could not remove " + shown + ", whose bytes the printer has taken: the next start prints them again",
                  seException);
    }
    return true;
  }
  kept_writer_.replace(path, bytes);
  if (kept_writer_.flush(kStopSaveWait)) {
    log_.report("Kept " + QString::number(bytes.size()) + " bytes the printer had not taken in " + shown, seError);
    return true;
  }
  log_.report("Could not keep " + QString::number(bytes.size()) + " bytes the printer had not taken in " + shown +
                  (kept_on_disk_ > 0 ? "; it still holds the bytes kept at the last stop that were not printed" : "") +
                  "; the POS spool keeps what the POS wrote since it was last emptied",
              seException);
  return false;
}

// What the last run left in the spool, and what the POS wrote while no host
// ran. Of the spool, what the engine had taken goes straight to the printer
// after the kept file: its scripts ran then, and must not count its lines
// twice. The rest, and the unread bytes, go through the engine ahead of the
// POS port. All of it stays spooled until it is printed.
void port_set::load_spool() {
  const std::string path = spool_.path();
  const kept_file_read read = read_kept_file(path, 2 * pos_spool::kMaxBytes);
  if (!read.refused.isEmpty()) {
    log_.log_event("Not passed on: the POS spool " + QString::fromStdString(path) + ", " + read.refused, seError);
  }
  pos_spool::contents first = read.bytes ? pos_spool::parse(*read.bytes) : pos_spool::contents{};
  if (first.torn) {
    log_.log_event("The POS spool " + QString::fromStdString(path) +
                       " ends in a record cut short (the host ended while writing it): " +
                       QString::number(first.bytes.size()) + " bytes before it are passed on",
                   seError);
  }
  // A stop that kept what the spool caused, in the file as it is now, has
  // left nothing of it to pass on; one that printed everything neither.
  if (first.kept_at_stop && (first.kept_at_stop->first == 0 ||
                             (first.kept_at_stop->first == kept_.size() &&
                              first.kept_at_stop->second == pos_spool::check_of(kept_)))) {
    first.bytes.clear();
    first.taken = 0;
  }
  const qint64 spooled = first.bytes.size();
  const qint64 taken = first.taken;
  const std::vector<std::string> taken_in_before = std::exchange(first.absorbed, {});

  // A file of unread bytes that the last spool took in already is only removed.
  const std::string unread_path = get_data_dir() + kPosUnreadFile;
  std::string remove_after;
  struct stat about {};
  if (::lstat(unread_path.c_str(), &about) == 0) {
    const std::string identity = spool_identity(unread_path, static_cast<qint64>(about.st_dev),
                                                static_cast<qint64>(about.st_ino), static_cast<qint64>(about.st_size));
    const bool taken_in = std::find(taken_in_before.begin(), taken_in_before.end(), identity) != taken_in_before.end();
    const kept_file_read unread = taken_in ? kept_file_read{} : read_kept_file(unread_path);
    if (!unread.refused.isEmpty()) {
      log_.log_event("Not passed on: " + QString::fromStdString(unread_path) + ", " + unread.refused, seError);
    }
    if (taken_in || unread.bytes) remove_after = unread_path;
    if (unread.bytes && !unread.bytes->isEmpty()) {
      first.bytes += *unread.bytes;
      first.absorbed.push_back(identity);
      log_.log_event("Passing on first " + QString::number(unread.bytes->size()) +
                         " bytes the POS wrote while no host ran, kept in " + QString::fromStdString(unread_path),
                     seInfo);
    }
  }
  if (spooled > 0) {
    log_.log_event("Passing on " + QString::number(spooled) +
                       " bytes the POS wrote before the host ended without a stop (the POS spool): " +
                       QString::number(taken) + " the engine had taken go straight to the printer, " +
                       QString::number(spooled - taken) + " through the engine",
                   seError);
  }
  unprinted_ += first.bytes.left(taken);
  replay_input_ = first.bytes.mid(taken);
  replay_at_ = 0;
  spool_.begin(first, remove_after);
  if (!first.bytes.isEmpty()) {
    last_input_ = get_ticks();
    spool_timer_.start(kSpoolQuietMs);
  }
}

void port_set::note_taken() {
  const Stream_data_rec &pos_side = streams[0];
  const qint64 waiting =
      (replay_input_.size() - replay_at_) + ring_buff_count(pos_side.tx_buff) + (pos_side.sending ? 1 : 0);
  spool_.set_taken(spool_.size() - waiting);
}

bool port_set::anything_held() const {
  if (ring_buff_count(streams[1].rx_buff) > 0 || ring_buff_count(unprinted_ring_) > 0 || !unprinted_.isEmpty()) {
    return true;
  }
  for (const auto &[kind, output] : outputs_) {
    if (output->held() > 0) return true;
  }
  return false;
}

// Everything the spool holds has been printed once the POS has paused past
// every wait of the print road and the printer holds nothing.
void port_set::settle_spool() {
  if (ending_ || (spool_.size() == 0 && !spool_full_told_)) return;
  const quint32 quiet = ticks_since(last_input_);
  if (quiet < static_cast<quint32>(kSpoolQuietMs)) {
    spool_timer_.start(static_cast<int>(kSpoolQuietMs - quiet));
    return;
  }
  if (input_waits() || anything_held()) {
    spool_timer_.start(kSpoolRecheckMs);
    return;
  }
  spool_.empty();
  if (std::exchange(spool_full_told_, false)) {
    log_.log_event("The printer has taken everything: the POS spool keeps what the POS writes again", seInfo);
  }
}

void port_set::report_bypass() {
  const int bypass = slave_unusable() ? 1 : 0;
  if (bypass == bypass_) return;
  bypass_ = bypass;
  log_.log_event(bypass ? "Bypass: POS data goes straight to the printer" : "POS data goes through the engine",
                 seInfo);
}

void port_set::service_printer() {
  if (!stopped_ && output_ != nullptr) output_->service();
}

void port_set::testprint() {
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

void port_set::setup_input(file_stream &stream, const QString &device, bool enabled, const char *disabled_text,
                           const char *error_text, bool &status_enabled, QString &status_device) {
  if (device.isEmpty() || !enabled) {
    log_.log_event(disabled_text, seInfo);
    status_enabled = false;
    stream.file_terminate();
    return;
  }
  status_device = device;
  stream.file_clear_names();
  stream.file_add_name(QString::fromStdString(platform::input_device_path(device.toStdString())));
  if (!stream.file_start()) log_.log_event(error_text + logged_text(device), seError);
  status_enabled = true;
}

// A print queue on the POS's own port would print the receipts back into
// the POS: such a printer is dropped. The print system may be slow to answer,
// so it is asked on a thread of its own and the change made when it answers.
QString port_set::pos_port_name() const {
  return getPOSportname(settings_.InputDevice, platform::serial_device_map::read());
}

bool port_set::check_printers_on_pos_port(bool output_too) {
  const int lookup = ++printer_lookup_;
  const QString winprn = output_too && settings_.outputprn == kOutWinPrn ? settings_.WinPrn : QString();
  const QString promo = settings_.PromoPrn;
  if ((winprn.isEmpty() && promo.isEmpty()) || !settings_.InputEnabled) return false;
  const QString pos_port = pos_port_name();
  const std::string winprn_name = winprn.toStdString();
  const std::string promo_name = promo.toStdString();
  run_in_background(
      this,
      [winprn_name, promo_name] {
        return std::pair{winprn_name.empty() ? std::string() : platform::port_of_printer(winprn_name),
                         promo_name.empty() ? std::string() : platform::port_of_printer(promo_name)};
      },
      [this, lookup, winprn, promo, pos_port](const std::pair<std::string, std::string> &devices) {
        if (lookup != printer_lookup_ || ending_) return;
        const auto allocated = [](const QString &name) {
          return "Printer \"" + name + "\" is allocated to the input port. Printer disabled.";
        };
        const bool output_waited = std::exchange(output_waits_for_check_, false);
        if (!winprn.isEmpty() && printer_on_pos_port(devices.first, pos_port)) {
          settings_.outputprn = kOutNil;
          use_nil_output();
          present_ ? present_(allocated(winprn)) : show_message(allocated(winprn));
        } else if (output_waited && output_ != nullptr) {
          output_->open();
        }
        if (output_waited) drain_printer_stream();
        if (!promo.isEmpty() && printer_on_pos_port(devices.second, pos_port)) {
          settings_.PromoPrn.clear();
          emit promo_printer_cleared();
          present_ ? present_(allocated(promo)) : show_message(allocated(promo));
        }
      });
  return !winprn.isEmpty();
}

void port_set::use_nil_output() {
  if (output_ != nullptr) output_->close();
  output_ = &output_for(kOutNil);
  output_opened_with_ = output_->opened_with();
  status_.outputprn = output_->description();
  output_->open();
  status_.prn_enabled = false;
  status_.refresh();
}

void port_set::open_output_copy() {
  savingoutput = log_printing();
  if (!savingoutput) return;
  output_copy_.setFileName(QString::fromStdString(get_data_dir()) + kOutputCopyFile);
  if (!output_copy_.open(QIODevice::Append)) {
    show_message("Cannot write output log file");
    savingoutput = false;
  }
}

void port_set::open_input_copy() {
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

void port_set::setup_ports() {
  if (ending_) return;
  input_copy_.close();
  status_.outputprn.clear();

  // A port is opened again only when what it opens with changed: closed
  // and opened, a POS port loses what the POS sends meanwhile.
  const file_stream::serial_line pos_line{settings_.InputBaud, settings_.InputDataBits, settings_.InputParity,
                                          settings_.InputStop};
  const input_setup pos{settings_.InputDevice, settings_.InputEnabled, pos_line};
  const bool pos_changed = pos_setup_ != pos;
  if (pos_changed) {
    status_.set_pos(true);
    port(file_stream::kPosInput).set_line(pos_line);
    setup_input(port(file_stream::kPosInput), settings_.InputDevice, settings_.InputEnabled,
                "Pos input port disabled", "Could not open pos port ", status_.pos_enabled, status_.posinputdev);
    pos_setup_ = pos;
  }
  const input_setup aux{settings_.AuxInputDevice, settings_.AuxInputEnabled, pos_line};
  if (aux_setup_ != aux) {
    port(file_stream::kAuxInput).set_line(pos_line);
    setup_input(port(file_stream::kAuxInput), settings_.AuxInputDevice, settings_.AuxInputEnabled,
                "Aux input port disabled", "Could not open aux port ", status_.aux_enabled, status_.auxinputdev);
    aux_setup_ = aux;
  }

  // Output names are taken in any letter case.
  const QString kind = printer_output_kind(settings_.outputprn);
  if (!kind.isEmpty()) settings_.outputprn = kind;
  printer_output *chosen = kind.isEmpty() ? nullptr : &output_for(kind);
  const bool reopen = chosen == nullptr || chosen != output_ || chosen->opened_with() != output_opened_with_;
  if (reopen) {
    if (output_ != nullptr) {
      output_->close();
      // Set up anew, it tells its next failure in full.
      const auto failure = failures_.find(output_);
      if (failure != failures_.end()) failure->second.tell_next_in_full();
    }
    status_.set_prn(true);
    output_ = chosen;
    output_opened_with_ = chosen != nullptr ? chosen->opened_with() : QString();
  }
  if (output_ != nullptr) {
    status_.outputprn = output_->description();
  } else {
    // Nothing prints: the bytes wait in the ring until the setting is mended.
    log_.log_event("Setting OutputPrn is \"" + logged_text(settings_.outputprn) + "\", not a printer output (" +
                       printer_output_kinds_text() + "): printer output held",
                   seError);
    status_.outputprn = "Unknown output " + settings_.outputprn;
    status_.set_prn(false);
  }
  // The output's printer is looked for on the POS port when either changed,
  // or while an earlier look still holds the output.
  const bool check_output = reopen || pos_changed || output_waits_for_check_;
  const bool waits = check_printers_on_pos_port(check_output);
  if (check_output) {
    const bool waited = std::exchange(output_waits_for_check_, waits);
    if (output_ != nullptr && !waits && (reopen || waited)) output_->open();
  }
  // One check after the set-up; it goes on while something waits.
  IOCheckTimer.start();
  status_.prn_enabled = kind != kOutNil;
  status_.refresh();
  open_input_copy();
  scanner_.setup(settings_);
  // What waited for the printer, left from the last stop or held under
  // another output setting.
  drain_printer_stream();
}
