// A port object: one device or file given by path (a POS serial port or pty,
// an LPT device, a printer output file), served by a worker thread that opens
// the first path of its list that opens, reads and writes through two byte
// rings, and opens the device again after errors. The worker tells its owner
// about input and about the port opening or failing through calls run on the
// owner's thread, and waits until they have been handled.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <thread>

#include "host/ring_buff.h"
#include "host/sys_log.h"

// What a port object reports to; every call but post_log runs on the thread
// of message_target().
class port_events {
 public:
  virtual ~port_events() = default;
  virtual QObject *message_target() = 0;
  virtual void input_available(int id) = 0;
  virtual void port_status(int id, bool opened) = 0;
  virtual void post_log(const QString &text, event_kind kind) = 0;  // any thread
};

class file_stream {
 public:
  enum port_id : int { kPosInput = 0, kPrinterOutput = 1, kAuxInput = 2 };

  static constexpr int kReopenSteps = 4;          // 4 x 500 ms between attempts
  static constexpr int kReopenStepMs = 500;
  static constexpr int kWaitMs = 20;              // longest wait of the worker loop
  static constexpr int kIdleCloseMs = 100;        // output-only devices are let go after this
  static constexpr int kIdleStepMs = 50;
  static constexpr int kReadErrorPauseMs = 10001;
  static constexpr int32_t kFlowStopBytes = 7681; // serial input is held from this fill on
  static constexpr int kTerminateStepMs = 100;

  explicit file_stream(int id) : id_(id) {}
  ~file_stream() { file_terminate(); }
  file_stream(const file_stream &) = delete;
  file_stream &operator=(const file_stream &) = delete;

  void file_add_name(const QString &path) { file_names.append(path); }
  void file_clear_names() { file_names.clear(); }
  const QStringList &names() const { return file_names; }

  // Starts a new worker on the path list (stopping a running one); false
  // for an empty list, which leaves a running worker alone.
  bool file_start(port_events &owner);
  // Stops the worker, handling the owner's messages while waiting for it.
  void file_terminate();

  bool file_full() const { return ring_buff_free(file_buf) == 0; }
  // Queues one output byte; test file_full() first.
  bool file_write(uint8_t c);
  // Takes one input byte; false when none waits.
  bool file_read(uint8_t &c) { return ring_buff_get(inpt_buf, c); }
  int32_t input_count() const { return ring_buff_count(inpt_buf); }
  int32_t output_count() const { return ring_buff_count(file_buf); }

  bool started() const { return file_started.load(); }
  int id() const { return id_; }
  // Output only: nothing is read and the device is let go when idle.
  bool unidirectional = false;

 private:
  void run();
  int open_path(const QString &path, QString &error);
  bool serve(int fd, const QString &path, bool serial);
  void wake();
  bool wait_stop(int ms);
  void apply_flow(int fd, bool &lowered);
  void notify_input();
  void notify_status(bool opened);

  const int id_;
  port_events *owner_ = nullptr;
  QStringList file_names;
  QStringList active_names_;  // the worker's copy
  std::thread inpt_thr;
  ring_buff file_buf;  // output: GUI thread moves the head, the worker the tail
  ring_buff inpt_buf;  // input: the worker moves the head, the GUI thread the tail
  std::atomic<int> file_index{-1};
  std::atomic<bool> file_started{false};
  std::atomic<bool> stop_request{false};
  int wake_fd_ = -1;  // an eventfd: stop requests and new output
};
