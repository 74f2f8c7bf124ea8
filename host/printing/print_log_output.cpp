#include "host/printing/print_log_output.h"

#include "host/core/shown_byte.h"

namespace {
constexpr uint8_t kLineFeed = 10;
}  // namespace

void print_log_output::drain(ring_buff &ring, QIODevice *copy) {
  QString text;
  uint8_t c = 0;
  while (take_byte(ring, copy, c)) {
    text += shown_byte(c);
    if (c == kLineFeed) {
      emit line(text);
      text.clear();
    }
  }
  if (!text.isEmpty()) emit partial(text);
}
