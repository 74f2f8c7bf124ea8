#include "app/value/fields.h"

#include <cstdlib>
#include <cstring>

#include "app/blocks/datablocks.h"
#include "app/printer/printer.h"
#include "app/receipt/chit.h"
#include "app/value/vtable.h"
#include "bsp/xprint.h"

namespace {

constexpr size_t FIELD_NAME_SIZE = 256;  // a longer name names no field
constexpr char DIGITS_ONLY = '#';        // a trailing '#' keeps only the number's characters

}  // namespace

// The parameters of the print job being printed are the one field source so
// far; the value pool and the transaction data come with their modules.
bool lookup_field_value(const char *name, const char *format, char *buffer, int size, int instance) {
  if (!name || !name[0] || !buffer || size <= 0) return false;
  buffer[0] = '\0';
  const size_t len = strnlen(name, FIELD_NAME_SIZE);
  if (len >= FIELD_NAME_SIZE) return false;
  char key[FIELD_NAME_SIZE];
  std::memcpy(key, name, len + 1);
  const bool digits = key[len - 1] == DIGITS_ONLY;
  if (digits) key[len - 1] = '\0';

  const chitq_chit_t *job = printerCurrentChit();
  const char *value = job && job->params ? vtable_get_utf8(job->params, key, instance) : nullptr;
  if (!value) return false;
  const size_t n = strnlen(value, static_cast<size_t>(size - 1));
  std::memcpy(buffer, value, n);
  buffer[n] = '\0';
  if (format && format[0]) xprint_snf(buffer, size, format, static_cast<int32_t>(std::atol(buffer)));
  if (digits) extract_digits(buffer);
  return true;
}
