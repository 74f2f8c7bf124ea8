#include "host/windows/receipt_lines.h"

namespace {

constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kGs = 0x1D;
constexpr uint8_t kFs = 0x1C;
constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kDc4 = 0x14;
constexpr uint8_t kDel = 0x7F;

// What a command's bytes so far tell: whether its header is complete, and
// then how many bytes follow it that print nothing.
struct header_end {
  bool complete = false;
  quint64 data = 0;
  bool nul_ended = false;
  bool cut = false;
};

constexpr header_end more() { return {}; }
constexpr header_end skip(quint64 data) { return {true, data, false, false}; }
constexpr header_end nul_ended() { return {true, 0, true, false}; }
constexpr header_end cut(quint64 data) { return {true, data, false, true}; }

quint64 le16(const uint8_t *at) { return at[0] | static_cast<quint64>(at[1]) << 8; }

// Arguments of the commands with a fixed number of them; -1 for the others.
int esc_arguments(uint8_t c) {
  switch (c) {
    case '@': case '<': case '2': case 'L': case 'S': case 0x0C: case 'v':
      return 0;
    case ' ': case '!': case '%': case '-': case '3': case '=': case '?': case 'E': case 'G': case 'J':
    case 'K': case 'M': case 'R': case 'T': case 'U': case 'V': case 'a': case 'd': case 'e': case 'r':
    case 't': case '{': case 'u':
      return 1;
    case '$': case '\\': case 'c':
      return 2;
    case 'p':
      return 3;
    case 'W':
      return 8;
    default:
      return -1;
  }
}

int gs_arguments(uint8_t c) {
  switch (c) {
    case ':': case '<':
      return 0;
    case '!': case 'B': case 'H': case 'I': case 'T': case 'a': case 'b': case 'f': case 'h': case 'r':
    case 'w': case 'j': case 'E': case '/':
      return 1;
    case 'L': case 'P': case 'W': case '$': case '\\':
      return 2;
    case '^': case 'z':
      return 3;
    case 'g':
      return 4;
    default:
      return -1;
  }
}

int fs_arguments(uint8_t c) {
  switch (c) {
    case '&': case '.':
      return 0;
    case '!': case '-': case 'C': case 'W': case '?':
      return 1;
    case 'S': case 'p':
      return 2;
    default:
      return -1;
  }
}

bool cut_with_feed(uint8_t m) { return m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104; }

// h[0] is the prefix, n >= 2 bytes are there. Unknown commands end after
// their second byte.
header_end header_end_of(const uint8_t *h, int n) {
  const uint8_t c = h[1];
  switch (h[0]) {
    case kEsc:
      if (c == 'i' || c == 'm') return cut(0);
      if (const int args = esc_arguments(c); args >= 0) return skip(static_cast<quint64>(args));
      if (c == 'D') return nul_ended();
      if (c == '*') return n < 5 ? more() : skip(le16(h + 3) * (h[2] >= 32 ? 3 : 1));
      if (c == '(') return n < 5 ? more() : skip(le16(h + 3));
      return skip(0);
    case kGs:
      if (const int args = gs_arguments(c); args >= 0) return skip(static_cast<quint64>(args));
      switch (c) {
        case 'V':
          if (n < 3) return more();
          return cut(cut_with_feed(h[2]) ? 1 : 0);
        case 'v':
          return n < 8 ? more() : skip(le16(h + 4) * le16(h + 6));
        case '*':
          return n < 4 ? more() : skip(static_cast<quint64>(h[2]) * h[3] * 8);
        case 'k':
          if (n < 3) return more();
          if (h[2] <= 6) return nul_ended();
          return n < 4 ? more() : skip(h[3]);
        case '(':
          return n < 5 ? more() : skip(le16(h + 3));
        case '8':
          if (n < 3) return more();
          if (h[2] != 'L') return skip(0);
          return n < 7 ? more() : skip(le16(h + 3) | le16(h + 5) << 16);
        default:
          return skip(0);
      }
    case kFs:
      if (const int args = fs_arguments(c); args >= 0) return skip(static_cast<quint64>(args));
      if (c == '2') return skip(2 + 72);
      if (c == '(') return n < 5 ? more() : skip(le16(h + 3));
      return skip(0);
    case kDle:
      return skip(c == kDc4 ? 3 : 1);
    default:
      return skip(0);
  }
}

}  // namespace

QStringList receipt_lines::feed(QByteArrayView bytes, quint32 now) {
  QStringList lines;
  if (bytes.isEmpty()) return lines;
  if (fed_ && now - last_ > kPauseMs) pause(lines);
  fed_ = true;
  last_ = now;
  for (const char c : bytes) take(static_cast<uint8_t>(c), lines);
  return lines;
}

void receipt_lines::pause(QStringList &lines) {
  mode_ = mode::text;
  head_size_ = 0;
  data_left_ = 0;
  end_line(lines);
}

void receipt_lines::end_line(QStringList &lines) {
  if (line_.isEmpty()) return;
  lines << QString::fromLatin1(line_);
  line_.clear();
}

void receipt_lines::take(uint8_t c, QStringList &lines) {
  switch (mode_) {
    case mode::data:
      if (--data_left_ == 0) mode_ = mode::text;
      return;
    case mode::nul_ended:
      if (c == 0 || --nul_left_ == 0) mode_ = mode::text;
      return;
    case mode::header:
      header_byte(c, lines);
      return;
    case mode::text:
      break;
  }
  if (c == kLf) {
    lines << QString::fromLatin1(line_);
    line_.clear();
  } else if (c == kEsc || c == kGs || c == kFs || c == kDle) {
    mode_ = mode::header;
    head_[0] = c;
    head_size_ = 1;
  } else if (c >= 0x20 && c != kDel) {
    line_.append(static_cast<char>(c));
    if (line_.size() >= kMaxLineBytes) end_line(lines);
  }
  // Other control bytes, CR among them, print nothing.
}

void receipt_lines::header_byte(uint8_t c, QStringList &lines) {
  // DLE is a command only before EOT, ENQ and DC4; else it prints nothing
  // and the byte after it is read as usual.
  if (head_[0] == kDle && c != kEot && c != kEnq && c != kDc4) {
    mode_ = mode::text;
    head_size_ = 0;
    take(c, lines);
    return;
  }
  head_[static_cast<std::size_t>(head_size_++)] = c;
  header_end end = header_end_of(head_.data(), head_size_);
  if (!end.complete && head_size_ == static_cast<int>(head_.size())) end = skip(0);
  if (!end.complete) return;
  head_size_ = 0;
  if (end.cut) {
    end_line(lines);
    lines << kCutLine;
  }
  if (end.nul_ended) {
    mode_ = mode::nul_ended;
    nul_left_ = kMaxNulEnded;
    return;
  }
  data_left_ = end.data;
  mode_ = data_left_ > 0 ? mode::data : mode::text;
}
