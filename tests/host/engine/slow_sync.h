// A slow or stalled disk for a test, on real files: this program's fsync
// goes through here (its definition takes the C library's place for the
// host's code linked in), so that a sync takes longer, as on an SD card,
// or waits until the test lets it go, as on a disk that stalls.
#pragma once

#include <chrono>

namespace hosttest {

class slow_sync {
 public:
  // Every sync while this lives takes "each" longer.
  explicit slow_sync(std::chrono::microseconds each);
  // Lets held syncs go and syncs at full speed again.
  ~slow_sync();
  slow_sync(const slow_sync &) = delete;
  slow_sync &operator=(const slow_sync &) = delete;

  // Holds every sync from now on until release().
  void hold();
  void release();
  // Syncs begun while this lives.
  int syncs() const;
};

}  // namespace hosttest
