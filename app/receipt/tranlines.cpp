#include "app/receipt/tranlines.h"

#include <algorithm>
#include <cstring>

#include "app/util/utf8.h"
#include "bsp/heap.h"

namespace {

// The host's memory tracker lists the lines under this name.
constexpr const char *LINE_TAG = "TL";

// A line keeps the units it was given until a script first reads it, and
// from then on its UTF-8 text, in the same block: most receipts' lines are
// never read, and a copy costs far less than the conversion.
struct line_t {
  void *block;
  int units;  // the units the block holds while not yet converted
  bool utf8;  // the block holds the UTF-8 text
};

line_t lines[TRANLINES_MAX_LINES];
int linecount;

// Room for the units and, later, for their UTF-8 text with its NUL: a unit
// takes at most three bytes, the text at most TRANLINES_MAX_BYTES.
size_t block_size(int units) {
  const auto n = static_cast<size_t>(units);
  return std::max(n * sizeof(xwchar_t), std::min<size_t>(3 * n, TRANLINES_MAX_BYTES) + 1);
}

// The text as it was when the line came: up to the first 0 unit, cut before
// a character that would pass TRANLINES_MAX_BYTES.
void convert(line_t &line) {
  char text[TRANLINES_MAX_BYTES + 1];
  const size_t bytes =
      utf8_from_ucs2_len(static_cast<const xwchar_t *>(line.block), static_cast<uint16_t>(line.units), text, sizeof text);
  text[bytes] = '\0';
  std::memcpy(line.block, text, bytes + 1);
  line.utf8 = true;
}

}  // namespace

void tranlines_init() { tranlines_clear(); }

void tranlines_clear() {
  for (int i = 0; i < linecount; ++i) {
    heap_free(lines[i].block, LINE_TAG);
    lines[i] = line_t{};
  }
  linecount = 0;
}

void tranlines_put(const xwchar_t *chars, int len) {
  if (linecount >= TRANLINES_MAX_LINES) return;
  // Every character takes a byte at least, so no more than this many can fit.
  const int n = chars ? std::clamp(len, 0, TRANLINES_MAX_BYTES) : 0;
  void *block = heap_alloc(static_cast<uint32_t>(block_size(n)), LINE_TAG);
  if (!block) return;
  if (n > 0) std::memcpy(block, chars, static_cast<size_t>(n) * sizeof(xwchar_t));
  lines[linecount++] = line_t{block, n, false};
}

const char *tranlines_getutf8(int index) {
  if (index < 0 || index >= linecount) return nullptr;
  line_t &line = lines[index];
  if (!line.utf8) convert(line);
  return static_cast<const char *>(line.block);
}
