// The queue of print jobs: each an action list with an optional parameter
// table, immediate (printed at the next block boundary) or deferred (printed
// when the filter is idle).
#pragma once

#include <cstdint>

#include "app/script_share.h"
#include "app/value/vtable.h"

// An action list is a block of bytes whose first two (little-endian) give
// the whole block's length; the trigger engine reads what lies inside.
constexpr uint32_t CHIT_ACTIONS_HEADER = 2;

// Jobs wait while the printer is away or busy, each with its own copy of
// its parameters. A job of the host's input holds 13 KiB at most (twelve
// fields of 255 characters, in UTF-8 and UCS-2); a script's job as much as
// its table's texts, up to about 190 KiB a value. The queue takes a job
// while fewer than CHITQ_MAX_JOBS wait (minutes of coupons at a receipt
// printer's pace) and the waiting ones, with it, hold at most
// CHITQ_MAX_BYTES (half of what the scripts' interpreter may take).
constexpr int CHITQ_MAX_JOBS = 256;
constexpr uint32_t CHITQ_MAX_BYTES = 4u << 20;
// A job's parameters: twelve from the host's input, a script's as many as
// its table has, up to this many (a table of them is walked per key).
constexpr int CHIT_MAX_PARAMS = 256;

struct chitq_chit_t {
  int code;
  uint8_t *actions;  // owned copy of the action list
  vtable_t *params;  // owned, may be null
  int generation;    // 0, or one more than the job whose printing queued it
  // Work the POS did not ask for (SCRIPT_WORK_NONE when it did), set off by
  // scripts for themselves (by a timer, or by a job's own script) or by
  // another program's event: it waits behind the POS's bytes until it is
  // overdue, and for its kind's turn within the share of the engine's time
  // such work may take (app/script_share.h).
  script_work own_work;
};

struct chitq_element_t {
  chitq_chit_t *chit;
  bool immediate;
  chitq_element_t *next;
  bool in_use;
  uint32_t bytes;  // the heap the job and this node hold
};

// A job owning a copy of actions and, from then on, params (also on failure:
// null then, with params destroyed). Null for a list shorter than its header.
chitq_chit_t *chitq_chit_create(const uint8_t *actions, vtable_t *params);
void chitq_chit_destroy(chitq_chit_t *chit);
uint16_t chitq_chit_actions_len(const chitq_chit_t *chit);

// Releases any queued jobs.
void chitq_init();
// Appends the job and returns 0; the queue owns it. Otherwise the job is
// destroyed: -1 when no node can be made, CHITQ_FULL when the job would
// pass either bound of the waiting jobs.
constexpr int CHITQ_FULL = -2;
int chitq_put(chitq_chit_t *chit, bool immediate);
// The oldest job, or with immediate_only the oldest immediate one; the caller
// owns it from then on. Null when there is none.
chitq_chit_t *chitq_get(bool immediate_only);
bool chitq_immediate_ready();
// The same among the jobs that `may` lets start now.
using chitq_may_start_f = bool (*)(const chitq_chit_t *chit);
chitq_chit_t *chitq_get_startable(bool immediate_only, chitq_may_start_f may);
bool chitq_ready(bool immediate_only, chitq_may_start_f may);
bool chitq_empty();
// The jobs waiting, those of one kind of work among them, and the heap
// they hold between them.
int chitq_waiting();
int chitq_waiting_of(script_work whose);
uint32_t chitq_waiting_bytes();
