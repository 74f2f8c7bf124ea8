#include "app/device/scanner.h"

#include <cstring>

#include "app/config/config.h"
#include "app/device/devmgr.h"
#include "bsp/slavemain.h"
#include "support/properties.h"

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t SPACE = 0x20;
constexpr uint8_t TAB = 0x09;
constexpr int FKEY_COUNT = SCN_F_F12 - SCN_F_F1 + 1;
constexpr int FKEY_BYTE_OFFSET = SCN_FKEY_FIRST - SCN_F_F1;  // framing value to its key byte
constexpr int NO_TEXT = -1;

const property_enum_t scanner_defaultframing_enum[] = {
    {"NONE", SCN_F_NONE, 110}, {"CR", SCN_F_CR, NO_TEXT},      {"LF", SCN_F_LF, NO_TEXT},
    {"CRLF", SCN_F_CRLF, NO_TEXT}, {"SPACE", SCN_F_SPACE, NO_TEXT}, {"TAB", SCN_F_TAB, NO_TEXT},
    {"STXETX", SCN_F_STXETX, NO_TEXT}, {"F1", 7, NO_TEXT},        {"F2", 8, NO_TEXT},
    {"F3", 9, NO_TEXT},        {"F4", 10, NO_TEXT},             {"F5", 11, NO_TEXT},
    {"F6", 12, NO_TEXT},       {"F7", 13, NO_TEXT},             {"F8", 14, NO_TEXT},
    {"F9", 15, NO_TEXT},       {"F10", 16, NO_TEXT},            {"F11", 17, NO_TEXT},
    {"F12", SCN_F_F12, NO_TEXT}, {nullptr, 0, 0},
};

int scantarget_default = SCN_T_NET_SCAN;
// The configured "scanner.framing"; output takes its framing from its callers.
int frame_default = SCN_F_CRLF;
uint8_t line_buf[SCANNER_LINE_MAX];

bool is_fkey(uint8_t c) { return c >= SCN_FKEY_FIRST && c < SCN_FKEY_FIRST + FKEY_COUNT; }

// The bytes that end a line of this framing (STX/ETX: the ETX).
int framing_suffix(int framing, uint8_t *out) {
  switch (framing) {
    case SCN_F_CR: out[0] = CR; return 1;
    case SCN_F_LF: out[0] = LF; return 1;
    case SCN_F_CRLF: out[0] = CR; out[1] = LF; return 2;
    case SCN_F_SPACE: out[0] = SPACE; return 1;
    case SCN_F_TAB: out[0] = TAB; return 1;
    case SCN_F_STXETX: out[0] = SCN_ETX; return 1;
    default:
      if (framing >= SCN_F_F1 && framing <= SCN_F_F12) {
        out[0] = static_cast<uint8_t>(framing + FKEY_BYTE_OFFSET);
        return 1;
      }
      return 0;
  }
}

struct line_builder {
  int len = 0;
  void add(const uint8_t *p, int n) {
    for (int i = 0; i < n && len < SCANNER_LINE_MAX; ++i) line_buf[len++] = p[i];
  }
};

int message_kind(int target) {
  if (target == SCN_T_NET_HID) return DEVMGR_KIND_KEYBOARD;
  if (target == SCN_T_NET_SCAN) return DEVMGR_KIND_SCAN;
  return 0;
}

void send_line(int kind, const uint8_t *line, int n, int framing) {
  line_builder b;
  if (framing == SCN_F_STXETX) b.add(&SCN_STX, 1);
  // The configured prefix is a text of at most its field's size, terminated or not.
  const uint8_t *prefix = config->scanner_prefix;
  b.add(prefix, static_cast<int>(strnlen(reinterpret_cast<const char *>(prefix), sizeof config->scanner_prefix)));
  b.add(line, n);
  uint8_t suffix[2];
  b.add(suffix, framing_suffix(framing, suffix));
  devmgr_pos_send(line_buf, b.len, kind, false);
}

}  // namespace

void scanner_init() {
  scantarget_default = SCN_T_NET_SCAN;
  frame_default = SCN_F_CRLF;
  properties_register_enum("scanner.framing", scanner_defaultframing_enum);
  properties_get_enum("scanner.framing", &frame_default);
}

scanner_frame_t scanner_getframing(const uint8_t *data, int len) {
  if (!data || len <= 0) return SCN_F_NONE;
  const uint8_t last = data[len - 1];
  if (last == LF) return len >= 2 && data[len - 2] == CR ? SCN_F_CRLF : SCN_F_LF;
  if (last == CR) return SCN_F_CR;
  if (last == SPACE) return SCN_F_SPACE;
  if (last == TAB) return SCN_F_TAB;
  if (is_fkey(last)) return static_cast<scanner_frame_t>(SCN_F_F1 + (last - SCN_FKEY_FIRST));
  if (data[0] != SCN_STX) return SCN_F_NONE;
  return last == SCN_ETX && len >= 2 ? SCN_F_STXETX : SCN_F_STX;
}

int scanner_strip_framing(uint8_t *data, int len, int framing) {
  if (!data || len <= 0) return 0;
  uint8_t suffix[2];
  const int tail = framing_suffix(framing, suffix);
  const int head = framing == SCN_F_STXETX || framing == SCN_F_STX ? 1 : 0;
  const int keep = len - head - tail;
  if (keep <= 0) return 0;
  if (head) std::memmove(data, data + head, static_cast<size_t>(keep));
  return keep;
}

void scanner_output_data(int target, const uint8_t *data, int len, int framing) {
  const int kind = message_kind(target);
  if (!data || len <= 0 || kind == 0) return;
  int start = 0;
  for (int i = 0; i <= len; ++i) {
    if (i < len && data[i] != CR && data[i] != LF) continue;
    if (i > start) send_line(kind, data + start, i - start, framing);
    start = i + 1;
  }
}

void scanner_output_default(const uint8_t *data, int len) {
  scanner_output_data(scantarget_default, data, len, slave_scan_framing());
}
