// The standard error output of this process caught in a file while the
// object lives, for tests of what the host writes there (its journal).
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "sandbox.h"

namespace hosttest {

class stderr_capture {
 public:
  explicit stderr_capture(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~stderr_capture() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  stderr_capture(const stderr_capture &) = delete;
  stderr_capture &operator=(const stderr_capture &) = delete;

  // All written so far.
  std::string text() const {
    std::fflush(stderr);
    return read_file(file_);
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace hosttest
