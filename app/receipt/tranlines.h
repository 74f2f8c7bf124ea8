// The printed lines of the current receipt in UTF-8, for scripts.
#pragma once

#include <cstdint>

#include "app/util/xwchar.h"

constexpr int TRANLINES_MAX_LINES = 100;
// Longest line kept, in UTF-8 bytes without the NUL; longer ones are cut at
// a character boundary.
constexpr int TRANLINES_MAX_BYTES = 127;

void tranlines_init();
void tranlines_clear();
// One line of len UTF-16 units; dropped once the receipt has its 100 lines.
void tranlines_put(const xwchar_t *chars, int len);
// Line index, or null outside 0 .. count - 1.
const char *tranlines_getutf8(int index);
