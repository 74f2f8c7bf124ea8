// The engine clock on a fixed PC clock, in a pinned time zone: the offset that
// the time-set message sets, the UTC and local breakdowns, the condensed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>

#include "bsp/byteorder.h"
#include "bsp/rtc.h"
#include "common/wall_clock.h"
#include "support/clock.h"

namespace {

constexpr const char *berlin = "Europe/Berlin";


rtc_t rtc(int year, int mon, int mday, int hour, int min, int sec) {
  return {.sec = static_cast<uint8_t>(sec),
          .min = static_cast<uint8_t>(min),
          .hour = static_cast<uint8_t>(hour),
          .mday = static_cast<uint8_t>(mday),
          .mon = static_cast<uint8_t>(mon),
          .year = static_cast<uint16_t>(year)};
}

std::string str(const rtc_t &t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.mon, t.mday, t.hour, t.min, t.sec);
  return buf;
}

std::string engine_utc() {
  rtc_t t{};
  rtc_utctime(&t);
  return str(t);
}

std::string engine_local() {
  rtc_t t{};
  rtc_localtime(&t);
  return str(t);
}

void put_timestamp(uint8_t *p, const rtc_t &t) {
  p[0] = t.sec;
  p[1] = t.min;
  p[2] = t.hour;
  p[3] = t.wday;
  p[4] = t.mday;
  put_le16(p + 5, t.yday);
  p[7] = t.mon;
  put_le16(p + 8, t.year);
}

// Both halves carry the site's local time; the engine goes by the second.
std::array<uint8_t, 20> time_set(const rtc_t &local) {
  std::array<uint8_t, 20> msg{};
  put_timestamp(msg.data(), local);
  put_timestamp(msg.data() + 10, local);
  return msg;
}

void send(const rtc_t &local) {
  auto msg = time_set(local);
  clock_update(msg.data(), static_cast<uint16_t>(msg.size()));
}

class RtcTest : public ::testing::Test {
 protected:
  void TearDown() override {
    rtc_set_wall_clock(nullptr);
    unsetenv("TZ");
    tzset();
  }
  // A fresh engine clock (rtc_init drops any offset) in zone `tz` on a PC clock at `now`.
  static void start(const char *tz, time_t now) {
    setenv("TZ", tz, 1);
    rtc_init();
    fake_now = now;
    rtc_set_wall_clock(fake_wall_clock);
  }
};

TEST_F(RtcTest, BeforeAnyTimeSetFollowsThePcClock) {
  start(berlin, utc(2024, 7, 1, 12, 0, 0));
  EXPECT_EQ(rtc_is_valid(), 1);
  rtc_t t{};
  rtc_utctime(&t);
  EXPECT_EQ(str(t), "2024-07-01 12:00:00");
  EXPECT_EQ(t.wday, 1);    // Monday
  EXPECT_EQ(t.yday, 182);  // 31+29+31+30+31+30 days before 1 July
  EXPECT_EQ(engine_local(), "2024-07-01 14:00:00");  // summer time

  fake_now = utc(2024, 12, 28, 12, 1, 1);  // every read takes the PC clock anew
  EXPECT_EQ(engine_utc(), "2024-12-28 12:01:01");
  EXPECT_EQ(engine_local(), "2024-12-28 13:01:01");

  rtc_utctime(nullptr);
  rtc_localtime(nullptr);
}

TEST_F(RtcTest, SystemClockIsBackWhenTheInjectedOneIsRemoved) {
  start("UTC", 0);
  rtc_set_wall_clock(nullptr);
  time_t before = time(nullptr);
  rtc_t t{};
  rtc_utctime(&t);
  time_t after = time(nullptr);
  time_t read = utc(t.year, t.mon, t.mday, t.hour, t.min, t.sec);
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
}

TEST_F(RtcTest, SiteAnHourBehindMovesLocalAndUtcBack) {
  struct Case {
    const char *tz;
    time_t pc_now;
    rtc_t site_local;  // one hour behind the PC's local time
    const char *utc_after, *local_90s_later, *utc_90s_later;
  };
  const Case cases[] = {
      {"UTC", utc(2024, 3, 5, 10, 20, 30), rtc(2024, 3, 5, 9, 20, 30), "2024-03-05 09:20:30",
       "2024-03-05 09:22:00", "2024-03-05 09:22:00"},
      {berlin, utc(2024, 3, 5, 10, 20, 30), rtc(2024, 3, 5, 10, 20, 30), "2024-03-05 09:20:30",
       "2024-03-05 10:22:00", "2024-03-05 09:22:00"},
      // the PC is already in the new year, the site is not
      {berlin, utc(2023, 12, 31, 23, 30, 0), rtc(2023, 12, 31, 23, 30, 0), "2023-12-31 22:30:00",
       "2023-12-31 23:31:30", "2023-12-31 22:31:30"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + str(c.site_local));
    start(c.tz, c.pc_now);
    send(c.site_local);
    EXPECT_EQ(engine_local(), str(c.site_local));
    EXPECT_EQ(engine_utc(), c.utc_after);
    fake_now += 90;  // the offset holds while the PC clock runs on
    EXPECT_EQ(engine_local(), c.local_90s_later);
    EXPECT_EQ(engine_utc(), c.utc_90s_later);
  }
}

// The site's date lies on the other side of a summer-time change than the
// PC's: the site's local time is read with the summer-time state of its own date.
TEST_F(RtcTest, TimeSetAcrossSummerTimeChange) {
  struct Case {
    const char *what;
    time_t pc_now;
    rtc_t site_local;
    const char *utc_after;
    const char *local_a_day_later;
  };
  const Case cases[] = {
      {"PC in summer, site in winter", utc(2024, 3, 31, 12, 0, 0), rtc(2024, 3, 30, 14, 0, 0),
       "2024-03-30 13:00:00", "2024-03-31 15:00:00"},
      {"PC in winter, site in summer", utc(2024, 10, 27, 12, 0, 0), rtc(2024, 10, 26, 13, 0, 0),
       "2024-10-26 11:00:00", "2024-10-27 12:00:00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start(berlin, c.pc_now);
    EXPECT_EQ(rtc_set_time(nullptr, &c.site_local), 0);
    EXPECT_EQ(engine_local(), str(c.site_local));
    EXPECT_EQ(engine_utc(), c.utc_after);
    fake_now += 24 * 3600;
    EXPECT_EQ(engine_local(), c.local_a_day_later);
  }
}

// The month byte counts 1-12, the year is a little-endian full year, and only
// the second (local) timestamp sets the clock.
TEST_F(RtcTest, TimeSetWireLayout) {
  start(berlin, utc(2024, 6, 1, 0, 0, 0));
  uint8_t msg[21];
  std::fill(std::begin(msg), std::end(msg), 0xFF);  // UTC half and trailing byte: ignored
  const uint8_t local[10] = {5, 4, 3, 0xEE, 2, 0xEE, 0xEE, 3, 0xE8, 0x07};  // 2024-03-02 03:04:05
  std::copy(std::begin(local), std::end(local), msg + 10);
  clock_update(msg, sizeof msg);

  rtc_t t{};
  rtc_localtime(&t);
  EXPECT_EQ(str(t), "2024-03-02 03:04:05");
  EXPECT_EQ(t.wday, 6);  // a Saturday, whatever the message says
  EXPECT_EQ(t.yday, 61);
  EXPECT_EQ(engine_utc(), "2024-03-02 02:04:05");
}

TEST_F(RtcTest, ShortOrOutOfRangeTimeSetChangesNothing) {
  start(berlin, utc(2024, 3, 5, 10, 20, 30));
  send(rtc(2024, 3, 5, 10, 20, 30));  // an offset that a bad message must not disturb
  ASSERT_EQ(engine_utc(), "2024-03-05 09:20:30");

  const rtc_t good = rtc(2025, 1, 1, 0, 0, 0);
  auto bad = [&](auto change) {
    rtc_t t = good;
    change(t);
    return t;
  };
  struct Case {
    const char *what;
    rtc_t local;
  };
  const Case cases[] = {
      {"month 13", bad([](rtc_t &t) { t.mon = 13; })},
      {"month 0", bad([](rtc_t &t) { t.mon = 0; })},
      {"hour 24", bad([](rtc_t &t) { t.hour = 24; })},
      {"minute 60", bad([](rtc_t &t) { t.min = 60; })},
      {"second 61", bad([](rtc_t &t) { t.sec = 61; })},
      {"day 0", bad([](rtc_t &t) { t.mday = 0; })},
      {"day 32", bad([](rtc_t &t) { t.mday = 32; })},
      {"year 1969", bad([](rtc_t &t) { t.year = 1969; })},
      {"year 2106", bad([](rtc_t &t) { t.year = 2106; })},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    send(c.local);
    EXPECT_EQ(engine_utc(), "2024-03-05 09:20:30");
    EXPECT_EQ(rtc_set_time(nullptr, &c.local), -1);
  }

  auto msg = time_set(good);
  clock_update(msg.data(), 19);
  EXPECT_EQ(engine_utc(), "2024-03-05 09:20:30");
  clock_update(nullptr, 20);
  EXPECT_EQ(rtc_set_time(&good, nullptr), -1);
  EXPECT_EQ(engine_utc(), "2024-03-05 09:20:30");

  clock_update(msg.data(), 20);  // the same time in full is taken
  EXPECT_EQ(engine_local(), "2025-01-01 00:00:00");
}

TEST_F(RtcTest, CondenseAndExpand) {
  start(berlin, 0);
  struct Case {
    rtc_t time;
    rtc_condensed_t condensed;
    const char *expanded;
  };
  const Case cases[] = {
      {rtc(2024, 3, 5, 10, 20, 30), 0x60CAA51E, "2024-03-05 10:20:30"},
      {rtc(2063, 12, 31, 23, 59, 59), 0xFF3F7EFB, "2063-12-31 23:59:59"},  // every field at its widest
      {rtc(2024, 7, 15, 8, 30, 0), 0x61DE8780, "2024-07-15 08:30:00"},     // summer time
      {rtc(2070, 1, 1, 0, 0, 0), 0x18420000, "2006-01-01 00:00:00"},       // 70 keeps 6 in six bits
      {rtc(2024, 4, 31, 12, 0, 0), 0x613EC000, "2024-05-01 12:00:00"},     // normalised
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(str(c.time));
    EXPECT_EQ(rtc_condense(&c.time), c.condensed);
    EXPECT_EQ(str(rtc_expand(c.condensed)), c.expanded);
  }
  rtc_t expanded = rtc_expand(0x60CAA51E);
  EXPECT_EQ(expanded.wday, 2);  // Tuesday
  EXPECT_EQ(expanded.yday, 64);
  EXPECT_EQ(rtc_condense(nullptr), 0u);
}

}  // namespace
