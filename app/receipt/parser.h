// Receipt line patterns: splitting pattern lists and product layouts,
// matching one UCS-2 line against a pattern, and the records that hold what
// a match captured under its labels.
#pragma once

#include <cstdint>

#include "app/util/xwchar.h"

constexpr int PARSER_MAX_FIELDS = 12;      // descriptors in a part; captures in a record
constexpr int PARSER_PIECE_SIZE = 128;     // a pattern or format holds at most 127 characters
constexpr int PARSER_TEXT_MAX = 127;       // a capture is cut to this
constexpr int PARSER_LABEL_SIZE = 10;      // 9 characters, the modifier counted, and the 0
constexpr uint16_t PARSER_LINE_MAX = 512;  // longer lines match nothing (line assembly keeps 511)
constexpr uint16_t PARSER_LIST_MAX = 2048; // a list's pieces lie in its first 2048 characters
// Every descriptor tried, '*' spans included, is a step; a line that needs
// more steps than this against one pattern does not match it. Failed
// (descriptor, position) pairs are remembered, so a sane pattern stays far
// below: a dozen '*' on a full line take about 1.4 million without the cap.
constexpr uint32_t PARSER_STEP_CAP = 200000;

constexpr xwchar_t PARSER_LIST_SEPARATOR = ',';
constexpr xwchar_t PARSER_FORMAT_SEPARATOR = ':';

struct FIELDSTRUCT {
  uint8_t modifier;  // '+', '-' or 0
  xwchar_t *label;   // heap text owned by the record, or null
  xwchar_t *text;    // heap text owned by the record, or null
};

struct RESULTREC {
  FIELDSTRUCT fields[PARSER_MAX_FIELDS];
  int fieldcount;  // one above the highest index used
  bool ok;
  bool ready;
};

// 1: the line matches pattern `index` of the list and the captures are in
// rec (stored only on a match); 0: no match; -1: no pattern of that index.
// A pattern that does not parse, or has more than 12 descriptors in a part,
// or an empty match part, matches nothing.
int parsetext(const xwchar_t *line, const xwchar_t *patterns, int index, RESULTREC *rec);

// One descriptor of a parsed pattern: its type character sits at
// fielddefindex of the pattern and its type part (a whole literal with its
// quotes) is fielddeflen characters long.
struct PARSERFIELD {
  uint8_t modifier;
  uint8_t fielddefindex;
  xwchar_t type;
  int fielddeflen;
  xwchar_t label[PARSER_LABEL_SIZE];
  uint8_t label_len;
  int minlen;
  int maxlen;
  xwchar_t first;  // a literal's folded first character that the line must show; 0: none known
};

// The descriptors of a pattern's match or exclusion part.
struct PARSERPART {
  PARSERFIELD fields[PARSER_MAX_FIELDS];
  int count;
  // At most one '*': the part cannot come near the step cap on any line, so
  // its '*' may pass over spans that cannot lead to a match without trying
  // (and counting) them.
  bool uncapped;
  // Descriptors after the last '*', when none of them is a literal (so none
  // takes a space unless a number separator is one); -1 otherwise.
  int plain_tail;
};

// A pattern parsed once for matching against many lines: parsetext without
// splitting and parsing the list on every line. Filled by parser_compile;
// read by the matcher only.
struct PARSEDPATTERN {
  xwchar_t text[PARSER_PIECE_SIZE];
  int length;
  int state;  // as parsetext would answer before looking at a line: -1, 0 (matches nothing) or 1
  bool needs_digit;  // the match part holds a number: a line without a digit cannot match
  PARSERPART match;
  PARSERPART exclude;
};

void parser_compile(const xwchar_t *patterns, int index, PARSEDPATTERN *out);
// parsetext of the compiled pattern; `index` only for the caller's traces.
int parser_match(const xwchar_t *line, const PARSEDPATTERN *compiled, int index, RESULTREC *rec);

// A line measured once for matching against many patterns.
struct PARSERLINE {
  const xwchar_t *text;
  int length;  // PARSER_LINE_MAX + 1 for any longer line
  bool has_digit;
};
void parser_line(const xwchar_t *text, PARSERLINE *out);
// parser_line of a text of `length` characters, none of them a 0.
void parser_line_sized(const xwchar_t *text, int length, PARSERLINE *out);
// parser_match of a measured line.
int parser_match_line(const PARSERLINE *line, const PARSEDPATTERN *compiled, int index, RESULTREC *rec);
// The steps the last part matched took (see PARSER_STEP_CAP), passed-over
// spans of an uncapped part not counted: for tests.
uint32_t parser_steps();

const xwchar_t *findfield(const RESULTREC *rec, const xwchar_t *label);
int firstfield(const RESULTREC *rec);
// Stores at most `length` characters (fewer at a 0, at most 127) under the
// label at index `field`; an empty label or an index outside 0..11 stores
// nothing. `pattern` is the pattern's index in its list, for the caller's
// traces only.
void savefield(const xwchar_t *text, int length, const xwchar_t *label, uint8_t modifier, int pattern, int field,
               RESULTREC *rec);
// savefield of the whole text (at most 127 characters) at the first free
// index, when there is one. For a label no field carries yet: the text
// findfield would now give for it.
xwchar_t *parser_add_field(RESULTREC *rec, const xwchar_t *label, const xwchar_t *text);
void clearResultRec(RESULTREC *rec);
void copyResultRec(RESULTREC *dest, const RESULTREC *src);
void collate_results(RESULTREC *rec);
void merge_results(RESULTREC *rec, RESULTREC *added);
// False as well when a 127-character text has no room for the sign.
bool parser_makenegative(RESULTREC *rec, const xwchar_t *label);
bool parser_negnormalize(RESULTREC *rec, const xwchar_t *label);
// The text findfield gives, to be changed in place.
xwchar_t *parser_field_text(RESULTREC *rec, const xwchar_t *label);
// parser_negnormalize of a text already looked up (null: false).
bool parser_negnormalize_text(xwchar_t *text);

// The piece of the given index (0 first) into buf with its 0. False when the
// piece is absent, 128 characters or longer, or does not fit buflen. An empty
// text has no pieces; an empty piece between separators is present.
// Text that every line matching pattern `index` of the list holds somewhere:
// the longest double-quoted literal of the match part with one alternative,
// its letters A-Z folded to lower case, cut to buflen - 1 characters. Its
// length; 0 when the pattern has no such literal or does not parse. A quick
// test that lets callers skip lines that cannot match.
int parser_required_literal(const xwchar_t *patterns, int index, xwchar_t *buf, int buflen);

// The match part of pattern `index` (the descriptors before its exclusion
// part) into buf with its 0: its length, or -1 when the pattern cannot be had
// or does not parse. A line the match part alone does not match is matched by
// no pattern that shares that part.
int parser_match_part(const xwchar_t *patterns, int index, xwchar_t *buf, int buflen);

bool getpattern(const xwchar_t *list, int index, xwchar_t *buf, int buflen);
bool getformat(const xwchar_t *layout, xwchar_t *buf, int buflen, int index);
