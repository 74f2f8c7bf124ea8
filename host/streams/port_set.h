// The host's ports and the two byte streams between them and the engine:
// the POS, printer and auxiliary port objects, the stream rings and the
// pumps that feed the engine in batches, the merge of the auxiliary input,
// the bypass while no usable engine answers, the printer outputs, the
// serial scanner and the copy files of input and output. Everything here
// runs on the GUI thread; the port objects' workers only fill and empty
// their own rings.
#pragma once

#include <QFile>
#include <QObject>
#include <QTimer>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "host/ports/fileunit.h"
#include "host/core/host_log.h"
#include "host/core/kept_files.h"
#include "host/core/pos_spool.h"
#include "host/core/repeated_failure.h"
#include "host/printing/printer_output.h"
#include "host/printing/raw_print_machine.h"
#include "host/engine/remote_link.h"
#include "host/ports/ring_buff.h"
#include "host/streams/serial_scanner.h"
#include "host/core/settings.h"
#include "host/engine/slave_host.h"
#include "host/core/statusmgr.h"

class port_set : public QObject, public stream_rings {
  Q_OBJECT

 public:
  static constexpr int32_t kPumpBatchBytes = 1400;  // fed to the engine at once from here
  static constexpr int kCheckMs = 30;               // else after this pause
  static constexpr int kRetryMs = 50;               // a refused byte is offered again after this
  static constexpr quint32 kInputSwitchMs = 50;     // a silent input source gives way after this
  static constexpr int kPrnTimerMs = 30;
  static constexpr int kIOCheckMs = 30;
  static constexpr int kInputActivityBytes = 30;  // input is logged in lines of this many bytes
  static constexpr int kAuxActivityBytes = 20;
  static constexpr qint64 kInputCopyLimit = 67108864;
  // Printer output that has not moved for this long is reported as held.
  static constexpr quint32 kHeldReportMs = 5000;
  // In the data directory: what the printer had not taken at the last stop.
  // It stays until the printer has taken its bytes, shrinking as it takes
  // them, and is written anew with what is left at every stop.
  static constexpr char kUnprintedFile[] = "unprinted.prn";
  // While it holds bytes, how often what the printer took of them is looked at.
  static constexpr int kKeptCheckMs = 100;
  // How long a stop waits for the file to be on disk.
  static constexpr std::chrono::milliseconds kStopSaveWait{5000};
  // In the data directory: what the POS wrote while no host ran, left by
  // the terminal's start step; it goes through the engine first at the
  // start, taken into the POS spool.
  static constexpr char kPosUnreadFile[] = "pos-unread.prn";
  // The POS spool is emptied once the POS has written nothing for this
  // long (longer than every wait of the print road, so the engine holds
  // none of its bytes) and the printer has taken everything; while the
  // printer holds bytes, looked at again this often.
  static constexpr int kSpoolQuietMs = 20000;
  static constexpr int kSpoolRecheckMs = 1000;
  // The stop: the engine's share (the POS's last bytes, then its pause),
  // and the printer's, which ends early once it has taken nothing for a
  // while (it is away); what it has not taken then is kept.
  static constexpr int kStopEngineMs = 3000;
  static constexpr int kStopPrintMs = 3000;
  static constexpr int kStopStallMs = 1000;
  static constexpr int kStopPollMs = 5;

  // A serial scan of this many characters or more goes to the engine.
  static constexpr qsizetype kMinEngineScan = 6;

  port_set(host_settings &settings, host_log &log, TStatusManager &status, slave_host &engine, remote_link &link,
           QObject *parent = nullptr);
  ~port_set() override;

  // (Re)opens every port and the printer output from the settings.
  void setup_ports();
  // The program is ending: no input, output or set-up is handled any more.
  void set_ending() { ending_ = true; }
  // Stops every port for good. Every byte the POS has written goes first
  // through the engine, with what the engine holds back until a pause, and
  // the printer gets a bounded while to take it; what it has not taken is
  // kept in the unprinted file and goes first to the printer at the next
  // start. Runs without the event loop (the display may have gone).
  void stop_ports();
  // The output copy "print.txt", with "LOGPRN".
  void open_output_copy();
  // Shows the operator a message (a message box unless a test sets another).
  // The port the POS prints to: the other end of the input device's pair.
  QString pos_port_name() const;
  // The printer output is held until the print system says where its queue is.
  bool output_waits_for_check() const { return output_waits_for_check_; }
  void set_message_presenter(std::function<void(const QString &text)> present) { present_ = std::move(present); }

  // A byte the engine hands out on stream 0 (to the POS) or 1 (to the
  // printer); false when its ring is full or the stream is neither.
  bool queue_stream_byte(int stream, uint8_t c);
  // The engine's service tick: the printer output's own step.
  void service_printer();
  // Queues the test page for the printer.
  void testprint();
  // The raw print queue's idle time-out (a window command sets it); kept
  // for a raw queue output made later.
  void set_winprn_timeout(int ms);
  int winprn_timeout() const { return winPrn_Timeout; }
  // The engine cannot take the POS stream: POS and printer are joined directly.
  bool slave_unusable() const { return !status_.link_usable(); }

  // stream_rings: the packets of an engine on another machine.
  bool take_from_engine(int stream, const QByteArray &data) override;
  void stream_acknowledged(int stream) override { pump_stream(stream); }
  bool bypass(int stream, const QByteArray &data) override;

  // A serial scan has ended: to the engine, or to the POS's scanner port.
  void scan_ended(const QByteArray &scan);

  file_stream &port(int id) { return *ports_.at(static_cast<std::size_t>(id)); }
  printer_output *output() { return output_; }
  serial_scanner &scanner() { return scanner_; }

 signals:
  // POS input went to the engine (the tray icon shows activity).
  void pos_activity();
  // The POS's bytes as they are read, to the engine or past it.
  void pos_input(const QByteArray &bytes);
  // The print log output's lines.
  void print_log_line(const QString &text);
  void print_log_partial(const QString &text);
  // The promotion printer was on the POS's own port and has been cleared.
  void promo_printer_cleared();
  // A serial scan went to the engine (the console's display shows it).
  void serial_scan_sent(const QByteArray &scan);

 private:
  struct Stream_data_rec {
    bool sending = false;  // a refused byte is held
    uint8_t tx_byte = 0;
    QTimer retry_timer;
    QTimer check_timer;
    ring_buff rx_buff;  // from the engine, going out to this side
    ring_buff tx_buff;  // from this side, waiting for the engine
  };

  printer_output &output_for(const QString &kind);
  void input_available(int id);
  void port_status(int id, bool opened);
  // Asks the print system whether the promotion printer's queue, and with
  // "output_too" the output's, is on the POS's own port; true when the
  // output waits for the answer.
  bool check_printers_on_pos_port(bool output_too);
  void use_nil_output();
  void setup_input(file_stream &stream, const QString &device, bool enabled, const char *disabled_text,
                   const char *error_text, bool &status_enabled, QString &status_device);
  void open_input_copy();
  // The stop's part of stop_ports().
  void pass_last_input();
  void print_what_waits();
  bool input_waits();
  bool next_input_byte(uint8_t &c);
  // The POS spool: what the last run left and the POS's unread bytes taken
  // in at the start, how much of it the engine has taken, and its emptying.
  void load_spool();
  void note_taken();
  void settle_spool();
  bool anything_held() const;
  void read_pos_input();
  void read_aux_input();
  void read_printer_input();
  void handle_printer_bytes(const QByteArray &bytes);
  void apply_batching(int stream);
  void pump_stream(int stream);
  bool stream_byte_to_slave(int stream, uint8_t c);
  bool move_to_bypass(int stream);
  // Room in the ring of bytes going out to a side. While the program ends
  // the printer's ring makes room for "needed" bytes: what it holds joins
  // the bytes that wait ahead of it, kept at the stop unless the printer
  // takes them first, so that nothing is refused for want of room.
  int32_t room_for(int stream, int32_t needed = 1);
  void drain_printer_stream();
  void report_held_output();
  // An output's failures and its recovery, summed up in the log.
  void output_failed(const printer_output &output, const QString &why);
  void output_writing_again(const printer_output &output, qint64 sent);
  // What waits for "output": what it holds, and for the chosen one the
  // printer ring and what the last stop kept.
  qint64 bytes_held_for(const printer_output &output) const;
  void load_unprinted();
  // Shrinks the unprinted file to the bytes of it the printer has not taken.
  void keep_untaken();
  // True when the file holds every byte the printer had not taken (or no
  // file is needed). "supersedes_spool": those are all the spool caused.
  bool save_unprinted(bool supersedes_spool);
  std::string unprinted_path() const;
  void report_bypass();
  void drain_pos_stream();
  void IOCheckTimerTimer();
  void check_io_while_waiting();

  // What an input port was last set up with.
  struct input_setup {
    QString device;
    bool enabled = false;
    file_stream::serial_line line;
    bool operator==(const input_setup &) const = default;
  };

  host_settings &settings_;
  host_log &log_;
  TStatusManager &status_;
  slave_host &engine_;
  remote_link &link_;
  bool ending_ = false;   // nothing is taken from the ports on their own notice
  bool stopped_ = false;  // the ports are stopped and the outputs closed
  // At the stop: the POS's bytes go round the engine (there is none that
  // can take them, or it took none in time).
  bool round_engine_ = false;
  std::array<std::unique_ptr<file_stream>, 3> ports_;  // by id
  std::array<Stream_data_rec, 2> streams;
  ring_buff aux_buff;
  bool input_aux = false;
  quint32 input_time = 0;
  // Left from the last stop, and at a stop what the printer's ring had no
  // room for: printed before anything new.
  QByteArray unprinted_;
  ring_buff unprinted_ring_;
  // The unprinted file as the start found it, of which the last
  // "kept_on_disk_" bytes are what it holds (or is being written with).
  QByteArray kept_;
  qsizetype kept_on_disk_ = 0;
  // Of unprinted_ and unprinted_ring_, how many bytes are the file's; after
  // them come the spooled bytes the engine had taken before a crash.
  qint64 kept_queued_ = 0;
  // Per output, the bytes it took after the file's: what it holds beyond
  // them is still the file's (an output takes the file's bytes first).
  std::map<const printer_output *, qint64> taken_after_kept_;
  QTimer kept_timer_;
  kept_files kept_writer_;
  pos_spool spool_;
  // Spooled bytes the engine had not taken before a crash, and the POS's
  // unread ones: read ahead of the POS port, up to "replay_at_".
  QByteArray replay_input_;
  qsizetype replay_at_ = 0;
  QTimer spool_timer_;
  quint32 last_input_ = 0;
  bool spool_full_told_ = false;
  quint32 held_since_ = 0;
  bool held_ = false;
  bool held_reported_ = false;
  int bypass_ = -1;  // the bypass last reported: -1 none yet
  QTimer PrnTimer;
  QTimer IOCheckTimer;
  bool output_polled_ = false;  // the output asked the check to go on
  // One output of each kind once chosen, kept for the program's life: a raw
  // queue keeps what it holds while another output is chosen for a while.
  std::map<QString, std::unique_ptr<printer_output>> outputs_;
  std::map<const printer_output *, repeated_failure> failures_;
  int winPrn_Timeout = raw_print_machine::kWinPrnTimeoutMs;
  printer_output *output_ = nullptr;
  QString output_opened_with_;  // the output's opened_with() when it was opened
  std::optional<input_setup> pos_setup_;
  std::optional<input_setup> aux_setup_;
  serial_scanner scanner_;
  bool savingoutput = false;
  QFile output_copy_;
  bool savinginput = false;
  QFile input_copy_;
  std::function<void(const QString &)> present_;
  int printer_lookup_ = 0;  // a later set-up overtakes an answer still on its way
  // A raw queue output opens only once its queue is known not to be the
  // POS's own port: nothing printed may go back into the POS.
  bool output_waits_for_check_ = false;
};
