// What the port tests run on: socat pty pairs standing for the POS and
// printer cables, and an event loop run until a condition holds.
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "event_loop.h"
#include "host/settings.h"
#include "sandbox.h"

namespace hosttest {

// A socat pty pair: "near" for the port object, "far" for the test's side,
// opened raw and non-blocking.
class pty_pair {
 public:
  pty_pair(sandbox &box, const std::string &name)
      : near_(box.root() / (name + "-near")), far_(box.root() / (name + "-far")) {
    // socat goes with the test even when the test dies, so that nothing is
    // left holding the test's output open.
    socat_ = box.start("/usr/bin/setpriv", {"--pdeathsig", "KILL", "/usr/bin/socat",
                                            "pty,raw,echo=0,link=" + near_.string(),
                                            "pty,raw,echo=0,link=" + far_.string()});
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(near_) && std::filesystem::exists(far_); }))
        << "socat pair " << name;
    fd_ = ::open(far_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  ~pty_pair() {
    ::close(fd_);
    stop_child(socat_);
  }
  pty_pair(const pty_pair &) = delete;
  pty_pair &operator=(const pty_pair &) = delete;

  std::string near() const { return near_.string(); }
  void write(const std::string &bytes) const {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
      if (n > 0) at += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // As many of the bytes as the pair takes now.
  std::size_t write_some(const std::string &bytes) const {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // What has arrived on the far side so far, appended to "got".
  void read_into(std::string &got) const {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }

 private:
  std::filesystem::path near_, far_;
  pid_t socat_ = -1;
  int fd_ = -1;
};

// The terminal takes the POS's bytes from "pos" and prints to a file,
// which it only writes.
inline void print_pos_to_file(host_settings &s, const pty_pair &pos, const std::filesystem::path &printer_file) {
  s.InputDevice = QString::fromStdString(pos.near());
  s.InputEnabled = true;
  s.outputprn = "FILE";
  s.FilePrn = QString::fromStdString(printer_file.string());
  s.outputuni = true;
}

}  // namespace hosttest
