#include "slow_sync.h"

#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <thread>

namespace {

std::mutex lock;
std::condition_variable released;
std::chrono::microseconds delay{0};
bool held = false;
int begun = 0;

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  std::chrono::microseconds wait{0};
  {
    std::unique_lock<std::mutex> guard(lock);
    if (delay.count() > 0 || held) ++begun;
    released.wait(guard, [] { return !held; });
    wait = delay;
  }
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  return real(fd);
}

namespace hosttest {

slow_sync::slow_sync(std::chrono::microseconds each) {
  const std::lock_guard<std::mutex> guard(lock);
  delay = each;
  begun = 0;
}

slow_sync::~slow_sync() {
  const std::lock_guard<std::mutex> guard(lock);
  delay = std::chrono::microseconds{0};
  held = false;
  released.notify_all();
}

void slow_sync::hold() {
  const std::lock_guard<std::mutex> guard(lock);
  held = true;
}

void slow_sync::release() {
  const std::lock_guard<std::mutex> guard(lock);
  held = false;
  released.notify_all();
}

int slow_sync::syncs() const {
  const std::lock_guard<std::mutex> guard(lock);
  return begun;
}

}  // namespace hosttest
