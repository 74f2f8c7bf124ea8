#include "enginehost/escpos.h"

namespace enginehost {

namespace {

using namespace escpos;

constexpr size_t need_more = 0;

size_t byte_at(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

// A header of `header` bytes whose last two are a little-endian count of
// data units of `unit` bytes each.
size_t counted(std::string_view b, size_t header, size_t unit = 1) {
  if (b.size() < header) return need_more;
  return header + (byte_at(b, header - 2) | byte_at(b, header - 1) << 8) * unit;
}

// Data that runs up to and including a NUL, starting at `from`.
size_t nul_terminated(std::string_view b, size_t from) {
  if (b.size() <= from) return need_more;
  size_t end = b.find('\0', from);
  return end == std::string_view::npos ? need_more : end + 1;
}

// ESC & y c1 c2, then for each character: x and y * x bytes.
size_t user_characters(std::string_view b) {
  if (b.size() < 5) return need_more;
  size_t y = byte_at(b, 2), first = byte_at(b, 3), last = byte_at(b, 4);
  size_t at = 5;
  for (size_t c = first; c <= last; ++c) {
    if (b.size() <= at) return need_more;
    at += 1 + y * byte_at(b, at);
  }
  return at;
}

// FS q n, then n images of xL xH yL yH and x * y * 8 bytes.
size_t nv_images(std::string_view b) {
  if (b.size() < 3) return need_more;
  size_t at = 3;
  for (size_t image = byte_at(b, 2); image > 0; --image) {
    if (b.size() < at + 4) return need_more;
    size_t x = byte_at(b, at) | byte_at(b, at + 1) << 8, y = byte_at(b, at + 2) | byte_at(b, at + 3) << 8;
    at += 4 + x * y * 8;
  }
  return at;
}

size_t dle_length(std::string_view b) {
  if (b.size() < 2) return need_more;
  switch (byte_at(b, 1)) {
    case 0x04: case 0x05:  // DLE EOT n, DLE ENQ n
      return 3;
    case 0x14:  // DLE DC4 fn ...
      if (b.size() < 3) return need_more;
      switch (byte_at(b, 2)) {
        case 1: case 2: return 5;
        case 7: return 4;
        case 8: return 10;
        default: return 3;
      }
    default:
      return 1;  // a DLE that starts no real-time command is data
  }
}

size_t esc_length(std::string_view b) {
  if (b.size() < 2) return need_more;
  switch (byte_at(b, 1)) {
    case ' ': case '!': case '%': case '-': case '3': case '=': case '?': case 'E': case 'G': case 'J':
    case 'K': case 'M': case 'R': case 'T': case 'U': case 'V': case 'a': case 'd': case 'e': case 'r':
    case 't': case 'u': case '{':
      return 3;
    case '$': case '\\': case 'c':  // ESC c 3 n, ESC c 4 n, ESC c 5 n
      return 4;
    case 'p':  // drawer kick: ESC p m t1 t2
      return 5;
    case 'W':
      return 10;
    case '*': {  // ESC * m nL nH: 8-dot modes take a byte a column, 24-dot modes three
      if (b.size() < 3) return need_more;
      return counted(b, 5, byte_at(b, 2) >= 32 ? 3 : 1);
    }
    case '(':
      return counted(b, 5);
    case 'D':
      return nul_terminated(b, 2);
    case '&':
      return user_characters(b);
    default:
      return 2;
  }
}

size_t gs_length(std::string_view b) {
  if (b.size() < 2) return need_more;
  switch (byte_at(b, 1)) {
    case '!': case '#': case '/': case 'B': case 'E': case 'H': case 'I': case 'T': case 'a': case 'b':
    case 'f': case 'h': case 'r': case 'w':
      return 3;
    case '$': case 'L': case 'P': case 'W': case '\\':
      return 4;
    case '^': case 'z':
      return 5;
    case 'g':  // GS g 0 m nL nH, GS g 2 m nL nH
      return 6;
    case 'V': {  // GS V m, or GS V m n for the feed-and-cut functions
      if (b.size() < 3) return need_more;
      size_t m = byte_at(b, 2);
      return m == 0 || m == 1 || m == 48 || m == 49 ? 3 : 4;
    }
    case '(':
      return counted(b, 5);
    case '8': {  // GS 8 L p1 p2 p3 p4: a four-byte count
      if (b.size() < 7) return need_more;
      return 7 + (byte_at(b, 3) | byte_at(b, 4) << 8 | byte_at(b, 5) << 16 | byte_at(b, 6) << 24);
    }
    case '*': {  // GS * x y: x * y * 8 bytes
      if (b.size() < 4) return need_more;
      return 4 + byte_at(b, 2) * byte_at(b, 3) * 8;
    }
    case 'v': {  // GS v 0 m xL xH yL yH: x bytes a row, y rows
      if (b.size() < 8) return need_more;
      return 8 + (byte_at(b, 4) | byte_at(b, 5) << 8) * (byte_at(b, 6) | byte_at(b, 7) << 8);
    }
    case 'k': {  // GS k m: NUL-terminated for m 0..6, GS k m n d1..dn from 65 on
      if (b.size() < 3) return need_more;
      if (byte_at(b, 2) <= 6) return nul_terminated(b, 3);
      return b.size() < 4 ? need_more : 4 + byte_at(b, 3);
    }
    default:
      return 2;
  }
}

size_t fs_length(std::string_view b) {
  if (b.size() < 2) return need_more;
  switch (byte_at(b, 1)) {
    case '!': case '-': case 'C': case 'W':
      return 3;
    case '?': case 'S': case 'p':
      return 4;
    case '2':  // FS 2 c1 c2 and a 24 x 24 dot character
      return 4 + 72;
    case '(':
      return counted(b, 5);
    case 'q':
      return nv_images(b);
    default:
      return 2;
  }
}

}  // namespace

size_t escpos_command_length(std::string_view bytes) {
  if (bytes.empty()) return need_more;
  switch (static_cast<uint8_t>(bytes[0])) {
    case DLE: return dle_length(bytes);
    case ESC: return esc_length(bytes);
    case GS: return gs_length(bytes);
    case FS: return fs_length(bytes);
    default: return 1;
  }
}

}  // namespace enginehost
