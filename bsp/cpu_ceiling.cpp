#include "bsp/cpu_ceiling.h"

#include <chrono>
#include <ctime>

namespace {

// The thread's CPU clock is a system call (microseconds on a virtual
// machine); the steady clock is read in user space. How much time may pass
// between two looks at the CPU clock bounds how far a run may go past its
// ceiling.
constexpr uint64_t LOOK_INTERVAL_NS = 2'000'000;

bool armed = false;
bool passed = false;
uint64_t limit_ns = 0;
uint64_t armed_wall = 0;
uint64_t last_look_wall = 0;
// The CPU clock's reading when the ceiling was armed, reckoned at the first
// look: no more CPU than wall time can have gone by since then.
uint64_t cpu_at_arming = 0;
bool cpu_known = false;

uint64_t wall_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

// CPU time since arming, from a reading of the CPU clock taken `wall` ns
// after arming.
uint64_t spent_ns(uint64_t cpu_now, uint64_t wall) {
  if (!cpu_known) {
    const uint64_t since = wall - armed_wall;
    cpu_at_arming = cpu_now > since ? cpu_now - since : 0;
    cpu_known = true;
  }
  return cpu_now - cpu_at_arming;
}

}  // namespace

void cpu_ceiling_arm(uint32_t limit_ms) {
  armed = true;
  passed = false;
  limit_ns = uint64_t{limit_ms} * 1'000'000u;
  armed_wall = last_look_wall = wall_ns();
  cpu_known = false;
}

void cpu_ceiling_disarm() {
  armed = false;
  passed = false;
}

bool cpu_ceiling_look() {
  if (!armed || passed) return passed;
  const uint64_t wall = wall_ns();
  if (wall - last_look_wall < LOOK_INTERVAL_NS) return false;
  last_look_wall = wall;
  passed = spent_ns(thread_cpu_ns(), wall) > limit_ns;
  return passed;
}

bool cpu_ceiling_passed() { return passed; }

uint64_t cpu_ceiling_spent_us() {
  const uint64_t wall = wall_ns();
  if (!cpu_known && wall - armed_wall < LOOK_INTERVAL_NS) return (wall - armed_wall) / 1000u;
  return spent_ns(thread_cpu_ns(), wall) / 1000u;
}
