// Named mutexes between processes: a lock file per name, locked with flock.
// The lock goes with the process, however it ends.
#pragma once

#include <string>

namespace platform {

enum class mutex_result { acquired, exists, failed };

class named_mutex {
 public:
  named_mutex() = default;
  named_mutex(const named_mutex &) = delete;
  named_mutex &operator=(const named_mutex &) = delete;
  ~named_mutex() { release(); }

  // Takes the mutex "name" ("Global\" prefix allowed) for this object.
  // exists: another holder has it; failed: the lock file cannot be had.
  mutex_result create(const std::string &name);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Why create() fails for "name" with mutex_result::failed, and what the
// user can do about it; empty when nothing stands in the way.
std::string mutex_problem(const std::string &name);

// Whether some process holds the mutex "name" now. Makes no folder or file.
bool mutex_exists(const std::string &name);

}  // namespace platform
