// The debug-text channel to the host: formatted with xprint, handed over one
// character at a time, nothing buffered. Lines end in "\r\n" where the
// format says so; the texts its conversions put in are shown on one line
// (xprint_texts::one_line), so no text starts a line of its own.
#pragma once

#include "bsp/xprint.h"

int debug_writev(const char *fmt, xprint_list args);

template <class... A>
int debug_write(int /*level*/, const char *fmt, const A &...args) {
  return debug_writev(fmt, xprint_pack(args...));
}

void debug_init();
