#include "app/receipt/tranlines.h"

#include <algorithm>
#include <cstring>

#include "app/util/utf8.h"
#include "bsp/heap.h"

namespace {

// The host's memory tracker lists the lines under this name.
constexpr const char *LINE_TAG = "TL";

char *lines[TRANLINES_MAX_LINES];
int linecount;

}  // namespace

void tranlines_init() { tranlines_clear(); }

void tranlines_clear() {
  for (int i = 0; i < linecount; ++i) {
    heap_free(lines[i], LINE_TAG);
    lines[i] = nullptr;
  }
  linecount = 0;
}

void tranlines_put(const xwchar_t *chars, int len) {
  if (linecount >= TRANLINES_MAX_LINES) return;
  char text[TRANLINES_MAX_BYTES + 1];
  text[0] = '\0';  // the conversion writes its own NUL
  // Every character takes a byte at least, so no more than this many can fit.
  int n = chars ? std::clamp(len, 0, TRANLINES_MAX_BYTES) : 0;
  // Stops before the first character that would not fit whole.
  const size_t size = (chars ? utf8_from_ucs2_len(chars, static_cast<uint16_t>(n), text, sizeof text) : 0) + 1;
  auto *line = static_cast<char *>(heap_alloc(static_cast<uint32_t>(size), LINE_TAG));
  if (!line) return;
  std::memcpy(line, text, size);
  lines[linecount++] = line;
}

const char *tranlines_getutf8(int index) { return index >= 0 && index < linecount ? lines[index] : nullptr; }
