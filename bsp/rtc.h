// The engine's calendar time: the PC clock corrected by an offset that the
// site controller sets, broken down as UTC or local time.
#pragma once

#include <cstdint>
#include <ctime>

struct rtc_t {
  uint8_t sec;
  uint8_t min;
  uint8_t hour;
  uint8_t mday;  // 1-31
  uint8_t wday;  // 0 = Sunday
  uint16_t yday; // 0-365
  uint8_t mon;   // 1-12
  uint16_t year; // full year
};

// bits 0-5 sec, 6-11 min, 12-16 hour, 17-21 mday, 22-25 mon, 26-31 year mod 100
using rtc_condensed_t = uint32_t;

void rtc_init();
// 0, or -1 (offset unchanged) for a local time out of range; tutc is not used.
int rtc_set_time(const rtc_t *tutc, const rtc_t *tlocal);
void rtc_utctime(rtc_t *rtc);
void rtc_localtime(rtc_t *rtc);
int rtc_is_valid();
rtc_condensed_t rtc_condense(const rtc_t *rtc);
rtc_t rtc_expand(rtc_condensed_t rtc);

// The PC clock the engine reads; tests put a fixed clock in its place.
using rtc_wall_clock_f = time_t (*)();
void rtc_set_wall_clock(rtc_wall_clock_f clock);  // nullptr: the system clock
