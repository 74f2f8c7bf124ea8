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
  xprint_xfv(to_host, fmt, args);
  return 1;
}
