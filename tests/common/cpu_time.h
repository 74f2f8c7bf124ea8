// The CPU time this thread has spent, to tell a run that ends within its
// bound from one that holds the engine for seconds. The bound is generous:
// it tells a fault (tens of seconds, or no end) from a busy machine, and
// the sanitizer tree runs the same work several times slower.
#pragma once

#include <ctime>

inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr double CPU_SLOWDOWN = 8;
#else
constexpr double CPU_SLOWDOWN = 1;
#endif

// What a run that the engine bounds at about a second may take here.
constexpr double RUN_CPU_BOUND_SECONDS = 3 * CPU_SLOWDOWN;
