#include "bsp/xprint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string format(const char *fmt, std::vector<xprint_arg> args) {
  char buf[256];
  xprint_sfv(buf, fmt, args);
  return buf;
}

struct Case {
  const char *fmt;
  std::vector<xprint_arg> args;
  const char *expected;
};

const uint16_t wide_a_euro[] = {0x41, 0x20AC, 0};
const uint16_t wide_hello[] = {'h', 'i', 0};

const Case cases[] = {
    {"%08x", {0x1F}, "0000001f"},
    {"%X", {255}, "FF"},
    {"%x", {0xDEADBEEFu}, "deadbeef"},
    {"%p", {0x1F}, "0000001f"},
    {"%3p", {0xABCDEF12u}, "abcdef12"},
    {"%ld", {-1}, "-1"},
    {"%lu", {0xFFFFFFFFu}, "4294967295"},
    {"%u", {0}, "0"},
    {"%d", {-2147483647 - 1}, "-2147483648"},
    {"%10d", {7}, "         7"},
    {"%5d", {-3}, "-    3"},  // the sign goes before the padding
    {"%05d", {-42}, "-00042"},
    {"%05d", {42}, "00042"},
    {"%50d", {1}, "                                                 1"},
    {"%0d", {5}, "5"},
    {"%.2f", {1234}, "12.34"},
    {"%.2f", {5}, "0.05"},
    {"%.2f", {-5}, "-0.05"},
    {"%.1f", {-7}, "-0.7"},
    {"%.3f", {0}, "0.000"},
    {"%6.2f", {5}, "  0.05"},
    {"%f", {1234}, "1234"},
    {"%.10f", {-2147483647 - 1}, "-0.2147483648"},
    {"%.15f", {1}, "0.0000000001"},  // more than ten decimals is held to ten
    {"%c", {'A'}, "A"},
    {"%c", {0x141}, "A"},  // the low byte
    {"%s", {"text"}, "text"},
    {"%10s", {"ab"}, "ab"},  // width does not apply to texts
    {"%s", {nullptr}, "(null)"},
    {"%w", {wide_a_euro}, "A?"},
    {"%w", {wide_hello}, "hi"},
    {"%wx", {static_cast<const uint16_t *>(nullptr)}, "(null)x"},
    {"100%%", {}, "100%"},
    {"%-5s", {"ab"}, "-5s"},
    {"%q", {}, "q"},
    {"end%", {}, "end"},
    {"%d %s %x", {1, "two", 3}, "1 two 3"},
    {"no args %d", {}, "no args 0"},   // a missing number reads as 0
    {"%s", {12345}, "(null)"},         // a number is never read as a text
    {"%d", {int64_t{-1}}, "-1"},        // wider integers are taken as 32 bits
    {"%u", {uint64_t{0x100000005}}, "5"},
    {"%300d", {1}, "                                           1"},  // the width is 8 bits: 44
};

TEST(Xprint, FormatsEveryConversionAsTheEngineExpects) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fmt);
    EXPECT_EQ(format(c.fmt, c.args), c.expected);
  }
}

// Where the C library defines the same result, it is the oracle: plain
// integer conversions, and padded ones of values that carry no sign.
std::string c_format(const char *fmt, int32_t v) {
  char out[64];
  char letter = fmt[std::strlen(fmt) - 1];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (letter == 'd' || letter == 'c')
    std::snprintf(out, sizeof out, fmt, static_cast<int>(v));
  else
    std::snprintf(out, sizeof out, fmt, static_cast<unsigned>(v));
#pragma GCC diagnostic pop
  return out;
}

TEST(Xprint, AgreesWithSnprintfWhereBothDefineTheResult) {
  const int32_t values[] = {0, 1, 7, 42, 255, 65535, 2147483647, -1, -42, -2147483647 - 1};
  const char *plain[] = {"%d", "%u", "%x", "%X", "%c"};
  const char *padded[] = {"%08x", "%10u", "%5X", "%012u", "%3d", "%03d", "%20d"};
  for (int32_t v : values) {
    for (const char *fmt : plain) {
      if (fmt[1] == 'c' && (v < 0x20 || v > 0x7E)) continue;
      EXPECT_EQ(format(fmt, {v}), c_format(fmt, v)) << fmt << " " << v;
    }
    for (const char *fmt : padded) {
      if (v < 0) continue;
      EXPECT_EQ(format(fmt, {v}), c_format(fmt, v)) << fmt << " " << v;
    }
  }
}

TEST(Xprint, BoundedWriterCutsAndTerminates) {
  char buf[16];
  std::fill(std::begin(buf), std::end(buf), 'Z');
  EXPECT_EQ(xprint_snf(buf, 8, "%s", "0123456789"), 0);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(buf[8], 'Z');  // nothing written past the bound

  EXPECT_EQ(xprint_snf(buf, 8, "%s", "abc"), 1);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(xprint_snf(buf, 8, "%s", "1234567"), 1);  // exactly fills the room
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(xprint_snf(buf, 1, "%d", 5), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(xprint_snf(buf, 4, "%05d", 42), 0);
  EXPECT_STREQ(buf, "000");
}

TEST(Xprint, NullArgumentsAndStoppingCallback) {
  char buf[8] = "keep";
  EXPECT_EQ(xprint_sf(nullptr, "%d", 1), 0);
  EXPECT_EQ(xprint_sf(buf, nullptr), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(xprint_snf(buf, 8, nullptr), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(xprint_xf(nullptr, "x"), 0);
  EXPECT_EQ(xprint_sf(buf, ""), 1);
  EXPECT_STREQ(buf, "");

  static std::string taken;
  taken.clear();
  auto stop_after_three = [](uint8_t c) -> uint8_t {
    taken.push_back(static_cast<char>(c));
    return taken.size() < 3;
  };
  EXPECT_EQ(xprint_xf(stop_after_three, "abcdef"), 0);
  EXPECT_EQ(taken, "abc");
  taken.clear();
  EXPECT_EQ(xprint_xf(stop_after_three, "%d", 123456), 0);
  EXPECT_EQ(taken, "123");
}

}  // namespace
