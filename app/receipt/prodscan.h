// The product scanner: recognises products that the POS prints over several
// lines. Each product format is a pattern list whose patterns are its
// successive lines; the scanner keeps, for every format, the partial matches
// of the last ten lines and hands each complete product to a callback.
#pragma once

#include "app/receipt/parser.h"

constexpr int SCAN_MAX_FORMATS = 10;
constexpr int SCAN_DEPTH = 10;  // candidates a format keeps; its most lines

struct FORMATREC {
  // A ring: the candidate whose first line was k lines ago sits at
  // (newest + k) % SCAN_DEPTH, so a new line moves no record.
  RESULTREC results[SCAN_DEPTH];
  int newest;
  int patterns;                   // lines of the format; 0: the format never matches
  xwchar_t layout[PARSER_PIECE_SIZE];
  PARSEDPATTERN lines[SCAN_DEPTH];  // the patterns of layout, parsed when it is loaded
};

struct SCANREC {
  FORMATREC formats[SCAN_MAX_FORMATS];
  int formatmax;
  int depth;  // the most lines of any format: set with the layout
};

// Receives a complete product; the record stays the scanner's, which only
// marks it used afterwards: keep its fields by copying them (copyResultRec)
// or by taking them, leaving the record empty.
using scan_product_f = void (*)(RESULTREC *product);

// A scanner starts zeroed (static storage or SCANREC{}); scanInit frees
// whatever candidates it holds and loads the layout afresh.
void scanInit(const xwchar_t *layout, SCANREC *scan);
void scanReinit(const xwchar_t *layout, SCANREC *scan);  // a new product layout
void scanReset(SCANREC *scan);
// length: the line's characters when none of them is a 0 (a line from line
// assembly), or -1 to measure the line up to its 0.
void scanProduct(const xwchar_t *line, scan_product_f callback, SCANREC *scan, int length = -1);
void scanFlush(scan_product_f callback, SCANREC *scan);
