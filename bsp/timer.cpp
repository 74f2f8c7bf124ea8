#include "bsp/timer.h"

#include <chrono>

#include "bsp/slavemain.h"

namespace {
struct timeval start_time;
bool held;
timer_val_t held_at;
}  // namespace

void timer_init() { linux_gettimeofday(&start_time, nullptr); }

timer_val_t timer_ticks() { return held ? held_at : slave_getticks(); }

timer_val_t timer_hold() {
  held_at = slave_getticks();
  held = true;
  return held_at;
}

void timer_release() { held = false; }

timer_val_t timer_elapsed(timer_val_t start) { return timer_ticks() - start; }

void timer_us_spin(uint16_t) {}

int linux_gettimeofday(struct timeval *p, void *) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  p->tv_sec = static_cast<time_t>(since_epoch / 1000000);
  p->tv_usec = static_cast<suseconds_t>(since_epoch % 1000000);
  return 0;
}
