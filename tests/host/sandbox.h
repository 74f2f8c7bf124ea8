// A private set of folders for one test: data directory, settings key, INI
// folders and named objects all point into a fresh temporary folder through
// the environment, which started programs inherit. Programs started from here
// are ended, and the folder removed, when the sandbox goes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "event_timeout.h"

namespace hosttest {

using namespace std::chrono_literals;

class sandbox {
 public:
  sandbox();
  ~sandbox();
  sandbox(const sandbox &) = delete;
  sandbox &operator=(const sandbox &) = delete;

  const std::filesystem::path &root() const { return root_; }
  std::filesystem::path registry() const { return root_ / "registry"; }
  std::filesystem::path ini_dir() const { return root_ / "ini"; }
  std::filesystem::path forms_dir() const { return root_ / "forms"; }
  // The serial device map: none until a test writes it.
  std::filesystem::path serial_map() const { return root_ / "serialcomm"; }
  std::filesystem::path data_dir() const { return root_ / "data"; }

  // Starts a program with arguments; its standard error goes to a file of
  // the sandbox. "extra_env" holds NAME=value entries added for it alone.
  pid_t start(const std::string &program, const std::vector<std::string> &arguments = {},
              const std::vector<std::string> &extra_env = {});
  std::string error_output(pid_t pid) const;

  // Processes of this executable name started within this sandbox (by the
  // test or by a program of it).
  std::vector<pid_t> processes(const std::string &name) const;

 private:
  std::filesystem::path root_;
  std::string marker_;
};

// The exit status of a child of the test, or nothing when it has not ended
// within the timeout (-1 when it did not exit normally).
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout = kEventTimeout);

// Ends a child of the test: SIGTERM, and SIGKILL when it has not ended
// within the grace time (socat can miss a SIGTERM that comes while it
// starts up and then runs on for good).
void stop_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Whether a process (not necessarily a child) is gone within the timeout.
bool wait_gone(pid_t pid, std::chrono::milliseconds timeout = kEventTimeout);

// Polls a condition every 10 ms until it holds or the timeout passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = kEventTimeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec pause {0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path &path);

// The built programs.
std::string host_program();
std::string watchdog_program();

}  // namespace hosttest
