// A port object: one device or file given by path (a POS serial port or pty,
// an LPT device, a printer output file), served by a worker thread that opens
// the first path of its list that opens, reads and writes through two byte
// rings, and opens the device again after errors. The worker never waits for
// the owner's thread: it queues its notices and log lines to the port object,
// which emits them as signals on the thread it lives on.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "host/ports/ring_buff.h"
#include "host/core/sys_log.h"

// How a port object opens "path": a plain file to append output to, any
// other file (a device, a pty, a FIFO) for reading and writing. Nothing,
// and why in "why", for a path it cannot open so: none given, a Windows
// device name, a path that is not there, a folder, or one this account may
// not use so. The settings dialog asks the same before it takes a path.
std::optional<int> port_open_mode(const QString &path, QString &why);

class file_stream : public QObject {
  Q_OBJECT

 public:
  enum port_id : int { kPosInput = 0, kPrinterOutput = 1, kAuxInput = 2 };

  static constexpr int kReopenSteps = 4;          // 4 x 500 ms between attempts
  static constexpr int kReopenStepMs = 500;
  static constexpr int kWaitMs = 20;              // a full input ring is looked at again after this
  static constexpr int kIdleCloseMs = 100;        // output-only devices are let go after this
  static constexpr int kReadErrorPauseMs = 10001;
  static constexpr int32_t kFlowStopBytes = 7681; // serial input is held from this fill on
  // What a stop reads from the device at most: far more than a device
  // holds (a pty or serial driver keeps a few KiB), a bound only for one
  // that never runs dry.
  static constexpr qsizetype kLastInputBytes = 1 << 20;

  explicit file_stream(int id) : id_(id) {}
  ~file_stream() override { file_terminate(); }
  file_stream(const file_stream &) = delete;
  file_stream &operator=(const file_stream &) = delete;

  void file_add_name(const QString &path) { file_names.append(path); }
  void file_clear_names() { file_names.clear(); }
  const QStringList &names() const { return file_names; }

  // Starts a new worker on the path list (stopping a running one); false
  // for an empty list, which leaves a running worker alone.
  bool file_start();
  // Stops the worker and waits for it; the worker's waits are short, so
  // this returns at once. Status notices of the stopped worker that are
  // still queued are dropped.
  void file_terminate();
  // Stops the worker once it has read what the device holds now: those
  // bytes wait behind the input ring's, for file_read. The program's stop
  // takes the POS's last bytes so.
  void file_terminate_taking_input();

  bool file_full() const { return ring_buff_free(file_buf) == 0; }
  // Queues one output byte; test file_full() first.
  bool file_write(uint8_t c);
  // Takes one input byte; false when none waits.
  bool file_read(uint8_t &c);
  int32_t input_count() const {
    return ring_buff_count(inpt_buf) + static_cast<int32_t>(last_input_.size() - last_input_read_);
  }
  int32_t output_count() const { return ring_buff_count(file_buf); }
  // The output bytes the device has not taken, removed from the ring; only
  // while no worker runs.
  QByteArray take_output();

  bool started() const { return file_started.load(); }
  int id() const { return id_; }
  // Output only: nothing is read and the device is let go when idle.
  bool unidirectional = false;
  // The owner sums up the device's failures itself, from failed() and
  // working_again(); without it each is logged here.
  bool owner_reports_failures = false;

  // The line of a serial device: parity 0 none, 1 odd, 2 even. Taken when
  // the worker starts.
  struct serial_line {
    qint32 baud = 19200;
    qint32 data_bits = 8;
    qint32 parity = 0;
    qint32 stop_bits = 1;
    bool operator==(const serial_line &) const = default;
  };
  void set_line(const serial_line &line) { line_ = line; }

 signals:
  // Input waits in the ring. At most one is queued at a time; bytes stored
  // after one is emitted bring another.
  void input_available(int id);
  void port_status(int id, bool opened);
  void log(const QString &text, event_kind kind);
  // While the owner reports failures: the device failed at one attempt
  // ("why": what was tried and what the system said), at every attempt.
  void failed(const QString &why);
  // After failures, everything the output ring held has gone to the
  // device: "sent" bytes since the first failure.
  void working_again(qint64 sent);

 private:
  void run();
  int open_path(const QString &path, QString &error);
  // "shown_path": the path as log lines show it.
  bool serve(int fd, const QString &shown_path, bool serial);
  // Reads what the device holds now, as the ring has room; never waits.
  void take_waiting_input(int fd);
  // At a stop that takes the input: what the ring had no room for, into last_input_.
  void read_last_input(int fd);
  void wake();
  // Waits "ms", or with kUntilOutput until output is queued; true on a stop request.
  static constexpr int kUntilOutput = -1;
  bool wait_stop(int ms);
  void apply_flow(int fd, bool &lowered);
  // Runs "call" on this object's thread, after everything queued before it.
  void post(std::function<void()> call);
  void post_log(const QString &text, event_kind kind);
  void notify_input();
  void notify_status(bool opened);
  // A failure of the device: "line" for the log, "why" for an owner that
  // reports failures; "news" when the log is to have it.
  void device_failed(const QString &line, const QString &why, bool news);
  // After a write pass: the end of a fault, once nothing waits.
  void check_working_again();

  serial_line line_;
  serial_line active_line_;  // the worker's copy
  const int id_;
  QStringList file_names;
  QStringList active_names_;  // the worker's copy
  std::thread inpt_thr;
  ring_buff file_buf;  // output: GUI thread moves the head, the worker the tail
  ring_buff inpt_buf;  // input: the worker moves the head, the GUI thread the tail
  std::atomic<int> file_index{-1};
  std::atomic<bool> file_started{false};
  std::atomic<bool> stop_request{false};
  std::atomic<bool> input_notice_queued_{false};
  std::atomic<bool> take_last_input_{false};
  // Read by the worker at such a stop; the owner takes it once the worker
  // has ended.
  QByteArray last_input_;
  qsizetype last_input_read_ = 0;
  // Counts the workers stopped; changed on the owner's thread only while no
  // worker runs, so a worker reads it freely.
  int generation_ = 0;
  int wake_fd_ = -1;  // an eventfd: stop requests and new output
  // The workers' own, one worker after another: a fault outlives a new
  // start on the same device, so that its end is told.
  bool failing_ = false;
  bool open_failed_ = false;  // the last failure was of the open
  qint64 sent_since_failure_ = 0;
};
