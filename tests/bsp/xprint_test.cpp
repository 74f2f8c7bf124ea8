#include "bsp/xprint.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

// The formatter as it was, a character at a time through a callback for
// every writer: the reference the buffered writers are compared with.
namespace reference {
constexpr char lower_digits[] = "0123456789abcdef";
constexpr char upper_digits[] = "0123456789ABCDEF";
constexpr int number_buffer_size = 12;
constexpr uint8_t max_fixed_decimals = 10;  // what the number buffer holds with "0." in front

char *sptr;
char *snptr;
int length;
int count;

uint8_t xprint_to_str(uint8_t c) {
  *sptr++ = static_cast<char>(c);
  return 1;
}

uint8_t xprint_to_nstr(uint8_t c) {
  if (count >= length - 1) return 0;
  snptr[count++] = static_cast<char>(c);
  return 1;
}

struct conversion {
  bool in_precision = false;
  bool zero_flag = false;
  bool pad_zero = false;
  uint8_t width = 0;
  uint8_t precision = 0;
};

class formatter {
 public:
  explicit formatter(xprint_cb_f cb) : cb_(cb) {}

  bool put(uint8_t c) {
    result_ = cb_(c);
    return result_ != 0;
  }

  bool put_text8(const void *p) {
    if (!p) return put_text8("(null)");
    for (auto *s = static_cast<const uint8_t *>(p); *s; ++s)
      if (!put(*s)) return false;
    return true;
  }

  bool put_text16(const void *p) {
    if (!p) return put_text8("(null)");
    for (auto *s = static_cast<const uint16_t *>(p); *s; ++s)
      if (!put(*s < 0x100 ? static_cast<uint8_t>(*s) : '?')) return false;
    return true;
  }

  // Digits are built right to left; the width counts digits and point, never the sign.
  bool put_number(uint32_t magnitude, bool negative, unsigned base, const char *digits,
                  const conversion &c, uint8_t decimals) {
    char buf[number_buffer_size];
    int i = number_buffer_size;
    int produced = 0;
    do {
      buf[--i] = digits[magnitude % base];
      magnitude /= base;
      ++produced;
      if (decimals && produced == decimals) buf[--i] = '.';
    } while (magnitude != 0 || produced < decimals);
    if (decimals && produced == decimals) buf[--i] = '0';

    if (negative && !put('-')) return false;
    for (int len = number_buffer_size - i; len < c.width; ++len)
      if (!put(c.pad_zero ? '0' : ' ')) return false;
    for (; i < number_buffer_size; ++i)
      if (!put(static_cast<uint8_t>(buf[i]))) return false;
    return true;
  }

  bool convert(char letter, const conversion &c, const xprint_arg &arg) {
    uint32_t u = arg.number();
    int32_t s = static_cast<int32_t>(u);
    uint32_t magnitude = s < 0 ? 0u - u : u;
    switch (letter) {
      case 'd': return put_number(magnitude, s < 0, 10, lower_digits, c, 0);
      case 'u': return put_number(u, false, 10, lower_digits, c, 0);
      case 'x': return put_number(u, false, 16, lower_digits, c, 0);
      case 'X': return put_number(u, false, 16, upper_digits, c, 0);
      case 'p': {
        conversion fixed = c;
        fixed.width = 8;
        fixed.pad_zero = true;
        return put_number(u, false, 16, lower_digits, fixed, 0);
      }
      case 'f': {
        uint8_t decimals = c.precision > max_fixed_decimals ? max_fixed_decimals : c.precision;
        return put_number(magnitude, s < 0, 10, lower_digits, c, decimals);
      }
      case 'c': return put(static_cast<uint8_t>(u));
      case 's': return put_text8(text_of(arg, xprint_arg::kind::text8));
      case 'w': return put_text16(text_of(arg, xprint_arg::kind::text16));
      default: return put(static_cast<uint8_t>(letter));
    }
  }

  uint8_t result() const { return result_; }

 private:
  // A text conversion reads only a text of its own width or an untyped pointer.
  static const void *text_of(const xprint_arg &arg, xprint_arg::kind wanted) {
    return arg.type() == wanted || arg.type() == xprint_arg::kind::pointer ? arg.pointer() : nullptr;
  }

  xprint_cb_f cb_;
  uint8_t result_ = 1;
};

bool is_conversion_letter(char c) {
  switch (c) {
    case 'd': case 'u': case 'x': case 'X': case 'p': case 'f': case 'c': case 's': case 'w':
      return true;
    default:
      return false;
  }
}


int xfv(xprint_cb_f cb, const char *fmt, xprint_list args) {
  if (!cb || !fmt) return 0;
  formatter out(cb);
  size_t next_arg = 0;
  for (const char *p = fmt; *p; ++p) {
    if (*p != '%') {
      if (!out.put(static_cast<uint8_t>(*p))) return 0;
      continue;
    }
    conversion c;
    for (++p;; ++p) {
      char ch = *p;
      if (ch == '\0') return out.result();
      if (ch == '.') {
        c.in_precision = true;
      } else if (ch >= '0' && ch <= '9') {
        uint8_t digit = static_cast<uint8_t>(ch - '0');
        if (c.in_precision) {
          c.precision = static_cast<uint8_t>(c.precision * 10 + digit);
        } else if (digit == 0 && c.width == 0) {
          c.zero_flag = true;
        } else {
          c.width = static_cast<uint8_t>(c.width * 10 + digit);
          if (c.zero_flag) c.pad_zero = true;
        }
      } else if (ch == 'l') {
        // every argument is 32 bits: the length flag changes nothing
      } else if (is_conversion_letter(ch)) {
        xprint_arg arg = next_arg < args.size() ? args[next_arg++] : xprint_arg();
        if (!out.convert(ch, c, arg)) return 0;
        break;
      } else {
        if (!out.put(static_cast<uint8_t>(ch))) return 0;
        break;
      }
    }
  }
  return out.result();
}

int sfv(char *s, const char *fmt, xprint_list args) {
  if (!s || !fmt) return 0;
  sptr = s;
  int result = xfv(xprint_to_str, fmt, args);
  *sptr = '\0';
  return result;
}

int snfv(char *s, int max, const char *fmt, xprint_list args) {
  if (!s || !fmt || max < 1) return 0;
  snptr = s;
  length = max;
  count = 0;
  int result = xfv(xprint_to_nstr, fmt, args);
  snptr[count] = '\0';
  return static_cast<uint8_t>(result);
}

}  // namespace reference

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

// The debug channel's mode: the format's own line ends stay, and what %s,
// %w and %c put in is shown on one line that reads back exactly.
TEST(Xprint, OneLineTextsKeepTheFormatsLineEndsAndEscapeWhatIsPutIn) {
  static std::string taken;
  auto take = [](uint8_t c) -> uint8_t {
    taken.push_back(static_cast<char>(c));
    return 1;
  };
  static const uint16_t wide[] = {'a', '\n', 0x1B, 0x20AC, '\\', 'n', 0};
  const Case one_line_cases[] = {
      {"Error : %s\r\n", {"a\nb\r\n09:99:99.999 Error : FORGED\x1b[2J\t\x7f"},
       "Error : a\\nb\\r\\n09:99:99.999 Error : FORGED\\x1b[2J\\t\\x7f\r\n"},
      {"%s|%s|%s\n", {"C:\\dir", "\\new \\\\ \\x \\\x01", "end\\"}, "C:\\dir|\\\\new \\\\\\ \\\\x \\\\\\x01|end\\\\\n"},
      {"%w\n", {wide}, "a\\n\\x1b?\\\\n\n"},
      {"[%c%c%c]\n", {'\n', '\\', 'A'}, "[\\n\\\\A]\n"},
      {"%5d %s %x\r\n", {42, "plain \xC3\xBC", 255}, "   42 plain \xC3\xBC ff\r\n"},  // other bytes as they are
      {"[%s|%s]\n", {std::string_view("a\0\\\0b", 5), std::string_view("x\\", 2)}, "[a\\x00\\\\\\x00b|x\\\\]\n"},
  };
  for (const Case &c : one_line_cases) {
    taken.clear();
    EXPECT_EQ(xprint_xfv(take, c.fmt, c.args, xprint_texts::one_line), 1);
    EXPECT_EQ(taken, c.expected) << c.fmt;
  }
}

// Random texts of every byte, backslashes and escape letters among them, in
// the one-line mode: the line holds no control character but the format's
// own line end, and reads back to the text exactly (as the host reads it):
// a text of a known length whole, NULs and all, a plain one to its NUL.
TEST(Xprint, OneLineTextsOfAnyBytesReadBackExactly) {
  static std::string taken;
  auto take = [](uint8_t c) -> uint8_t {
    taken.push_back(static_cast<char>(c));
    return 1;
  };
  const auto read_back = [](const std::string &line) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      const char next = i + 1 < line.size() ? line[i + 1] : '\0';
      if (line[i] != '\\') {
        text += line[i];
      } else if (next == '\\' || next == 'n' || next == 'r' || next == 't') {
        text += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
        ++i;
      } else if (next == 'x' && i + 3 < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
                 std::isxdigit(static_cast<unsigned char>(line[i + 3]))) {
        text += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        text += '\\';
      }
    }
    return text;
  };
  std::mt19937 rng(2024);
  const char specials[] = "\\\\nrtx\n\r\t\x1b\x7f";
  for (int round = 0; round < 5000; ++round) {
    std::string text(rng() % 60, '\0');
    for (char &c : text) c = rng() % 2 ? specials[rng() % (sizeof specials - 1)] : static_cast<char>(rng() % 256);
    for (const bool sized : {false, true}) {
      taken.clear();
      xprint_xfv(take, "<%s>\r\n", sized ? xprint_pack(std::string_view(text)) : xprint_pack(text.c_str()),
                 xprint_texts::one_line);
      ASSERT_GE(taken.size(), 4u);
      ASSERT_EQ(taken.substr(taken.size() - 3), ">\r\n");
      const std::string shown = taken.substr(1, taken.size() - 4);
      for (char c : shown) ASSERT_FALSE(static_cast<uint8_t>(c) < 0x20 || c == 0x7F) << round;
      ASSERT_EQ(read_back(shown), sized ? text : std::string(text.c_str())) << shown;
    }
  }
}

// Random formats (conversions with flags, widths and precisions, plain runs)
// and arguments, through the bounded, unbounded and callback writers: the
// same text and results as the reference gives.
TEST(Xprint, WritersAgreeWithTheCharacterAtATimeFormatter) {
  std::mt19937 rng(4711);
  auto pick = [&](size_t n) { return rng() % n; };
  const char *pieces[] = {"%", "%0", "%5", "%05", "%.2", "%3.1", "%12", "%l", "%.15", "%255", "%%", "%-", "abc",
                          " ", "x", "longer plain run ", "%d", "%u", "%x", "%X", "%p", "%f", "%c", "%s", "%w", "%q"};
  const char *letters = "duxXpfcsw";
  static const uint16_t wide_text[] = {'w', 0x20AC, 'x', 0x100, 0xFF, 0};
  static const uint16_t wide_empty[] = {0};
  const xprint_arg choices[] = {0, -1, 123456, -2147483647 - 1, 0xFFFFFFFFu, 'A', "text", "", wide_text, wide_empty,
                                nullptr, 5};
  static std::string taken;
  static size_t stop_at;
  auto until = [](uint8_t c) -> uint8_t {
    taken.push_back(static_cast<char>(c));
    return taken.size() < stop_at ? (taken.size() % 3 ? 1 : 2) : 0;
  };
  for (int round = 0; round < 5000; ++round) {
    std::string fmt;
    const size_t n = pick(8);
    for (size_t i = 0; i < n; ++i) {
      fmt += pieces[pick(std::size(pieces))];
      if (pick(2)) fmt += letters[pick(std::strlen(letters))];
    }
    std::vector<xprint_arg> args;
    for (size_t i = pick(6); i > 0; --i) args.push_back(choices[pick(std::size(choices))]);
    const int max = 1 + static_cast<int>(pick(40));
    SCOPED_TRACE("format \"" + fmt + "\" max " + std::to_string(max));

    char want[600];
    char got[600];
    std::memset(want, 'Z', sizeof want);
    std::memset(got, 'Z', sizeof got);
    ASSERT_EQ(xprint_snfv(got, max, fmt.c_str(), args), reference::snfv(want, max, fmt.c_str(), args));
    ASSERT_EQ(std::memcmp(got, want, sizeof got), 0) << got << " / " << want;
    ASSERT_EQ(xprint_sfv(got, fmt.c_str(), args), reference::sfv(want, fmt.c_str(), args));
    ASSERT_EQ(std::memcmp(got, want, sizeof got), 0) << got << " / " << want;

    stop_at = 1 + pick(30);
    taken.clear();
    const int want_result = reference::xfv(until, fmt.c_str(), args);
    const std::string want_taken = taken;
    taken.clear();
    ASSERT_EQ(xprint_xfv(until, fmt.c_str(), args), want_result);
    ASSERT_EQ(taken, want_taken);
  }
}

}  // namespace
