// For a test of a stop while a paused print server holds the renderer:
// should the stop wait for the server after all, the server answers again
// after a minute, so that the test ends either way. The stop is over once
// the object goes; the server is let go on then in any case.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cups_server.h"

namespace hosttest {

class print_server_rescue {
 public:
  explicit print_server_rescue(cups_server &cups)
      : cups_(cups), rescue_([this] {
          std::unique_lock<std::mutex> hold(lock_);
          if (!ended_.wait_for(hold, std::chrono::seconds(60), [this] { return stopped_; })) cups_.resume();
        }) {}
  ~print_server_rescue() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopped_ = true;
    }
    ended_.notify_one();
    rescue_.join();
    cups_.resume();
  }
  print_server_rescue(const print_server_rescue &) = delete;
  print_server_rescue &operator=(const print_server_rescue &) = delete;

 private:
  cups_server &cups_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool stopped_ = false;
  std::thread rescue_;
};

}  // namespace hosttest
