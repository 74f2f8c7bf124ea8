#include "app/util/utf8.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr int UTF8_MAX_CONTINUATIONS = 5;
constexpr uint32_t UTF8_MAX_CODE = 0x7FFFFFFF;
// The longest sequence the decoder takes as one character (a four-byte form).
constexpr uint16_t UTF8_DECODE_WINDOW = 4;

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Continuation bytes a lead announces; -1 for a byte that starts nothing the
// decoder takes whole (a stray continuation, 0xF8 and above).
int continuations_after(uint8_t lead) {
  if (lead < 0x80) return 0;
  if (lead < 0xC0) return -1;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  return -1;
}

// Encodes code with a NUL; the bytes written without the NUL, or -1.
int encode(uint32_t code, char *out, size_t max) {
  static constexpr uint32_t limits[UTF8_MAX_CONTINUATIONS] = {0x80, 0x800, 0x10000, 0x200000, 0x4000000};
  static constexpr uint8_t leads[UTF8_MAX_CONTINUATIONS + 1] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  int k = 0;
  while (k < UTF8_MAX_CONTINUATIONS && code >= limits[k]) ++k;
  if (code > UTF8_MAX_CODE || !out || max < static_cast<size_t>(k) + 2) return -1;
  out[0] = static_cast<char>(leads[k] | (code >> (6 * k)));
  for (int i = 1; i <= k; ++i) out[i] = static_cast<char>(0x80 | ((code >> (6 * (k - i))) & 0x3F));
  out[k + 1] = 0;
  return k + 1;
}

// One character from s[0..len), len > 0; a sequence cut off by the end of the
// input is one '?'. Gives the bytes taken.
size_t decode(const char *s, size_t len, xwchar_t *c) {
  uint16_t used = 0;
  if (utf8_to_codepoint(s, static_cast<uint16_t>(std::min<size_t>(len, UTF8_DECODE_WINDOW)), c, &used) < 0) {
    *c = UTF8_REPLACEMENT;
    return len;  // fewer than a window's bytes remained, all of them taken
  }
  return used;
}

size_t bounded_len(const char *s, size_t n) {
  size_t len = 0;
  while (len < n && s[len]) ++len;
  return len;
}

// One character from s[0..len), len > 0: plain ASCII here, the rest by
// decode(). Gives the bytes taken.
size_t next_char(const char *s, size_t len, xwchar_t *c) {
  const auto b = static_cast<uint8_t>(s[0]);
  if (b < 0x80) {
    *c = b;
    return 1;
  }
  return decode(s, len, c);
}

int to_ucs2(const char *in, size_t n, xwchar_t *out, uint16_t max) {
  if (!in || !out || max < 1) return -1;
  size_t len = bounded_len(in, n);
  // A leading ASCII run, while it leaves room for the NUL: unit i is byte i.
  const size_t plain_end = std::min<size_t>(len, max - 1u);
  size_t i = 0;
  for (; i < plain_end && static_cast<uint8_t>(in[i]) < 0x80; ++i) out[i] = static_cast<uint8_t>(in[i]);
  auto k = static_cast<uint16_t>(i);
  while (i < len) {
    xwchar_t c;
    i += next_char(in + i, len - i, &c);
    if (k == max - 1) {
      out[k] = 0;
      return -1;
    }
    out[k++] = c;
  }
  out[k] = 0;
  return 0;
}

// Units 1..0x7F: one byte each, the same in both forms.
bool is_ascii_unit(xwchar_t c) { return static_cast<xwchar_t>(c - 1) < 0x7F; }

// written: the bytes before the NUL, also when the output is cut.
int from_ucs2(const xwchar_t *in, size_t n, char *out, uint16_t max, size_t *written) {
  *written = 0;
  if (!in || !out || max < 1) return -1;
  // A leading ASCII run, while it leaves room for the NUL: byte i is unit i.
  const size_t plain_end = std::min<size_t>(n, max - 1u);
  size_t i = 0;
  for (; i < plain_end && is_ascii_unit(in[i]); ++i) out[i] = static_cast<char>(in[i]);
  size_t at = i;
  int result = 0;
  for (; i < n && in[i]; ++i) {
    // ASCII as it is, while it leaves room for the NUL.
    if (in[i] < 0x80 && at + 1 < max) {
      out[at++] = static_cast<char>(in[i]);
      continue;
    }
    int bytes = encode(in[i], out + at, max - at);
    if (bytes < 0) {
      result = -1;
      break;
    }
    at += static_cast<size_t>(bytes);
  }
  out[at] = 0;
  *written = at;
  return result;
}

}  // namespace

int utf8_from_codepoint(uint32_t code, char *out, uint16_t max) { return encode(code, out, max) < 0 ? -1 : 0; }

int utf8_to_codepoint(const char *in, uint16_t len, xwchar_t *code, uint16_t *used) {
  if (!in || len == 0) return -1;
  const auto *s = reinterpret_cast<const uint8_t *>(in);
  int k = continuations_after(s[0]);
  uint16_t n = 1;
  xwchar_t c = UTF8_REPLACEMENT;
  if (k == 0) {
    c = s[0];
  } else if (k > 0) {
    while (n <= k && n < len && is_continuation(s[n])) ++n;
    if (n > k) {
      uint32_t v = s[0] & (0x3Fu >> k);
      for (int i = 1; i <= k; ++i) v = (v << 6) | (s[i] & 0x3Fu);
      // Two- and three-byte forms below their range are overlong; four-byte
      // forms lie beyond UCS-2.
      static constexpr uint32_t smallest[] = {0, 0x80, 0x800};
      if (k < 3 && v >= smallest[k]) c = static_cast<xwchar_t>(v);
    } else if (n == len) {
      return -1;  // so far a proper start: more bytes may complete it
    }
  }
  *code = c;
  if (used) *used = n;
  return 0;
}

int utf8_to_ucs2z(const char *in, xwchar_t *out, uint16_t max) { return to_ucs2(in, SIZE_MAX, out, max); }
int utf8_to_ucs2(const char *in, uint16_t n, xwchar_t *out, uint16_t max) { return to_ucs2(in, n, out, max); }
int utf8_from_ucs2z(const xwchar_t *in, char *out, uint16_t max) {
  size_t written;
  return from_ucs2(in, SIZE_MAX, out, max, &written);
}

int utf8_from_ucs2(const xwchar_t *in, uint16_t n, char *out, uint16_t max) {
  size_t written;
  return from_ucs2(in, n, out, max, &written);
}

size_t utf8_from_ucs2_len(const xwchar_t *in, uint16_t n, char *out, uint16_t max) {
  size_t written;
  from_ucs2(in, n, out, max, &written);
  return written;
}

uint16_t utf8_get_ucs2_len(const char *in, uint16_t max) {
  if (!in) return 0;
  size_t len = bounded_len(in, max);
  uint16_t count = 0;
  for (size_t i = 0; i < len; ++count) {
    xwchar_t c;
    i += next_char(in + i, len - i, &c);
  }
  return count;
}

uint32_t utf8_get_len(const xwchar_t *in, uint16_t max) {
  if (!in) return 0;
  uint32_t size = 0;
  for (uint16_t i = 0; i < max && in[i]; ++i) {
    xwchar_t c = in[i];
    size += c < 0x7F ? 1 : c < 0x7FF ? 2 : c == 0xFFFF ? 4 : 3;
  }
  return size;
}
