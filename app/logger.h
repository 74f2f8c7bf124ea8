// The event logger: typed, time-stamped records admitted by class flags and
// appended to the upload buffer, and the last few error texts for display.
#pragma once

#include <cstdint>

#include "bsp/rtc.h"
#include "bsp/xprint.h"

enum logger_type_t : int {
  LOG_NONE = 0,
  LOG_PRN_INPUT = 1,
  LOG_TRIG_EVAL = 2,
  LOG_KBD_INPUT = 3,
  LOG_SCAN_INPUT = 4,
  LOG_MAG_INPUT = 5,
  LOG_BAD_CTRL = 6,
  LOG_PRN_RAW_INPUT = 7,
  LOG_PRN_RAW_OUTPUT = 8,
  LOG_CMD = 9,
  LOG_TRACE = 10,
  LOG_ERROR = 11,
  LOG_CSS = 12,
  LOG_POS_REPLY = 13,
  LOG_RESYNCH = 128,
  LOG_CONFIGURE = 129,
  LOG_TEST = 130,
  LOG_TIMESET = 131,
  LOG_POWERUP = 132,
};

enum logger_flags_t : int {
  LOG_F_STATUS = 1,
  LOG_F_MAG = 2,
  LOG_F_RAW = 4,
  LOG_F_PRN = 8,
  LOG_F_SCAN = 16,
  LOG_F_KBD = 32,
  LOG_F_TRACE = 64,
  LOG_F_CSS = 128,
};

// A record in the upload buffer: type u8, tick count u32, data length u16
// (little-endian), then the data.
constexpr int LOGGER_ENTRY_HEADER_SIZE = 7;
constexpr int LOGGER_MAX_ERRORS = 5;
// The text of a record made by logger_log_f: longer ones are cut there.
constexpr int LOGGER_RECORD_TEXT_MAX = 255;

void logger_init();
void logger_set_flags(int flags);
int logger_get_flags();
void logger_log(int type, const void *ptr, int len);
// False when no record of the type could be taken now (not admitted, or
// the upload buffer has no room even for a record without data): a caller
// may then skip making its text.
bool logger_takes(int type);
void logger_log_fv(int type, const char *fmt, xprint_list args);
void logger_tracev(const char *fmt, xprint_list args);
void logger_errorv(const char *fmt, xprint_list args);
// An error line whose kind a summary of repeats names by `topic` (a
// function, say): app/log_repeats.h counts what a script's runs repeat.
void logger_error_topicv(const char *topic, const char *fmt, xprint_list args);

bool logger_get_error(int i, const char **buf, rtc_t *timestamp);
void logger_terminate();

template <class... A>
void logger_log_f(uint8_t type, const char *fmt, const A &...args) {
  logger_log_fv(type, fmt, xprint_pack(args...));
}
template <class... A>
void logger_trace(const char *fmt, const A &...args) {
  logger_tracev(fmt, xprint_pack(args...));
}
template <class... A>
void logger_error(const char *fmt, const A &...args) {
  logger_errorv(fmt, xprint_pack(args...));
}
template <class... A>
void logger_error_topic(const char *topic, const char *fmt, const A &...args) {
  logger_error_topicv(topic, fmt, xprint_pack(args...));
}
