// Search texts of triggers against an input: a plain text anywhere (or at
// the start) with the letters A-Z matched in either case, or, for a text
// that starts with the backquote, the first pattern of the list after it.
//
// An input is prepared once per matcher call: its folded copy and a set of
// the character pairs it holds let most triggers be turned down without a
// search. Patterns of the loaded table keep their required literal in a
// table rebuilt by trigmatch_build, so a pattern is parsed only for lines
// that hold that literal; patterns that share their match part (differing
// in the exclusion part only) are turned down together once it fails on a
// line. None of this changes what matches.
#pragma once

#include <cstdint>

#include "app/receipt/parser.h"
#include "app/trigger/trigger.h"
#include "app/util/buffer.h"

constexpr int TRIG_INPUT_FOLD_SIZE = PARSER_LINE_MAX + 1;
constexpr int TRIG_PAIR_BITS = 1024;
constexpr int TRIG_PAIR_WORDS = TRIG_PAIR_BITS / 64;
constexpr int TRIG_LITERAL_MAX = 16;  // characters of a pattern's required literal kept

struct trigger_input_t {
  const xwchar_t *text;  // NUL-terminated
  int len;
  bool prepared;  // folded and pairs hold the text (it fits the fold buffer)
  uint32_t stamp;  // tells this input's results of shared match parts from earlier ones
  xwchar_t folded[TRIG_INPUT_FOLD_SIZE];
  uint64_t pairs[TRIG_PAIR_WORDS];
};

// False when the input cannot be NUL-terminated: nothing matches it.
bool trigmatch_input(wbuffer_t *input, trigger_input_t *out);
void trigmatch_text(const xwchar_t *text, trigger_input_t *out);

// 1 on a match: a plain text's position, or the pattern's captures in result
// with expression set. result is emptied first.
int checkstring(const triggerrec_t &t, const trigger_input_t &in, bool anchored, RESULTREC *result, int *position,
                bool *expression);
bool buffercontains(const triggerrec_t &t, const trigger_input_t &in, bool anchored, int *position);

// The required literals of the patterns of the loaded table; false when the
// table of them could not be allocated (matching then parses every pattern).
bool trigmatch_build();
void trigmatch_release();
