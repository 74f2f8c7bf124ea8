// Loads libslave.so by path, fills every host callback, drives a fake
// millisecond clock and records everything the engine hands out. One host at
// a time per process: the engine's callbacks carry no context.
//
//   EngineHost host;
//   host.start();
//   host.feed(0, "\x1b@Hello\n");
//   host.run_for(2000);
//   EXPECT_EQ(host.output(1), "\x1b@Hello\n");
//
// attach_printer() puts a PrinterModel (printer_model.h) on stream 1.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bsp/slave_if.h"

namespace enginehost {

class PrinterModel;

// The sixteen exports, bound by name.
struct Exports {
#define ENGINEHOST_EXPORT_SLOT(name, result, params) name##_f name = nullptr;
  SLAVE_EXPORTS(ENGINEHOST_EXPORT_SLOT)
#undef ENGINEHOST_EXPORT_SLOT
};

struct PosMessage {
  uint16_t kind;
  std::string bytes;
};

struct Datagram {
  uint16_t toport;
  uint16_t fromport;
  uint32_t addr;
  std::string bytes;
};

struct MemtrackCall {
  std::string action;
  const void *p1;
  const void *p2;
  std::string tag;
  int size;
};

struct AlertImage {
  std::string guid;
  std::string token;
};

struct AlertDisplay {
  int index_start, index_end, cycle_time;
  std::string token;
  uint8_t cancel_btn;
};

struct Options {
  std::string library;   // empty: the libslave.so of this build
  std::string data_dir;  // empty: a fresh temporary directory, removed afterwards
  uint32_t pos_id = 1;
  uint32_t version = 0x00010000;
  uint32_t start_ticks = 0;
  uint8_t upgrade_policy = 0;
  int allow_new_config = 1;
  uint32_t step_ms = 25;       // the host's service timer
  uint32_t ms_per_byte = 0;    // input pace; 0: as fast as the engine takes it
  bool echo_debug = false;     // copy debug lines to stderr as they end
  bool record_track = true;    // keep every track marker (long replays turn it off)
  bool record_memtrack = true; // keep every memtrack call
  bool track_live_blocks = true;  // keep each live block with its tag; else only their count
  // A loopback address ("127.0.0.1"): netopen binds real UDP sockets there,
  // netsend sends through them, and datagrams that arrive are passed in with
  // slave_net_rx on every step. Empty: datagrams are only recorded.
  std::string net_bind;
  bool real_clock = false;     // getticks from the monotonic clock; steps sleep
};

// A dotted loopback address as a number, first part in the most significant
// byte (the form the engine hands back in netsend); 0 when the text is not a
// 127.x.x.x address.
uint32_t loopback_address(const std::string &dotted);
std::string dotted_address(uint32_t addr);

std::string default_library_path();

class EngineHost {
 public:
  explicit EngineHost(Options options = {});
  ~EngineHost();
  EngineHost(const EngineHost &) = delete;
  EngineHost &operator=(const EngineHost &) = delete;

  const Exports &slave() const { return exports_; }
  // Drive an engine linked into this program instead of the loaded library.
  void use_exports(const Exports &exports) { exports_ = exports; }
  const std::string &data_dir() const { return data_dir_; }

  // The record start() hands to slaveinit; a test may empty slots first.
  ifparams_t callbacks() const;
  void start(const slaveparam_t &params = {});
  void start(const ifparams_t &record, const slaveparam_t &params);
  void stop();  // slaveterminate; the destructor does it when a test did not

  // Fake clock (or the monotonic clock with Options::real_clock).
  uint32_t now() const;
  void advance(uint32_t ms) { ticks_ += ms; }
  void set_ticks(uint32_t ticks) { ticks_ = ticks; }
  // After the track marker `marker`, the clock jumps `ms` right after the
  // next getticks read, as if the step that follows had taken that long.
  void stall_step(std::string marker, uint32_t ms);

  // Input, queued and offered to the engine while running; a refused byte
  // is offered again on the next step.
  void feed(int stream, std::string_view bytes);
  size_t pending(int stream) const { return pending_[stream].size() - pending_pos_[stream]; }

  // A printer on stream 1: it sees every byte the engine sends there and its
  // replies are fed back on stream 1 as they fall due. It must outlive its
  // attachment.
  void attach_printer(PrinterModel &printer) { printer_ = &printer; }
  void detach_printer() { printer_ = nullptr; }

  // Running.
  void service();                 // one slaveservice call
  // Passes every datagram waiting on the opened sockets in, each followed by
  // a slaveservice call, as the host program does; returns how many.
  int receive_datagrams();
  // Datagrams passed in so far.
  int datagrams_received() const { return datagrams_received_; }
  // Waits, at most `timeout_ms` of real time, until a datagram waits on an
  // opened socket; false when none came.
  bool datagram_waiting(int timeout_ms);
  void step();                    // offer input, service, advance one step
  void run_for(uint32_t ms);
  // Steps until all input is taken and nothing came out for `quiet_ms`;
  // false when `limit_ms` passes first. The default outlasts every pause
  // after which the engine releases what it holds (at most 1500 ms).
  bool run_until_idle(uint32_t quiet_ms = 2000, uint32_t limit_ms = 10 * 60 * 1000);
  int passes_in_last_service() const { return passes_in_last_service_; }

  // What the engine handed out.
  std::string &output(int stream) { return output_[stream]; }
  void refuse_stream(int stream, bool refuse) { refuse_[stream] = refuse; }
  const std::vector<std::string> &debug_lines() const { return debug_lines_; }
  bool has_debug_line(std::string_view line) const;
  const std::vector<PosMessage> &posmsgs() const { return posmsgs_; }
  const std::vector<Datagram> &datagrams() const { return datagrams_; }
  const std::vector<uint16_t> &opened_ports() const { return opened_ports_; }
  const std::vector<uint8_t> &events() const { return events_; }
  const std::vector<std::string> &track_markers() const { return track_markers_; }
  const std::vector<MemtrackCall> &memtrack_calls() const { return memtrack_calls_; }
  // Whether memtrack calls are kept from now on (Options::record_memtrack):
  // a long run of scripts makes millions.
  void set_record_memtrack(bool on) { options_.record_memtrack = on; }
  const std::map<const void *, std::string> &live_blocks() const { return live_blocks_; }
  size_t live_block_count() const { return options_.track_live_blocks ? live_blocks_.size() : live_count_; }
  const std::vector<std::u16string> &rendered_texts() const { return rendered_texts_; }
  const std::vector<std::string> &rendered_images() const { return rendered_images_; }
  const std::vector<AlertImage> &alert_images() const { return alert_images_; }
  const std::vector<AlertDisplay> &alert_displays() const { return alert_displays_; }
  // Persistent values live as files under "var/" in the data directory.
  std::string persistent(const std::string &name) const;
  void set_persistent(const std::string &name, const std::string &value);

  // Called with every track marker, before it is recorded.
  std::function<void(std::string_view)> on_track;
  // Called with every message the engine hands the host, once recorded.
  std::function<void(const PosMessage &)> on_posmsg;
  // Called with the name of every persistent value the engine sets, before
  // it is written (a test may make the write slow).
  std::function<void(std::string_view)> on_set_persistent;

 private:
  friend struct Callbacks;
  size_t activity() const;
  void offer_input();
  void open_socket(uint16_t port);
  void close_sockets();
  void wait_for_step();
  int poll_sockets(int timeout_ms);

  Options options_;
  void *library_ = nullptr;
  Exports exports_;
  std::string data_dir_;
  bool own_data_dir_ = false;
  bool started_ = false;
  bool stopped_ = false;

  uint32_t ticks_;
  std::string stall_marker_;
  uint32_t stall_ms_ = 0;
  bool stall_armed_ = false;

  std::string pending_[2];
  size_t pending_pos_[2] = {0, 0};
  uint32_t next_byte_due_[2] = {0, 0};

  std::string output_[2];
  PrinterModel *printer_ = nullptr;
  bool refuse_[2] = {false, false};
  std::string debug_partial_;
  std::vector<std::string> debug_lines_;
  std::vector<PosMessage> posmsgs_;
  std::vector<Datagram> datagrams_;
  std::vector<uint16_t> opened_ports_;
  std::map<uint16_t, int> sockets_;  // local port -> UDP socket
  uint32_t bind_addr_ = 0;
  uint64_t clock_origin_ms_ = 0;
  std::vector<uint8_t> events_;
  std::vector<std::string> track_markers_;
  std::vector<MemtrackCall> memtrack_calls_;
  std::map<const void *, std::string> live_blocks_;
  size_t live_count_ = 0;
  std::vector<std::u16string> rendered_texts_;
  std::vector<std::string> rendered_images_;
  std::vector<AlertImage> alert_images_;
  std::vector<AlertDisplay> alert_displays_;
  int passes_in_last_service_ = 0;
  int datagrams_received_ = 0;
};

}  // namespace enginehost
