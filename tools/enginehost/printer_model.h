// An 80 mm thermal receipt printer as the engine meets it on stream 1: it
// reads what the engine sends, steps over command data, and answers the
// real-time status polls (DLE EOT n), GS r n and, once GS a enables it,
// sends automatic status back (ASB) whenever its state changes.
//
//   PrinterModel printer;
//   printer.set_state({.paper_near_end = true});
//   host.attach_printer(printer);
//   host.feed(0, "\x10\x04\x04");
//   host.run_until_idle();
//   EXPECT_EQ(host.output(0), "\x1e");
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace enginehost {

struct PrinterState {
  bool paper_near_end = false;
  bool paper_out = false;
  bool cover_open = false;
  bool drawer_open = false;   // reported as drawer connector pin 3 high; a drawer kick opens it
  bool cutter_error = false;  // a jammed autocutter: the printer goes offline until cleared
};

struct PrinterSettings {
  uint32_t reply_delay_ms = 0;  // from the poll's last byte to the reply on stream 1
  bool never_answer = false;    // a printer that is off: polls are seen, nothing comes back
};

// A poll the printer took, or bytes it sent back, with the fake clock then.
struct PrinterExchange {
  uint32_t at;
  std::string bytes;
};

class PrinterModel {
 public:
  explicit PrinterModel(PrinterSettings settings = {}) : settings_(settings) {}

  PrinterSettings &settings() { return settings_; }
  const PrinterState &state() const { return state_; }
  // A change the enabled ASB categories cover sends an ASB block.
  void set_state(const PrinterState &state);
  uint8_t asb_enabled() const { return asb_mask_; }

  const std::vector<PrinterExchange> &polls() const { return polls_; }
  const std::vector<PrinterExchange> &replies() const { return replies_; }

  // The host's side: every byte the engine hands to the printer, and the
  // replies whose time has come, to feed on stream 1.
  void take(uint8_t byte, uint32_t now);
  std::string replies_due(uint32_t now);
  bool replies_waiting() const { return !queued_.empty(); }

  // Status bytes as this printer reports them.
  uint8_t dle_eot_status(int n) const;
  uint8_t gs_r_status(int n) const;
  std::string asb_block() const;

 private:
  struct Queued {
    uint32_t due;
    std::string bytes;
  };
  void act(std::string_view command);
  void answer(std::string bytes);
  bool offline() const { return state_.cover_open || state_.paper_out || state_.cutter_error; }

  PrinterSettings settings_;
  PrinterState state_;
  uint8_t asb_mask_ = 0;
  uint32_t now_ = 0;
  std::string command_;    // the command being read, up to where its data starts
  size_t data_left_ = 0;   // data bytes of the last command still to step over
  std::deque<Queued> queued_;
  std::vector<PrinterExchange> polls_;
  std::vector<PrinterExchange> replies_;
};

}  // namespace enginehost
