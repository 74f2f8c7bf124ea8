#include "app/blocks/escape.h"

#include <cstring>

#include "app/printer/codepage.h"
#include "app/printer/ctrl.h"
#include "app/printer/printer.h"
#include "app/road/filter.h"
#include "app/road/gizmoio.h"
#include "app/util/utf8.h"
#include "app/value/fields.h"
#include "app/value/vvm_pool.h"
#include "bsp/debug.h"
#include "bsp/rtc.h"
#include "bsp/xprint.h"

namespace {

constexpr uint16_t CHAR_ROOM = 4;           // printer bytes of one translated character
constexpr int FIELD_VALUE_ROOM = ESCAPE_PIECE_SIZE;
constexpr const char POOL_FIELDS[] = "*";            // key:* prints the entry's result fields
constexpr const char POOL_REQUEST[] = ":request.*";  // key::request.* prints its request parameters

bool is_format_char(uint8_t c) { return (c >= '0' && c <= '9') || c == '.'; }

// The key part of a pool name, or false for a name that has none or whose
// rest is not one of the two printing forms.
bool pool_print_form(const char *name, char *key, bool *request) {
  const int key_len = vvm_pool_key_size(name);
  if (key_len < 1 || key_len > VVM_POOL_KEY_MAX) return false;
  const char *rest = name + key_len + 1;
  if (std::strcmp(rest, POOL_FIELDS) == 0)
    *request = false;
  else if (std::strcmp(rest, POOL_REQUEST) == 0)
    *request = true;
  else
    return false;
  std::memcpy(key, name, key_len);
  key[key_len] = '\0';
  return true;
}

// The bytes of a field for the printer and render readers: the resolver's
// text (whatever it leaves, success or not), or its decoded bytes.
uint16_t field_bytes(const escape_field_t &f, uint8_t *out) {
  char value[FIELD_VALUE_ROOM] = "";
  lookup_field_value(f.name, f.format, value, sizeof value, 0);
  if (f.marker == ESCAPE_MARK_HEX || f.marker == ESCAPE_MARK_DECIMAL)
    return escape_decode_marker(f.marker, value, out, ESCAPE_PIECE_SIZE);
  const uint16_t n = static_cast<uint16_t>(strnlen(value, sizeof value - 1));
  std::memcpy(out, value, n);
  return n;
}

// The printer bytes of one character: the commands that switch page, region
// and mode, then the character.
uint16_t translate(xwchar_t code, uint8_t *piece) {
  uint8_t chars[CHAR_ROOM];
  uint16_t chars_len = 0;
  uint16_t page = CTRL_NO_CHANGE, region = CTRL_NO_CHANGE;
  uint8_t flags = 0;
  char_translate(code, chars, &chars_len, CHAR_ROOM, &page, &region, &flags);
  uint16_t len = 0;
  ctrlFormatOutput(piece, &len, ESCAPE_PIECE_SIZE, chars, chars_len, page, region, flags);
  return len;
}

// Decodes the gathered bytes when they make a character; the bytes it took
// leave the gathered run.
bool gathered_char(const uint8_t *&startp, const uint8_t *charp, xwchar_t *code) {
  const auto gathered = static_cast<uint16_t>(charp - startp);
  if (gathered == 0) return false;
  uint16_t used = 0;
  if (utf8_to_codepoint(reinterpret_cast<const char *>(startp), gathered, code, &used) != 0) {
    if (gathered >= ESCAPE_UTF8_MAX) startp = charp;  // never a character: dropped
    return false;
  }
  startp += (used == 0 || used > gathered) ? gathered : used;
  return true;
}

void count_add(escape_reader_t *r, const uint8_t *piece, uint16_t len) {
  if (r->count_len + len > ESCAPE_COUNT_MAX) return;  // a piece that does not fit is lost whole
  std::memcpy(r->count_buf + r->count_len, piece, len);
  r->count_len = static_cast<uint8_t>(r->count_len + len);
}

// The escape whose code is the byte before charp. Returns false when the
// content ends inside it.
bool printer_escape(escape_reader_t *r, uint8_t code, uint8_t *piece, uint16_t *len) {
  *len = 0;
  const auto avail = static_cast<uint32_t>(r->end - r->charp);
  switch (code) {
    case ESCAPE_LITERAL:
      piece[(*len)++] = ESCAPE_BYTE;
      return true;
    case ESCAPE_FIELD: {
      escape_field_t f;
      if (!escape_parse_field(r->charp, avail, true, &f)) return false;
      r->charp += f.size;
      char key[VVM_POOL_KEY_MAX + 1];
      bool request = false;
      if (pool_print_form(f.name, key, &request))
        vvm_pool_print_fields(PRMPORT, key, request);
      else
        *len = field_bytes(f, piece);
      return true;
    }
    case ESCAPE_REPRINT:
      filterReprint();
      return true;
    case ESCAPE_COUNT_START:
      r->count_started = true;
      r->count_len = 0;
      return true;
    case ESCAPE_COUNT_END:
      if (!r->count_started) return true;
      r->count_started = false;
      piece[0] = r->count_len;
      std::memcpy(piece + 1, r->count_buf, r->count_len);
      *len = static_cast<uint16_t>(1 + r->count_len);
      return true;
    default: {
      const int n = escape_clock_text(code, reinterpret_cast<char *>(piece), ESCAPE_PIECE_SIZE);
      *len = static_cast<uint16_t>(n > 0 ? n : 0);
      return true;
    }
  }
}

}  // namespace

bool escape_parse_field(const uint8_t *p, uint32_t avail, bool markers, escape_field_t *field) {
  if (!p || !field) return false;
  uint32_t i = 0;
  field->marker = 0;
  field->format[0] = '\0';
  if (markers && i < avail && (p[i] == ESCAPE_MARK_HEX || p[i] == ESCAPE_MARK_DECIMAL))
    field->marker = static_cast<char>(p[i++]);
  int fchars = 0;
  while (i < avail && fchars < ESCAPE_FORMAT_CHARS && is_format_char(p[i]))
    field->format[1 + fchars++] = static_cast<char>(p[i++]);
  if (fchars > 0) {
    field->format[0] = '%';
    std::memcpy(field->format + 1 + fchars, "lf", 3);
  }
  const auto *nul = static_cast<const uint8_t *>(i < avail ? std::memchr(p + i, 0, avail - i) : nullptr);
  if (!nul) return false;
  field->name = reinterpret_cast<const char *>(p + i);
  field->size = static_cast<uint32_t>(nul - p) + 1;
  return true;
}

uint8_t hex_to_char(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

uint8_t num_to_char(char c) { return c >= '0' && c <= '9' ? static_cast<uint8_t>(c - '0') : 0; }

uint16_t escape_decode_marker(char marker, const char *value, uint8_t *out, uint16_t max) {
  if (!value || !out) return 0;
  const bool hex = marker == ESCAPE_MARK_HEX;
  const uint8_t base = hex ? 16 : 10;
  uint16_t n = 0;
  for (const char *p = value; p[0] && p[1] && n < max; p += 2)
    out[n++] = hex ? static_cast<uint8_t>(hex_to_char(p[0]) * base + hex_to_char(p[1]))
                   : static_cast<uint8_t>(num_to_char(p[0]) * base + num_to_char(p[1]));
  return n;
}

int escape_clock_text(uint8_t code, char *out, int max) {
  rtc_t t{};
  switch (code) {
    case ESCAPE_LOCAL_TIME:
    case ESCAPE_LOCAL_DATE: rtc_localtime(&t); break;
    case ESCAPE_UTC_TIME:
    case ESCAPE_UTC_DATE: rtc_utctime(&t); break;
    default: return 0;
  }
  if (code == ESCAPE_LOCAL_TIME || code == ESCAPE_UTC_TIME)
    xprint_snf(out, max, "%u:%02u:%02u", t.hour, t.min, t.sec);
  else
    xprint_snf(out, max, "%u/%u/%02u", t.mday, t.mon, t.year);
  return static_cast<int>(strnlen(out, max));
}

void escape_reader_start(escape_reader_t *r, const uint8_t *content, uint32_t size) {
  r->charp = r->startp = content;
  r->end = content + size;
  r->textescaped = false;
  r->count_started = false;
  r->count_len = 0;
}

escape_step_t escape_reader_step(escape_reader_t *r, uint8_t *piece, uint16_t *piece_len) {
  uint16_t len = 0;
  bool ready = false;
  while (!ready) {
    xwchar_t code = 0;
    if (!r->textescaped && gathered_char(r->startp, r->charp, &code)) {
      len = translate(code, piece);
      ready = true;
      break;
    }
    if (r->charp >= r->end) {
      r->startp = r->charp;  // a character cut off by the end is dropped
      return ESCAPE_STEP_END;
    }
    const uint8_t b = *r->charp++;
    if (r->textescaped) {
      r->textescaped = false;
      if (!printer_escape(r, b, piece, &len)) {
        r->charp = r->startp = r->end;  // a field without its NUL ends the content
        return ESCAPE_STEP_END;
      }
      r->startp = r->charp;
      ready = len > 0;
    } else if (b == ESCAPE_BYTE) {
      r->startp = r->charp;  // bytes of a character left incomplete are dropped
      r->textescaped = true;
    } else {
      if (gathered_char(r->startp, r->charp, &code)) {
        len = translate(code, piece);
        ready = true;
      }
      break;  // one byte of text a step
    }
  }
  if (!ready) return ESCAPE_STEP_NONE;
  // The counting escapes themselves are not collected; pieces between them are.
  if (r->count_started) {
    count_add(r, piece, len);
    return ESCAPE_STEP_NONE;
  }
  *piece_len = len;
  return ESCAPE_STEP_PIECE;
}

void printer_render_process_text(const uint8_t *text, int length, render_sink_f sink) {
  if (!text || length <= 0 || !sink) return;
  debug_write(0, "printer render text %d bytes\r\n", length);
  const uint8_t *p = text;
  const uint8_t *end = text + length;
  const uint8_t *startp = p;
  uint8_t out[ESCAPE_PIECE_SIZE];
  while (p < end) {
    if (*p != ESCAPE_BYTE) {
      ++p;
      xwchar_t code = 0;
      while (gathered_char(startp, p, &code)) sink(code);
      continue;
    }
    if (p + 1 >= end) break;  // a lone escape byte at the end
    const uint8_t code = p[1];
    p += 2;
    startp = p;
    debug_write(0, "charp=%x\r\n", code);
    uint16_t n = 0;
    if (code == ESCAPE_LITERAL) {
      out[n++] = ESCAPE_BYTE;
    } else if (code == ESCAPE_FIELD) {
      const auto avail = static_cast<uint32_t>(end - p);
      if (avail > 0 && *p == ESCAPE_MARK_COMMAND) {
        const auto *nul = static_cast<const uint8_t *>(
            std::memchr(p, 0, avail < ESCAPE_HOST_COMMAND_MAX ? avail : ESCAPE_HOST_COMMAND_MAX));
        if (!nul && avail < ESCAPE_HOST_COMMAND_MAX) break;  // the content ends inside the command
        if (!nul) {
          debug_write(0, "Command : (%d)\r\n", ESCAPE_HOST_COMMAND_MAX);
          startp = ++p;  // too long: what follows the at sign is text
          continue;
        }
        const auto cmd_len = static_cast<int>(nul - p);
        sink(ESCAPE_BYTE);
        for (const uint8_t *c = p; c < nul; ++c) sink(*c);
        sink(0);
        debug_write(0, "Command : %s %d\r\n", reinterpret_cast<const char *>(p), cmd_len);
        p = startp = nul + 1;
        continue;
      }
      escape_field_t f;
      if (!escape_parse_field(p, avail, true, &f)) break;  // no NUL: the content ends
      p = startp = p + f.size;
      char key[VVM_POOL_KEY_MAX + 1];
      bool request = false;
      if (!pool_print_form(f.name, key, &request)) n = field_bytes(f, out);
    } else {
      const int len = escape_clock_text(code, reinterpret_cast<char *>(out), sizeof out);
      n = static_cast<uint16_t>(len > 0 ? len : 0);
    }
    for (uint16_t i = 0; i < n; ++i) sink(out[i]);
    debug_write(0, "Write %d\r\n", n);
  }
}
