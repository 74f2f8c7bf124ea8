#include "bsp/xprint.h"

namespace {

constexpr char lower_digits[] = "0123456789abcdef";
constexpr char upper_digits[] = "0123456789ABCDEF";
constexpr int number_buffer_size = 12;
constexpr uint8_t max_fixed_decimals = 10;  // what the number buffer holds with "0." in front

// The two string writers share this state, as the C formatter's writers did.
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

}  // namespace

int xprint_xfv(xprint_cb_f cb, const char *fmt, xprint_list args) {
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

int xprint_sfv(char *s, const char *fmt, xprint_list args) {
  if (!s || !fmt) return 0;
  sptr = s;
  int result = xprint_xfv(xprint_to_str, fmt, args);
  *sptr = '\0';
  return result;
}

int xprint_snfv(char *s, int max, const char *fmt, xprint_list args) {
  if (!s || !fmt || max < 1) return 0;
  snptr = s;
  length = max;
  count = 0;
  int result = xprint_xfv(xprint_to_nstr, fmt, args);
  snptr[count] = '\0';
  return static_cast<uint8_t>(result);
}
