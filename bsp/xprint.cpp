#include "bsp/xprint.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char lower_digits[] = "0123456789abcdef";
constexpr char upper_digits[] = "0123456789ABCDEF";
constexpr int number_buffer_size = 12;
constexpr uint8_t max_fixed_decimals = 10;  // what the number buffer holds with "0." in front

struct conversion {
  bool in_precision = false;
  bool zero_flag = false;
  bool pad_zero = false;
  uint8_t width = 0;
  uint8_t precision = 0;
};

// A byte of a text put in by a conversion that a line shows escaped: it
// would end the line or a terminal takes it as a code, or it is no part of
// a UTF-8 character (the whole characters are shown as they are before a
// byte is looked at alone).
bool shown_escaped(uint8_t c) { return c < 0x20 || c >= 0x7F; }

// The bytes of the UTF-8 character at s (n > 0 bytes there, s[0] >= 0x80)
// that a line shows as they are: 2 to 4 for a well-formed one (no overlong
// form, no surrogate, nothing past U+10FFFF) other than a C1 control; 0
// for anything else.
size_t shown_character_length(const uint8_t *s, size_t n) {
  const uint8_t lead = s[0];
  size_t length = 0;
  uint8_t least = 0x80, most = 0xBF;  // of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2) least = 0xA0;  // U+0080 to U+009F are controls
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) least = 0xA0;
    if (lead == 0xED) most = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) least = 0x90;
    if (lead == 0xF4) most = 0x8F;
  }
  if (length == 0 || n < length || s[1] < least || s[1] > most) return 0;
  for (size_t i = 2; i < length; ++i)
    if ((s[i] & 0xC0) != 0x80) return 0;
  return length;
}

// Whether a backslash in front of "next" (0: the text ends) reads as the
// start of an escape. After the text comes whatever the format says next,
// so a backslash at its end is doubled too, and so is one in front of any
// byte past ASCII, which may be shown escaped.
bool backslash_reads_as_escape(uint8_t next) {
  return next == 0 || next == '\\' || next == 'n' || next == 'r' || next == 't' || next == 'x' ||
         shown_escaped(next);
}

// Where the text goes: a callback a character at a time, or a buffer that
// takes whole runs and stops, full, with room characters in it.
class formatter {
 public:
  explicit formatter(xprint_cb_f cb, xprint_texts texts = xprint_texts::as_given) : cb_(cb), texts_(texts) {}
  formatter(char *buf, size_t room) : buf_(buf), room_(room) {}

  bool put(uint8_t c) {
    if (cb_) {
      result_ = cb_(c);
      return result_ != 0;
    }
    if (used_ == room_) return full();
    buf_[used_++] = static_cast<char>(c);
    return true;
  }

  bool put_run(const char *s, size_t n) {
    if (cb_) {
      for (size_t i = 0; i < n; ++i)
        if (!put(static_cast<uint8_t>(s[i]))) return false;
      return true;
    }
    const size_t take = n < room_ - used_ ? n : room_ - used_;
    std::memcpy(buf_ + used_, s, take);
    used_ += take;
    return take == n || full();
  }

  bool put_repeated(char c, size_t n) {
    if (cb_) {
      for (size_t i = 0; i < n; ++i)
        if (!put(static_cast<uint8_t>(c))) return false;
      return true;
    }
    const size_t take = n < room_ - used_ ? n : room_ - used_;
    std::memset(buf_ + used_, c, take);
    used_ += take;
    return take == n || full();
  }

  bool put_text8(const void *p) {
    const char *s = p ? static_cast<const char *>(p) : "(null)";
    return put_text8(s, std::strlen(s));
  }

  bool put_text8(const char *s, size_t n) {
    if (texts_ != xprint_texts::one_line) return put_run(s, n);
    const auto *bytes = reinterpret_cast<const uint8_t *>(s);
    for (size_t i = 0; i < n;) {
      const size_t character = bytes[i] >= 0x80 ? shown_character_length(bytes + i, n - i) : 0;
      if (character > 0) {
        if (!put_run(s + i, character)) return false;
        i += character;
      } else {
        if (!put_text_char(bytes[i], i + 1 < n ? bytes[i + 1] : 0)) return false;
        ++i;
      }
    }
    return true;
  }

  bool put_text16(const void *p) {
    if (!p) return put_text8(nullptr);
    const auto narrow = [](uint16_t c) { return c < 0x100 ? static_cast<uint8_t>(c) : static_cast<uint8_t>('?'); };
    for (auto *s = static_cast<const uint16_t *>(p); *s; ++s)
      if (!put_text_char(narrow(s[0]), s[1] ? narrow(s[1]) : 0)) return false;
    return true;
  }

  // One character of a text put in by a conversion; "next" is the one after
  // it in that text, 0 at its end.
  bool put_text_char(uint8_t c, uint8_t next) {
    if (texts_ == xprint_texts::as_given) return put(c);
    if (c == '\\') return put('\\') && (!backslash_reads_as_escape(next) || put('\\'));
    if (!shown_escaped(c)) return put(c);
    switch (c) {
      case '\n': return put_run("\\n", 2);
      case '\r': return put_run("\\r", 2);
      case '\t': return put_run("\\t", 2);
      default: {
        const char escape[4] = {'\\', 'x', lower_digits[c >> 4], lower_digits[c & 0x0F]};
        return put_run(escape, sizeof escape);
      }
    }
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
    const int len = number_buffer_size - i;
    if (len < c.width && !put_repeated(c.pad_zero ? '0' : ' ', static_cast<size_t>(c.width - len))) return false;
    return put_run(buf + i, static_cast<size_t>(len));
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
      case 'c': return put_text_char(static_cast<uint8_t>(u), 0);
      case 's':
        if (arg.type() == xprint_arg::kind::sized_text8)
          return put_text8(arg.pointer() ? static_cast<const char *>(arg.pointer()) : "", arg.number());
        return put_text8(text_of(arg, xprint_arg::kind::text8));
      case 'w': return put_text16(text_of(arg, xprint_arg::kind::text16));
      default: return put(static_cast<uint8_t>(letter));
    }
  }

  uint8_t result() const { return result_; }

  // A text conversion reads only a text of its own width or an untyped pointer.
  static const void *text_of(const xprint_arg &arg, xprint_arg::kind wanted) {
    return arg.type() == wanted || arg.type() == xprint_arg::kind::pointer ? arg.pointer() : nullptr;
  }

  size_t used() const { return used_; }

 private:
  bool full() {
    result_ = 0;
    return false;
  }

  xprint_cb_f cb_ = nullptr;
  xprint_texts texts_ = xprint_texts::as_given;
  char *buf_ = nullptr;
  size_t room_ = 0;
  size_t used_ = 0;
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

int format(formatter &out, const char *fmt, xprint_list args) {
  size_t next_arg = 0;
  for (const char *p = fmt; *p; ++p) {
    if (*p != '%') {
      const char *run = p;
      while (p[1] && p[1] != '%') ++p;
      if (!out.put_run(run, static_cast<size_t>(p + 1 - run))) return 0;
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

}  // namespace

int xprint_xfv(xprint_cb_f cb, const char *fmt, xprint_list args, xprint_texts texts) {
  if (!cb || !fmt) return 0;
  formatter out(cb, texts);
  return format(out, fmt, args);
}

int xprint_sfv(char *s, const char *fmt, xprint_list args) {
  if (!s || !fmt) return 0;
  formatter out(s, SIZE_MAX);
  int result = format(out, fmt, args);
  s[out.used()] = '\0';
  return result;
}

// Room for max - 1 characters and the NUL.
int xprint_snfv(char *s, int max, const char *fmt, xprint_list args) {
  if (!s || !fmt || max < 1) return 0;
  formatter out(s, static_cast<size_t>(max - 1));
  int result = format(out, fmt, args);
  s[out.used()] = '\0';
  return static_cast<uint8_t>(result);
}
