#include "lua/engine_glue.h"

#include <chrono>
#include <random>

#include "bsp/cpu_ceiling.h"
#include "bsp/romfs.h"
#include "bsp/xprint.h"

namespace {

// The engine's formatter has no octal: the digits are made here, padded by
// the formatter's own rules (the width counts digits; '0' before a non-zero
// width pads with zeros; a precision changes nothing).
void format_octal(char *out, int size, const char *form, uint32_t n) {
  bool in_precision = false, zero_flag = false, pad_zero = false;
  int width = 0;
  for (const char *p = form + 1; *p != 'o'; ++p) {
    if (*p == '.') {
      in_precision = true;
    } else if (*p >= '0' && *p <= '9') {
      if (in_precision) continue;
      if (*p == '0' && width == 0) {
        zero_flag = true;
      } else {
        width = width * 10 + (*p - '0');
        if (zero_flag) pad_zero = true;
      }
    }
  }
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + (n & 7));
    n >>= 3;
  } while (n != 0);
  int at = 0;
  for (int pad = count; pad < width && at < size - 1; ++pad) out[at++] = pad_zero ? '0' : ' ';
  while (count > 0 && at < size - 1) out[at++] = digits[--count];
  out[at] = '\0';
}

// Octal items that the formatter would stop reading early (a flag) are left
// to it, so they come out as the same text as every other letter's.
bool formatter_reads_whole(const char *form) {
  for (const char *p = form + 1; *p; ++p)
    if (!(*p == '.' || *p == 'l' || (*p >= '0' && *p <= '9'))) return p[1] == '\0';
  return false;
}

}  // namespace

extern "C" {

void engine_glue_number2str(char *out, int size, int32_t n) { xprint_snf(out, size, "%ld", n); }

void engine_glue_pointer2str(char *out, int size, const void *p) { xprint_snf(out, size, "%p", p); }

void engine_glue_format_int(char *out, int size, const char *form, int32_t n) {
  size_t length = 0;
  while (form[length]) ++length;
  if (form[length - 1] == 'o' && formatter_reads_whole(form))
    format_octal(out, size, form, static_cast<uint32_t>(n));
  else
    xprint_snf(out, size, form, n);
}

const char *engine_glue_image_file(const char *path, size_t *length) {
  romfs_data_t file;
  if (romfs_mmap(path, &file) != 0) return nullptr;
  *length = file.len;
  return static_cast<const char *>(file.ptr);
}

const volatile int *engine_glue_ceiling_flag(void) { return cpu_ceiling_flag_address(); }

unsigned int engine_glue_seed(void) {
  unsigned int seed = 0;
  try {
    seed = static_cast<unsigned int>(std::random_device{}());
  } catch (...) {  // no source of entropy: the clock still differs from start to start
    seed = static_cast<unsigned int>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return seed | 1u;
}

}  // extern "C"
