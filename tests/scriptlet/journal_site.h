// The loaded engine with a script on every item line that sends a journal
// record, journ.send({rec = n}, 7, 'JOURNAL') with n counting from 1 in each
// run of the engine, and a site controller on real loopback UDP that takes
// the records. While it answers, it accepts every SEND it can read and keeps
// the records in the order it took them; while it is silent, the link still
// acknowledges its packets but no SEND is answered.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "enginehost/engine_host.h"
#include "net/linked_engine.h"

namespace journal_site {

constexpr const char *METHOD = "JOURNAL";

// A receipt of `lines` item lines, each sending a record, and a total, cut.
std::string receipt(int lines);

// The record number a journal SEND carries; 0 for another payload.
int record_of(const std::string &payload);

class Site {
 public:
  // The engine started on `options` (its data directory is made and given
  // the configuration) and run until its scripts are ready. Without
  // `send_records` the script counts its lines but sends nothing.
  explicit Site(enginehost::Options options, bool send_records = true);

  // Runs the engine for `ms` of its clock in its service timer's steps,
  // answering; `step_done` is told the real time of each step.
  void serve(uint32_t ms, const std::function<void(double step_ms)> &step_done = nullptr);
  // Runs until `done` holds; false when `limit_ms` of the engine's clock
  // pass first.
  bool serve_until(const std::function<bool()> &done, uint32_t limit_ms,
                   const std::function<void(double step_ms)> &step_done = nullptr);
  // Feeds the receipt to the engine.
  void feed(const std::string &job) { e.host().feed(0, job); }
  bool printed(const std::string &job) { return e.host().output(1).size() >= job.size(); }

  LinkedEngine e;
  bool answering = true;
  std::vector<int> taken;  // record numbers, in the order the controller took them

 private:
  void answer_new();
  size_t answered_ = 0;
  uint16_t next_id_ = 1;
};

}  // namespace journal_site
