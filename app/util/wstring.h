// String routines for 0-terminated UCS-2 text. A missing string measures and
// compares as empty; a copy with a missing string does nothing.
#pragma once

#include <cstdint>

#include "app/util/xwchar.h"

uint16_t xwcslen(const xwchar_t *s);
xwchar_t *xwcscpy(xwchar_t *dest, const xwchar_t *src);
xwchar_t *xwcscat(xwchar_t *dest, const xwchar_t *src);
// Writes at most n units, the 0 included, so dest always ends within them;
// n = 0 writes nothing.
xwchar_t *xwcsncpy(xwchar_t *dest, const xwchar_t *src, uint16_t n);
int xwcscmp(const xwchar_t *a, const xwchar_t *b);  // 0, 1 (a greater) or -1
