// Millisecond intervals from the host's tick counter. Every interval is an
// unsigned difference, so it stays right across the 2^32 wrap.
#pragma once

#include <cstdint>
#include <sys/time.h>

using timer_val_t = uint32_t;

void timer_init();
timer_val_t timer_ticks();
timer_val_t timer_elapsed(timer_val_t start);
void timer_us_spin(uint16_t n);
int linux_gettimeofday(struct timeval *p, void *tz);
