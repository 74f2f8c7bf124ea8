#include "app/logger.h"

#include <algorithm>
#include <cstring>

#include "app/log_repeats.h"
#include "bsp/byteorder.h"
#include "bsp/debug.h"
#include "bsp/heap.h"
#include "bsp/timer.h"
#include "support/blob.h"

namespace {

constexpr int log_f_text_size = LOGGER_RECORD_TEXT_MAX + 1;
constexpr int trace_text_size = 512;
constexpr int error_slots = LOGGER_MAX_ERRORS + 1;  // one slot stays free

struct logger_error_t {
  rtc_t timestamp;
  char *message;
};

struct error_ring {
  int head;  // next slot to fill
  int tail;  // oldest kept text; head == tail: empty
  logger_error_t entries[error_slots];
};

int log_flags;
error_ring errors;

bool admitted(int type) {
  switch (type) {
    case LOG_PRN_INPUT: return log_flags & LOG_F_PRN;
    case LOG_KBD_INPUT: return log_flags & LOG_F_KBD;
    case LOG_SCAN_INPUT: return log_flags & LOG_F_SCAN;
    case LOG_MAG_INPUT: return log_flags & LOG_F_MAG;
    case LOG_PRN_RAW_INPUT:
    case LOG_PRN_RAW_OUTPUT: return log_flags & LOG_F_RAW;
    case LOG_BAD_CTRL:
    case LOG_CMD: return true;
    default: return log_flags & LOG_F_STATUS;
  }
}

int error_count() { return (errors.head - errors.tail + error_slots) % error_slots; }

void keep_error(const char *text) {
  if ((errors.head + 1) % error_slots == errors.tail) {
    heap_free(errors.entries[errors.tail].message, HEAP_TAG);
    errors.entries[errors.tail].message = nullptr;
    errors.tail = (errors.tail + 1) % error_slots;
  }
  size_t n = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(heap_alloc(static_cast<uint32_t>(n), HEAP_TAG));
  if (!copy) return;
  std::memcpy(copy, text, n);
  logger_error_t &e = errors.entries[errors.head];
  rtc_utctime(&e.timestamp);
  e.message = copy;
  errors.head = (errors.head + 1) % error_slots;
}

// Appends a record the flags admit. One that cannot fit in the upload
// buffer now is refused whole there, never cut into its 16-bit length: the
// test comes first, so a refused record is neither stamped nor copied.
void put_record(int type, const void *ptr, int len) {
  const uint32_t data_len = ptr && len >= 0 ? static_cast<uint32_t>(len) : 0;
  if (blob_used() + LOGGER_ENTRY_HEADER_SIZE + data_len > BLOB_BUFFER_SIZE) return;
  uint8_t header[LOGGER_ENTRY_HEADER_SIZE];
  header[0] = static_cast<uint8_t>(type);
  put_le32(header + 1, timer_ticks());
  put_le16(header + 5, static_cast<uint16_t>(data_len));
  const blob_t pieces[2] = {{header, LOGGER_ENTRY_HEADER_SIZE}, {data_len ? ptr : nullptr, static_cast<uint16_t>(data_len)}};
  blob_putn(pieces, 2);
}

// Not even a record without data fits: whatever a format gives is refused.
bool log_full() { return blob_used() > BLOB_BUFFER_SIZE - LOGGER_ENTRY_HEADER_SIZE; }

// Formats into a buffer of the given size, cut to fit, and hands the text on.
template <int Size, class Use>
void with_formatted(const char *fmt, xprint_list args, Use use) {
  char text[Size];
  text[0] = '\0';  // what a format that cannot be read leaves
  xprint_snfv(text, Size, fmt, args);
  use(text);
}

// A record's text: a format without a conversion is its own text, cut as the
// formatter would cut it, and needs no copy. One look finds both the first
// '%' and, when there is none, the length.
template <int Size>
void log_formatted(int type, const char *fmt, xprint_list args) {
  if (fmt) {
    const char *stop = strchrnul(fmt, '%');
    if (!*stop) {
      put_record(type, fmt, static_cast<int>(std::min<size_t>(static_cast<size_t>(stop - fmt), Size - 1)));
      return;
    }
  }
  if (log_full()) return;
  with_formatted<Size>(fmt, args, [type](const char *text) { put_record(type, text, static_cast<int>(std::strlen(text))); });
}

// Error lines of scripts' runs are bounded by their kinds (app/log_repeats),
// not by the count of a run's debug lines: a run's stop is always told.
void log_error_text(const char *text) {
  logger_log(LOG_TRACE, text, static_cast<int>(std::strlen(text)));
  debug_write(DEBUG_ALWAYS, "Error : %s\r\n", text);
  keep_error(text);
}

}  // namespace

void logger_init() {
  logger_terminate();
  log_flags = LOG_F_STATUS;
}

void logger_set_flags(int flags) { log_flags = flags; }
int logger_get_flags() { return log_flags; }

void logger_log(int type, const void *ptr, int len) {
  if (admitted(type)) put_record(type, ptr, len);
}

bool logger_takes(int type) { return admitted(type) && !log_full(); }

// A record the flags do not admit is not even formatted.
void logger_log_fv(int type, const char *fmt, xprint_list args) {
  if (admitted(type)) log_formatted<log_f_text_size>(type, fmt, args);
}

void logger_tracev(const char *fmt, xprint_list args) {
  if (admitted(LOG_TRACE)) log_formatted<trace_text_size>(LOG_TRACE, fmt, args);
}

void logger_errorv(const char *fmt, xprint_list args) { logger_error_topicv(nullptr, fmt, args); }

void logger_error_topicv(const char *topic, const char *fmt, xprint_list args) {
  with_formatted<trace_text_size>(fmt, args, [topic](const char *text) {
    if (log_repeats_admit(topic, text)) log_error_text(text);
  });
}

bool logger_get_error(int i, const char **buf, rtc_t *timestamp) {
  if (i < 0 || i >= error_count()) return false;
  const logger_error_t &e = errors.entries[(errors.tail + i) % error_slots];
  if (buf) *buf = e.message;
  if (timestamp) *timestamp = e.timestamp;
  return true;
}

void logger_terminate() {
  log_repeats_reset();
  for (logger_error_t &e : errors.entries) {
    if (e.message) heap_free(e.message, HEAP_TAG);
    e.message = nullptr;
  }
  errors.head = errors.tail = 0;
}
