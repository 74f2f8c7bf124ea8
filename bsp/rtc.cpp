#include "bsp/rtc.h"

#include <ctime>

namespace {

constexpr int tm_base_year = 1900;
constexpr int condensed_base_year = 2000;
constexpr uint16_t earliest_year = 1970;
constexpr uint16_t latest_year = 2105;

time_t system_clock() { return time(nullptr); }

rtc_wall_clock_f wall_clock = system_clock;
time_t local_offset_error;  // PC clock minus the site's time, in seconds

time_t corrected_now() { return wall_clock() - local_offset_error; }

void to_rtc(const struct tm &tm, rtc_t *rtc) {
  rtc->sec = static_cast<uint8_t>(tm.tm_sec);
  rtc->min = static_cast<uint8_t>(tm.tm_min);
  rtc->hour = static_cast<uint8_t>(tm.tm_hour);
  rtc->mday = static_cast<uint8_t>(tm.tm_mday);
  rtc->wday = static_cast<uint8_t>(tm.tm_wday);
  rtc->yday = static_cast<uint16_t>(tm.tm_yday);
  rtc->mon = static_cast<uint8_t>(tm.tm_mon + 1);
  rtc->year = static_cast<uint16_t>(tm.tm_year + tm_base_year);
}

bool in_range(const rtc_t &t) {
  return t.sec <= 60 && t.min <= 59 && t.hour <= 23 && t.mday >= 1 && t.mday <= 31 && t.mon >= 1 && t.mon <= 12 &&
         t.year >= earliest_year && t.year <= latest_year;
}

}  // namespace

// A fresh start runs on the PC clock until the site controller sets the time.
void rtc_init() {
  local_offset_error = 0;
  tzset();
}

void rtc_set_wall_clock(rtc_wall_clock_f clock) { wall_clock = clock ? clock : system_clock; }

int rtc_set_time(const rtc_t *, const rtc_t *tlocal) {
  if (!tlocal || !in_range(*tlocal)) return -1;
  time_t now = wall_clock();
  struct tm tm {};
  if (!localtime_r(&now, &tm)) return -1;
  tm.tm_sec = tlocal->sec;
  tm.tm_min = tlocal->min;
  tm.tm_hour = tlocal->hour;
  tm.tm_mday = tlocal->mday;
  tm.tm_mon = tlocal->mon - 1;
  tm.tm_year = tlocal->year - tm_base_year;
  // The site's date may lie on the other side of a summer-time change than the
  // PC's: let the C library pick the state that holds on that date.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return -1;
  local_offset_error = now - t;
  return 0;
}

void rtc_utctime(rtc_t *rtc) {
  if (!rtc) return;
  time_t t = corrected_now();
  struct tm tm {};
  if (gmtime_r(&t, &tm)) to_rtc(tm, rtc);
}

void rtc_localtime(rtc_t *rtc) {
  if (!rtc) return;
  time_t t = corrected_now();
  struct tm tm {};
  if (localtime_r(&t, &tm)) to_rtc(tm, rtc);
}

int rtc_is_valid() { return 1; }

rtc_condensed_t rtc_condense(const rtc_t *rtc) {
  if (!rtc) return 0;
  auto field = [](uint32_t v, uint32_t bits, int shift) { return (v & ((1u << bits) - 1)) << shift; };
  return field(rtc->sec, 6, 0) | field(rtc->min, 6, 6) | field(rtc->hour, 5, 12) | field(rtc->mday, 5, 17) |
         field(rtc->mon, 4, 22) | field(rtc->year % 100u, 6, 26);
}

rtc_t rtc_expand(rtc_condensed_t rtc) {
  struct tm tm {};
  tm.tm_sec = static_cast<int>(rtc & 0x3F);
  tm.tm_min = static_cast<int>(rtc >> 6 & 0x3F);
  tm.tm_hour = static_cast<int>(rtc >> 12 & 0x1F);
  tm.tm_mday = static_cast<int>(rtc >> 17 & 0x1F);
  tm.tm_mon = static_cast<int>(rtc >> 22 & 0x0F) - 1;
  tm.tm_year = static_cast<int>(rtc >> 26 & 0x3F) + condensed_base_year - tm_base_year;
  tm.tm_isdst = -1;
  mktime(&tm);
  rtc_t out{};
  to_rtc(tm, &out);
  return out;
}
