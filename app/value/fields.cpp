#include "app/value/fields.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "app/blocks/datablocks.h"
#include "app/logger.h"
#include "app/printer/printer.h"
#include "app/receipt/chit.h"
#include "app/receipt/receipt.h"
#include "app/receipt/trandata.h"
#include "app/util/saturate.h"
#include "app/value/vtable.h"
#include "app/value/vvm_pool.h"
#include "bsp/heap.h"
#include "bsp/rtc.h"
#include "bsp/slavemain.h"
#include "bsp/xprint.h"
#include "support/properties.h"

namespace {

constexpr size_t FIELD_NAME_SIZE = 256;  // a longer name names no field
constexpr size_t TRAN_NAME_MAX = 63;     // a longer name is no transaction field
constexpr char DIGITS_ONLY = '#';
constexpr char KEY_SEPARATOR = ':';
constexpr const char *ENGINE_ID_FIELD = "setup.position";
constexpr const char *PROPERTY_PREFIX = "properties.";
constexpr const char *ENV_PREFIX = "env.";
constexpr const char *SITE_PARAM_PREFIX = "param.";
constexpr int FORMAT_SIZE = 32;
constexpr int FORMAT_FIELD_MAX = 127;  // width or precision taken from data
constexpr int TIME_LOCAL_SIZE = 20;    // "2026-01-02T03:04:05" and NUL
constexpr int TIME_UTC_SIZE = 21;      // the same with "Z"
constexpr int HEAP_TEXT_SIZE = 12;
constexpr int FLAG_TEXT_SIZE = 2;
constexpr int SHORT_YEAR_BASE = 2000;  // a clock year below 100 counts from here

void copy_cut(char *buffer, int size, const char *value) {
  const size_t n = strnlen(value, static_cast<size_t>(size - 1));
  std::memcpy(buffer, value, n);
  buffer[n] = '\0';
}

bool starts_with(const char *text, const char *prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Words of a property name that mark a secret ("link.key", "api_token"):
// such a setting is never printed or sent through a field name.
bool secret_property(const char *name) {
  char word[FIELD_NAME_SIZE];
  size_t n = 0;
  for (const char *p = name;; ++p) {
    const char c = *p;
    if (std::isalnum(static_cast<unsigned char>(c)) && n + 1 < sizeof word) {
      word[n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      continue;
    }
    word[n] = '\0';
    const bool key =
        (n >= 3 && std::strcmp(word + n - 3, "key") == 0) || (n >= 4 && std::strcmp(word + n - 4, "keys") == 0);
    if (key || std::strstr(word, "secret") || std::strstr(word, "passw") || std::strstr(word, "passphrase") ||
        std::strstr(word, "pwd") || std::strstr(word, "token") || std::strstr(word, "credential") ||
        std::strcmp(word, "pin") == 0)
      return true;
    n = 0;
    if (!c) return false;
  }
}

// Copies `format`, holding every width and precision to `limit`, so that a
// format from a data block cannot ask the formatter for more than fits.
void clamp_format(const char *format, char *out, int limit) {
  int w = 0;
  auto put = [&](char c) {
    if (w + 1 < FORMAT_SIZE) out[w++] = c;
  };
  auto put_number = [&](const char *&p) {
    int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value >= limit ? limit : value * 10 + (*p - '0');
    if (value > limit) value = limit;
    char digits[12];
    xprint_snf(digits, sizeof digits, "%d", value);
    for (const char *d = digits; *d; ++d) put(*d);
  };
  for (const char *p = format; *p;) {
    if (*p != '%') {
      put(*p++);
      continue;
    }
    put(*p++);
    while (*p == '0') put(*p++);
    if (*p >= '1' && *p <= '9') put_number(p);
    if (*p == '.') {
      put(*p++);
      if (*p >= '0' && *p <= '9') put_number(p);
    }
  }
  out[w] = '\0';
}

void format_number(const char *format, char *buffer, int size) {
  char clamped[FORMAT_SIZE];
  const int limit = size - 1 < FORMAT_FIELD_MAX ? size - 1 : FORMAT_FIELD_MAX;
  clamp_format(format, clamped, limit);
  const int32_t number = saturate_i32(std::strtoll(buffer, nullptr, 10));
  xprint_snf(buffer, size, clamped, number);
}

bool from_job(const char *name, char *buffer, int size, int instance) {
  const chitq_chit_t *job = printerCurrentChit();
  const char *value = job && job->params ? vtable_get_utf8(job->params, name, instance) : nullptr;
  if (!value) return false;
  copy_cut(buffer, size, value);
  return true;
}

// "key:field" from the pool; a name without a key part from the
// transaction data.
bool from_pool_or_transaction(const char *name, char *buffer, int size, int instance) {
  const int key_len = vvm_pool_key_size(name);
  if (key_len >= 1 && key_len <= VVM_POOL_KEY_MAX) {
    char key[VVM_POOL_KEY_MAX + 1];
    std::memcpy(key, name, static_cast<size_t>(key_len));
    key[key_len] = '\0';
    const char *field = name + key_len + 1;
    if (strnlen(field, VVM_POOL_KEY_MAX + 1) > VVM_POOL_KEY_MAX) return false;
    const uint16_t room = static_cast<uint16_t>(size > UINT16_MAX ? UINT16_MAX : size);
    return vvm_pool_get_u(key, field, buffer, room, instance);
  }
  if (key_len != 0 || std::strlen(name) > TRAN_NAME_MAX) return false;
  const char *value = trandata_utf8_get_utf8(name, instance);
  if (!value) return false;
  copy_cut(buffer, size, value);
  return true;
}

// The engine's id and properties fill the buffer but count as absent.
bool by_name(const char *name, char *buffer, int size) {
  if (std::strcmp(name, ENGINE_ID_FIELD) == 0) {
    xprint_snf(buffer, size, "%d", slave_id());
    return false;
  }
  if (starts_with(name, PROPERTY_PREFIX)) {
    const char *property = name + std::strlen(PROPERTY_PREFIX);
    const char *value = secret_property(property) ? nullptr : properties_get(property);
    if (value) copy_cut(buffer, size, value);
    return false;
  }
  if (starts_with(name, ENV_PREFIX)) {
    if (get_env_by_name(name + std::strlen(ENV_PREFIX), buffer, size)) return true;
    logger_error("Invalid env param - %s", name);
  }
  return false;
}

uint32_t heap_in_use;
void count_block(const heap_block_info_t *info) { heap_in_use += info->size; }

bool clock_text(char *buffer, int size, bool utc) {
  rtc_t t;
  if (utc)
    rtc_utctime(&t);
  else
    rtc_localtime(&t);
  const int year = t.year < 100 ? t.year + SHORT_YEAR_BASE : t.year;
  xprint_snf(buffer, size, utc ? "%04d-%02d-%02dT%02d:%02d:%02dZ" : "%04d-%02d-%02dT%02d:%02d:%02d", year, t.mon,
             t.mday, t.hour, t.min, t.sec);
  return true;
}

}  // namespace

bool lookup_field_value(const char *name, const char *format, char *buffer, int size, int instance) {
  if (!buffer || size <= 0) return false;
  buffer[0] = '\0';
  if (!name || !name[0]) return false;
  const size_t len = strnlen(name, FIELD_NAME_SIZE);
  if (len >= FIELD_NAME_SIZE) return false;
  char key[FIELD_NAME_SIZE];
  std::memcpy(key, name, len + 1);
  const bool digits = key[len - 1] == DIGITS_ONLY;
  if (digits) key[len - 1] = '\0';
  if (!key[0]) return false;

  bool found = from_job(key, buffer, size, instance) || from_pool_or_transaction(key, buffer, size, instance);
  if (!found) {
    buffer[0] = '\0';
    found = by_name(key, buffer, size);
  }
  if (found && format && format[0]) format_number(format, buffer, size);
  if (digits && size >= FLAG_TEXT_SIZE) extract_digits(buffer);  // its "0" needs two bytes
  return found;
}

bool get_env_by_name(const char *name, char *buffer, int size) {
  if (!buffer || size <= 0) return false;
  buffer[0] = '\0';
  if (!name) return false;
  if (std::strcmp(name, "time_local") == 0) return size >= TIME_LOCAL_SIZE && clock_text(buffer, size, false);
  if (std::strcmp(name, "time_utc") == 0) return size >= TIME_UTC_SIZE && clock_text(buffer, size, true);
  if (std::strcmp(name, "heap") == 0) {
    if (size < HEAP_TEXT_SIZE) return false;
    heap_in_use = 0;
    heap_traverse_blocks(0, count_block);
    xprint_snf(buffer, size, "%u", heap_in_use);
    return true;
  }
  if (starts_with(name, SITE_PARAM_PREFIX)) {
    const char *value = find_param(name + std::strlen(SITE_PARAM_PREFIX));
    if (!value || std::strlen(value) + 1 > static_cast<size_t>(size)) return false;
    std::strcpy(buffer, value);
    return true;
  }
  if (std::strcmp(name, "duplicate") == 0) {
    if (size < FLAG_TEXT_SIZE) return false;
    buffer[0] = receiptIsDuplicate() ? '1' : '0';
    buffer[1] = '\0';
    return true;
  }
  return false;
}
