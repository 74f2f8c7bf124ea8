#include "app/receipt/prodscan.h"

#include <cstring>

namespace {

RESULTREC res;  // the captures of the line being parsed

// The candidate whose first line was `age` lines ago.
RESULTREC &candidate_at(FORMATREC *format, int age) {
  const int at = format->newest + age;  // both below SCAN_DEPTH
  return format->results[at < SCAN_DEPTH ? at : at - SCAN_DEPTH];
}

void free_candidates(FORMATREC *format) {
  for (RESULTREC &candidate : format->results) clearResultRec(&candidate);
}

void scanProductFormat(FORMATREC *format, const PARSERLINE &line, bool usable) {
  // The oldest candidate drops out and its slot takes the new line's.
  format->newest = format->newest > 0 ? format->newest - 1 : SCAN_DEPTH - 1;
  RESULTREC &fresh = candidate_at(format, 0);
  // Cleared, a candidate is all zeros: its fields are freed and emptied.
  clearResultRec(&fresh);
  // A format without lines keeps no candidates, so it can never hold back
  // the products of the others.
  if (format->patterns == 0) return;
  fresh.ok = usable;
  for (int i = 0; i < format->patterns; ++i) {
    RESULTREC &candidate = candidate_at(format, i);
    if (!candidate.ok) continue;
    clearResultRec(&res);
    if (usable && parser_match_line(&line, &format->lines[i], i, &res) == 1) {
      merge_results(&candidate, &res);
    } else {
      candidate.ok = false;
    }
  }
  clearResultRec(&res);
  RESULTREC &complete = candidate_at(format, format->patterns - 1);
  if (complete.ok) complete.ready = true;
}

// Parses the format's patterns once, for every line to come: how many it has.
int compile_patterns(FORMATREC *format) {
  int n = 0;
  for (; n < SCAN_DEPTH; ++n) {
    parser_compile(format->layout, n, &format->lines[n]);
    if (format->lines[n].state < 0) break;
  }
  return n;
}

// Hands out complete products, deepest first; see the header.
void hand_out_ready(scan_product_f callback, SCANREC *scan, bool flush) {
  int depth = scan->depth;
  while (depth > 0) {
    int counted = 0;
    FORMATREC *chosen = nullptr;
    for (int f = 0; f < scan->formatmax; ++f) {
      FORMATREC *format = &scan->formats[f];
      const RESULTREC &candidate = candidate_at(format, depth - 1);
      if (format->patterns == 0 || !candidate.ok) continue;
      ++counted;
      if (candidate.ready && (flush || counted == 1)) chosen = format;
    }
    if (!chosen) {
      --depth;
      continue;
    }
    if (callback) callback(&candidate_at(chosen, depth - 1));
    const int used = chosen->patterns;
    for (int f = 0; f < scan->formatmax; ++f) {
      for (int k = depth - 1; k >= 0 && k >= depth - used; --k) {
        RESULTREC &used_up = candidate_at(&scan->formats[f], k);
        used_up.ok = false;
        used_up.ready = false;
      }
    }
    depth -= used;
  }
}

// Only a ready candidate is handed out: most lines complete none.
void hand_out(scan_product_f callback, SCANREC *scan, bool flush) {
  for (int f = 0; f < scan->formatmax; ++f) {
    for (int k = 0; k < scan->depth; ++k) {
      if (candidate_at(&scan->formats[f], k).ready) {
        hand_out_ready(callback, scan, flush);
        return;
      }
    }
  }
}

}  // namespace

void scanInit(const xwchar_t *layout, SCANREC *scan) {
  if (!scan) return;
  scanReset(scan);  // the filter calls this again with each new configuration
  std::memset(scan, 0, sizeof *scan);
  scanReinit(layout, scan);
}

void scanReinit(const xwchar_t *layout, SCANREC *scan) {
  if (!scan) return;
  for (int f = 0; f < scan->formatmax; ++f) free_candidates(&scan->formats[f]);
  scan->formatmax = 0;
  scan->depth = 0;
  xwchar_t piece[PARSER_PIECE_SIZE];
  for (int f = 0; f < SCAN_MAX_FORMATS && getformat(layout, piece, PARSER_PIECE_SIZE, f); ++f) {
    FORMATREC *format = &scan->formats[f];
    std::memset(format, 0, sizeof *format);
    std::memcpy(format->layout, piece, sizeof piece);
    format->patterns = compile_patterns(format);
    scan->formatmax = f + 1;
    if (format->patterns > scan->depth) scan->depth = format->patterns;
  }
}

void scanReset(SCANREC *scan) {
  if (!scan) return;
  // Formats past formatmax were emptied when the layout was loaded.
  for (int f = 0; f < scan->formatmax; ++f) free_candidates(&scan->formats[f]);
  clearResultRec(&res);
}

void scanProduct(const xwchar_t *line, scan_product_f callback, SCANREC *scan, int length) {
  if (!scan) return;
  // Measured once for every format's patterns.
  PARSERLINE measured;
  parser_line_sized(line, length, &measured);
  const bool usable = line && measured.length <= PARSER_LINE_MAX;
  for (int f = 0; f < scan->formatmax; ++f) scanProductFormat(&scan->formats[f], measured, usable);
  hand_out(callback, scan, false);
}

void scanFlush(scan_product_f callback, SCANREC *scan) {
  if (scan) hand_out(callback, scan, true);
}
