#include "support/clock.h"

#include "bsp/byteorder.h"
#include "bsp/rtc.h"
#include "net/net.h"

namespace {

// One packed timestamp of the time-set message; month 1-12, full year.
constexpr uint16_t timestamp_len = 10;
constexpr uint16_t clock_setup_len = 2 * timestamp_len;

rtc_t read_timestamp(const uint8_t *p) {
  rtc_t t{};
  t.sec = p[0];
  t.min = p[1];
  t.hour = p[2];
  t.wday = p[3];
  t.mday = p[4];
  t.yday = get_le16(p + 5);
  t.mon = p[7];
  t.year = get_le16(p + 8);
  return t;
}

void clock_message(net_type_t, void *payload, uint32_t len) {
  if (len > UINT16_MAX) return;
  clock_update(static_cast<const uint8_t *>(payload), static_cast<uint16_t>(len));
}

}  // namespace

void clock_init() { net_register_handler(NET_T_DEVICE_TIME_SET, clock_message); }

void clock_update(const uint8_t *msg, uint16_t len) {
  if (!msg || len < clock_setup_len) return;
  rtc_t utc = read_timestamp(msg);
  rtc_t local = read_timestamp(msg + timestamp_len);
  rtc_set_time(&utc, &local);
}
