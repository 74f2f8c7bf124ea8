// A fixed wall clock for the engine's calendar time, and UTC times to set it to.
#pragma once

#include <ctime>

#include "bsp/rtc.h"

inline time_t utc(int year, int mon, int mday, int hour, int min, int sec = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return timegm(&tm);
}

// The time the engine reads while `fake_wall_clock` is installed.
inline time_t fake_now;
inline time_t fake_wall_clock() { return fake_now; }
