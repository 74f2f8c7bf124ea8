// The host's main window: created first and kept hidden. It owns the
// settings, the system state, the status manager and the engine, is the one
// logging path of the host, and ends the program in an orderly way.
#pragma once

#include <QAction>
#include <QFile>
#include <QMainWindow>
#include <QSerialPort>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>

#include "host/fileunit.h"
#include "host/host_log.h"
#include "host/logoutput.h"
#include "host/ring_buff.h"

#include "host/platform/raw_printer.h"
#include "host/platform/stop_signal.h"
#include "host/request_server.h"
#include "host/settings.h"
#include "host/slave_host.h"
#include "host/statusmgr.h"
#include "host/sys_log.h"
#include "host/term_event.h"

// The question asked before quitting: it warns, when the POS prints through
// the host, that the POS's printer (and a serial scanner's) settings may need
// changing.
QString quit_question(bool pos_input_enabled, bool serial_scanner);

class Tmain : public QMainWindow, public slave_owner {
 public:
  static constexpr quint32 kShowTextResult = 2006;
  static constexpr quint32 kOpenWindowResult = 1;
  static constexpr int32_t kPumpBatchBytes = 1400;  // fed to the engine at once from here
  static constexpr int kCheckMs = 30;               // else after this pause
  static constexpr int kRetryMs = 50;               // a refused byte is offered again after this
  static constexpr quint32 kInputSwitchMs = 50;     // a silent input source gives way after this
  static constexpr int kPrnTimerMs = 30;
  static constexpr int kIOCheckMs = 30;
  static constexpr quint32 kSerialRetryMs = 10000;
  static constexpr qint64 kSerialBufferBytes = 16384;
  static constexpr qint64 kSerialReserveBytes = 17;
  static constexpr int kInputActivityBytes = 30;  // input is logged in lines of this many bytes
  static constexpr int kAuxActivityBytes = 20;
  static constexpr qint64 kInputCopyLimit = 67108864;
  static constexpr char kSerialScanner[] = "Serial";  // the scanner type with ports of its own
  // The raw print queue: bytes gathered for one write, the waits of its
  // machine, and the size at which an open document is ended early (it is
  // kept until the queue has taken it whole).
  static constexpr qsizetype kWinPrnBufBytes = 10000;
  static constexpr int kWinPrnWriteWaitMs = 200;
  static constexpr int kWinPrnRetryTimerMs = 1000;
  static constexpr quint32 kWinPrnRetryMs = 5000;
  static constexpr qsizetype kWinPrnMaxDocBytes = 1 << 20;
  enum win_prn_states { winIdle, winOpen, winWrite, winWaitWrite, winRetry, winRetryWait };

  explicit Tmain(settings_paths paths = settings_paths::defaults(),
                 std::string library_path = slave_library_path());
  ~Tmain() override;

  // The system log the host logs into; set before initialise().
  void set_sys_log(sys_log *log) { log_.set_sys_log(log); }
  // The print log window; without one the window keeps its own.
  void set_print_log(TPrintLog *log) { printlog_ = log; }

  // Start-up, once all windows exist. Throws settings_error when a stored
  // setting has the wrong type, slave_error when the engine lacks an export.
  void initialise();

  void load_settings();
  void save_settings();
  void save_state();
  void Saveformposition(qint32 top, qint32 left, const QString &token);
  void Getformposition(qint32 &top, qint32 &left, const QString &token);

  // Switches the system state; "force" applies it even when unchanged.
  void set_system_state(quint8 state, bool force = false);
  quint8 system_state() const { return settings_.sysstate; }

  // slave_owner
  host_settings &settings() override { return settings_; }
  int allow_new_config() override;
  bool queue_stream_byte(int stream, uint8_t c) override;

  host_log &log() { return log_; }
  void log_event(const QString &text, event_kind kind) { log_.log_event(text, kind); }
  // From any thread: the line is logged on the window's thread.
  void post_log(const QString &text, event_kind kind) { log_.post_log(text, kind); }
  void apply_pending_enable();
  void upgrade_downloaded();

  // The port objects' signals.
  void input_available(int id);
  void port_status(int id, bool opened);

  // (Re)opens every port from the settings.
  void setup_ports();
  // Writes the queued printer-side bytes to the selected output, and the
  // POS-side bytes to the POS port.
  void drain_printer_stream();
  void drain_pos_stream();
  void testprint();
  // One step of the raw print queue's machine, and its timer.
  void winprn_service();
  void WinPrnTimerTimer();
  win_prn_states winprn_state() const { return winPrn_state; }
  qsizetype winprn_buffered() const { return winPrn_buf.size() + winPrn_doc.size(); }
  void service_printer();
  // The engine cannot take the POS stream: POS and printer are joined directly.
  bool slave_unusable() const;
  void read_pos_input();
  void read_aux_input();
  void read_printer_input();
  file_stream &port(int id) { return *ports_.at(static_cast<std::size_t>(id)); }
  TPrintLog &print_log() { return *printlog_; }
  QSerialPort *serial_printer() { return Prn.get(); }
  QSerialPort &scanner_input() { return ComScanIn; }
  QSerialPort &scanner_output() { return ComScanOut; }
  QAction &print_log_item() { return printlog_item_; }

  // Quit after the operator confirms the question.
  void ShutDownClick();
  // Asks the operator; true for OK. A message box unless a test sets another.
  void set_confirm(std::function<bool(const QString &question)> confirm) { confirm_ = std::move(confirm); }

  // Runs a downloaded upgrade when its signature verifies; true when started.
  bool DoUpgrade();

  // The Windows session ends: the watchdog is told to stop, nothing more is handled.
  bool end_session();
  // A request from another program of this user.
  quint32 handle_request(quint8 code, const QByteArray &payload);

  bool session_ending() const { return SessionEnding; }
  TStatusManager *status() { return status_.get(); }
  slave_host *engine() { return slave_.get(); }
  QAction &standby_item() { return standby_; }
  QAction &disable_item() { return disable_; }
  QAction &enable_item() { return enable_; }
  QAction &quit_item() { return quit_; }

 private:
  void on_terminate_request();
  void MenuOpenClick();
  void open_output_copy();
  void open_input_copy();
  void create_file_streams();
  void stop_ports();
  void open_serial_printer();
  void setup_serial_printer();
  void setup_scanner();
  void setup_input(file_stream &stream, const QString &device, bool enabled, const char *disabled_text,
                   const char *error_text, bool &status_enabled, QString &status_device);
  bool next_input_byte(uint8_t &c);
  void handle_printer_bytes(const QByteArray &bytes);
  void apply_batching(int stream);
  void pump_stream(int stream);
  bool stream_byte_to_slave(int stream, uint8_t c);
  bool move_to_bypass(int stream);
  void IOCheckTimerTimer();
  void winprn_set_state(win_prn_states state);
  void winprn_failed();

  struct Stream_data_rec {
    bool sending = false;  // a refused byte is held
    uint8_t tx_byte = 0;
    QTimer retry_timer;
    QTimer check_timer;
    ring_buff rx_buff;  // from the engine, going out to this side
    ring_buff tx_buff;  // from this side, waiting for the engine
  };

  host_log log_;
  settings_paths paths_;
  std::string library_path_;
  host_settings settings_;
  bool SessionEnding = false;
  bool pending_enable_ = false;
  quint32 last_popup_request = 0;
  qint32 winPrn_Timeout = 0;
  bool reset_flag = false;
  std::unique_ptr<TStatusManager> status_;
  std::unique_ptr<slave_host> slave_;
  QAction standby_{"Standby"};
  QAction disable_{"Disable"};
  QAction enable_{"Enable"};
  QAction quit_{"Quit"};
  std::function<bool(const QString &)> confirm_;
  bool savingoutput = false;
  QFile output_copy_;
  bool savinginput = false;
  QFile input_copy_;
  std::array<Stream_data_rec, 2> streams;
  ring_buff aux_buff;
  bool input_aux = false;
  quint32 input_time = 0;
  std::array<std::unique_ptr<file_stream>, 3> ports_;  // by id
  std::unique_ptr<QSerialPort> Prn;
  quint32 serialprnretrytime = 0;
  QSerialPort ComScanIn;   // a serial scanner's own port
  QSerialPort ComScanOut;  // the port on which the POS reads scans
  QTimer PrnTimer;
  QTimer IOCheckTimer;
  platform::raw_printer winPrn_printer;
  bool winPrn_active = false;
  QByteArray winPrn_buf;  // waiting for the next write
  QByteArray winPrn_doc;  // written into the open document, kept until it ends
  win_prn_states winPrn_state = winIdle;
  quint32 winPrn_Time = 0;
  QTimer WinPrnTimer;
  QString log_line_;  // the print log's line in progress
  TPrintLog *printlog_ = nullptr;
  std::unique_ptr<TPrintLog> own_printlog_;
  QAction printlog_item_{"Print Log"};
  term_event terminator;
  request_server requests_;
  platform::stop_signal stop_signal_;  // last: it goes first
};
