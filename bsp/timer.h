// Millisecond intervals from the host's tick counter. Every interval is an
// unsigned difference, so it stays right across the 2^32 wrap.
#pragma once

#include <cstdint>
#include <sys/time.h>

using timer_val_t = uint32_t;

void timer_init();
timer_val_t timer_ticks();
// One poll step sees one time throughout: the host is asked once, and what
// the step starts and checks agrees. Outside a step every read asks the host.
timer_val_t timer_hold();
void timer_release();
timer_val_t timer_elapsed(timer_val_t start);
void timer_us_spin(uint16_t n);
int linux_gettimeofday(struct timeval *p, void *tz);
