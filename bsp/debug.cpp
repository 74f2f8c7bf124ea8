#include "bsp/debug.h"

#include "bsp/slavemain.h"
#include "bsp/work_meter.h"

namespace {

debug_gate_f gate = nullptr;

uint8_t to_host(uint8_t c) {
  slavedbgwrite(c);
  return 1;
}

// The host call each character of a written line is.
uint8_t held_back(uint8_t) {
  work_meter_add(WORK_HOST_CALL);
  return 1;
}

}  // namespace

void debug_init() { gate = nullptr; }

void debug_set_gate(debug_gate_f g) { gate = g; }

int debug_writev(int level, const char *fmt, xprint_list args) {
  // The texts put in come from anywhere (scripts, the value service, the
  // browser's addresses): each message stays the lines its format writes.
  if (gate && level != DEBUG_ALWAYS && !gate()) {
    xprint_xfv(held_back, fmt, args, xprint_texts::one_line);
    return 0;
  }
  xprint_xfv(to_host, fmt, args, xprint_texts::one_line);
  return 1;
}
