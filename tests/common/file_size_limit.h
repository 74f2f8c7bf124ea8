// A disk that takes no more, as a test of this process sees it: files may
// not grow past a few bytes (RLIMIT_FSIZE), so a write past them fails as
// on a full disk, and the signal such a write raises is ignored meanwhile.
// The limit holds for the whole process until the object goes.
#pragma once

#include <csignal>
#include <sys/resource.h>

class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~file_size_limit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, old_handler_);
  }
  file_size_limit(const file_size_limit &) = delete;
  file_size_limit &operator=(const file_size_limit &) = delete;

 private:
  rlimit before_{};
  void (*old_handler_)(int) = nullptr;
};
