// The debug-text channel to the host: formatted with xprint, handed over one
// character at a time, nothing buffered. Lines end in "\r\n" where the
// format says so; the texts its conversions put in are shown on one line
// (xprint_texts::one_line), so no text starts a line of its own.
//
// While a script runs, the layer above may bound the lines written: it sets
// a gate that each line asks. A line the gate holds back is not written but
// costs the work meter what writing it would have, so that a script's
// budget does not hang on which of its lines were shown.
#pragma once

#include "bsp/xprint.h"

enum debug_level : int {
  DEBUG_BOUNDED = 0,  // a gate may hold it back
  DEBUG_ALWAYS = 1,   // never held back: its writer bounds it itself
};

// True: the line is written.
using debug_gate_f = bool (*)();

// 1 when the line was written, 0 when a gate held it back.
int debug_writev(int level, const char *fmt, xprint_list args);

template <class... A>
int debug_write(int level, const char *fmt, const A &...args) {
  return debug_writev(level, fmt, xprint_pack(args...));
}

void debug_init();
// Every line but those of DEBUG_ALWAYS asks `gate` until it is taken away
// (null).
void debug_set_gate(debug_gate_f gate);
