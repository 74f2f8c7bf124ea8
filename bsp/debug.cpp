#include "bsp/debug.h"

#include "bsp/slavemain.h"

namespace {
uint8_t to_host(uint8_t c) {
  slavedbgwrite(c);
  return 1;
}
}  // namespace

void debug_init() {}

int debug_writev(const char *fmt, xprint_list args) {
  // The texts put in come from anywhere (scripts, the value service, the
  // browser's addresses): each message stays the lines its format writes.
  xprint_xfv(to_host, fmt, args, xprint_texts::one_line);
  return 1;
}
