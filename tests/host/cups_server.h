// A private print server for one test: cupsd with its own folders, a local
// socket and one raw queue whose device writes each job to a file of its
// own. The test process is pointed at it; nothing else is touched.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "sandbox.h"

namespace hosttest {

class cups_server {
 public:
  struct other_queue {
    std::string name;
    std::string device;  // never printed to
  };

  // "others": further queues the server lists beside the raw one.
  cups_server(sandbox &box, std::string queue, std::vector<other_queue> others = {});
  ~cups_server();
  cups_server(const cups_server &) = delete;
  cups_server &operator=(const cups_server &) = delete;

  // Starts (or starts again) the server; true once it answers for the queue.
  bool start();
  // Ends the server, paused or not.
  void stop();
  // Stops the server answering, its socket still open and taking
  // connections, as a print server that hangs; resume() lets it go on.
  void pause();
  void resume();

  const std::string &queue() const { return queue_; }
  // The device of the queue, as the print system names it.
  std::string device() const { return "tavolyfile:" + out_.string(); }
  // The bytes of every job the queue has printed, oldest first.
  std::vector<std::string> printed() const;
  // Whether the queue takes new jobs.
  bool set_accepting(bool accepting) const;

 private:
  sandbox &box_;
  std::string queue_;
  std::filesystem::path root_, out_;
  pid_t pid_ = -1;
};

}  // namespace hosttest
