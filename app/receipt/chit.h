// The queue of print jobs: each an action list with an optional parameter
// table, immediate (printed at the next block boundary) or deferred (printed
// when the filter is idle).
#pragma once

#include <cstdint>

#include "app/value/vtable.h"

// An action list is a block of bytes whose first two (little-endian) give
// the whole block's length; the trigger engine reads what lies inside.
constexpr uint32_t CHIT_ACTIONS_HEADER = 2;

struct chitq_chit_t {
  int code;
  uint8_t *actions;  // owned copy of the action list
  vtable_t *params;  // owned, may be null
};

struct chitq_element_t {
  chitq_chit_t *chit;
  bool immediate;
  chitq_element_t *next;
  bool in_use;
};

// A job owning a copy of actions and, from then on, params (also on failure:
// null then, with params destroyed). Null for a list shorter than its header.
chitq_chit_t *chitq_chit_create(const uint8_t *actions, vtable_t *params);
void chitq_chit_destroy(chitq_chit_t *chit);
uint16_t chitq_chit_actions_len(const chitq_chit_t *chit);

// Releases any queued jobs.
void chitq_init();
// Appends the job; the queue owns it. When no node can be made the job is
// destroyed and -1 returned.
int chitq_put(chitq_chit_t *chit, bool immediate);
// The oldest job, or with immediate_only the oldest immediate one; the caller
// owns it from then on. Null when there is none.
chitq_chit_t *chitq_get(bool immediate_only);
bool chitq_immediate_ready();
bool chitq_empty();
