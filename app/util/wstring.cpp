#include "app/util/wstring.h"

#include <cstddef>

namespace {

const xwchar_t empty_string[1] = {0};

const xwchar_t *or_empty(const xwchar_t *s) { return s ? s : empty_string; }

size_t length(const xwchar_t *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

uint16_t xwcslen(const xwchar_t *s) { return static_cast<uint16_t>(length(or_empty(s))); }

xwchar_t *xwcscpy(xwchar_t *dest, const xwchar_t *src) {
  if (!dest || !src) return dest;
  size_t i = 0;
  while ((dest[i] = src[i]) != 0) ++i;
  return dest;
}

xwchar_t *xwcscat(xwchar_t *dest, const xwchar_t *src) {
  if (!dest || !src) return dest;
  xwcscpy(dest + length(dest), src);
  return dest;
}

xwchar_t *xwcsncpy(xwchar_t *dest, const xwchar_t *src, uint16_t n) {
  if (!dest || !src || n == 0) return dest;
  uint16_t i = 0;
  for (; i < n - 1 && src[i]; ++i) dest[i] = src[i];
  dest[i] = 0;
  return dest;
}

int xwcscmp(const xwchar_t *a, const xwchar_t *b) {
  a = or_empty(a);
  b = or_empty(b);
  size_t i = 0;
  while (a[i] && a[i] == b[i]) ++i;
  if (a[i] == b[i]) return 0;
  return a[i] > b[i] ? 1 : -1;
}
