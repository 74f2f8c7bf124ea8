// The block escape language of data-block text: the byte 0xFF introduces a
// one-byte escape code that inserts live values (fields, time and date, a
// literal 0xFF, a length-prefixed run, a reprint). Three readers share it:
// the printer reader below (stepped by the output pump), the render reader
// printer_render_process_text (printer.h) and the keyboard reader
// decode_block (datablocks.h). Every reader stays inside the content it is
// given: a field whose name has no NUL before the end ends the content.
#pragma once

#include <cstdint>

constexpr uint8_t ESCAPE_BYTE = 0xFF;

enum escape_code : uint8_t {
  ESCAPE_FIELD = 0x00,
  ESCAPE_LOCAL_TIME = 0x84,
  ESCAPE_LOCAL_DATE = 0x85,
  ESCAPE_REPRINT = 0x95,
  ESCAPE_UTC_DATE = 0x96,
  ESCAPE_UTC_TIME = 0x97,
  ESCAPE_COUNT_END = 0xFB,
  ESCAPE_COUNT_START = 0xFC,
  ESCAPE_LITERAL = 0xFF,
};

// Field markers after the code byte 0x00.
constexpr char ESCAPE_MARK_HEX = '&';      // the value is hex text turned into bytes
constexpr char ESCAPE_MARK_DECIMAL = '#';  // the value is decimal text turned into bytes
constexpr char ESCAPE_MARK_COMMAND = '@';  // render reader: a command for the host's renderer

constexpr int ESCAPE_FORMAT_CHARS = 6;
constexpr int ESCAPE_FORMAT_SIZE = 1 + ESCAPE_FORMAT_CHARS + 2 + 1;  // "%", up to six, "lf", NUL
constexpr uint16_t ESCAPE_PIECE_SIZE = 256;  // one decoded character or escape
constexpr uint16_t ESCAPE_COUNT_MAX = 255;   // bytes of a counted run
constexpr int ESCAPE_HOST_COMMAND_MAX = 254;  // a longer command, from its at sign, is read as text
constexpr uint16_t ESCAPE_UTF8_MAX = 6;       // bytes gathered without a character are dropped

// A field escape after its code byte: optional marker, optional format, a
// name that runs to its NUL.
struct escape_field_t {
  char marker;                      // one of the markers above, or 0
  char format[ESCAPE_FORMAT_SIZE];  // "%" + the format characters + "lf", or empty
  const char *name;                 // NUL-terminated, inside the content
  uint32_t size;                    // bytes after the code byte, through the name's NUL
};

// Reads the field at `p` (`avail` bytes left). With `markers` false no
// marker is known and such a character begins the name. False when no NUL
// ends the name within `avail`.
bool escape_parse_field(const uint8_t *p, uint32_t avail, bool markers, escape_field_t *field);

// Digit values of the "&" and "#" markers; any other character counts as 0.
uint8_t hex_to_char(char c);
uint8_t num_to_char(char c);
// The bytes of `value` read in pairs by `marker`; an odd last character is
// dropped. Returns the bytes written (at most `max`).
uint16_t escape_decode_marker(char marker, const char *value, uint8_t *out, uint16_t max);

// The text of a time or date escape code into `out`; 0 for any other code.
int escape_clock_text(uint8_t code, char *out, int max);

// The printer reader over one block's content.
struct escape_reader_t {
  const uint8_t *charp;   // next source byte
  const uint8_t *startp;  // start of the character being gathered
  const uint8_t *end;
  bool textescaped;      // the previous byte was the escape byte
  bool count_started;    // a counted run is being collected
  uint8_t count_len;
  uint8_t count_buf[ESCAPE_COUNT_MAX];
};

enum escape_step_t : uint8_t {
  ESCAPE_STEP_NONE,   // nothing to send yet; content remains
  ESCAPE_STEP_PIECE,  // `piece` holds bytes to send
  ESCAPE_STEP_END,    // the content is finished
};

void escape_reader_start(escape_reader_t *reader, const uint8_t *content, uint32_t size);
// Takes at most one byte of text (escapes that produce nothing do not count)
// and gives the printer bytes it decodes to: a character translated for the
// printer with the commands that switch page, region and mode, or an
// escape's bytes as they are. Pieces inside a counted run are collected.
escape_step_t escape_reader_step(escape_reader_t *reader, uint8_t *piece, uint16_t *piece_len);
