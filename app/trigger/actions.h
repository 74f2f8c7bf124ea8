// Trigger action lists carried out: blocks, random groups, special and
// extended actions; result codes; the line check; events and input text.
#pragma once

#include <cstdint>

#include "app/blocks/blocks.h"
#include "app/receipt/parser.h"
#include "app/script_api.h"  // also the events, heap dump and voucher test that scripts use
#include "app/trigger/trigger.h"
#include "app/util/buffer.h"

constexpr int RESULT_CODE_MAX = 24;
constexpr int RANDOM_GROUP_FIRST = 20;  // result codes 20 to 24: one block of each group prints
constexpr int RANDOM_GROUP_COUNT = 5;
constexpr int INPUT_LINE_MAX = 255;  // characters of one input or event line
constexpr int INPUT_LINE_FEEDBACK = 9999;

// `trigger` is a trigger record of the table, or null for a queued job.
void processActions(const uint8_t *trigger, const uint8_t *ta, uint8_t copies, wbuffer_t *buffer, bool *EOP,
                    RESULTREC *parseResult, bool inhibit_print, bool *scanstate, int qty, int32_t value,
                    bool isvoucher);
// The copies a matcher reports, as an action list takes them.
uint8_t action_copies(int copies);
// On a receipt that is going to be suppressed, a trigger's blocks wait for
// the printing pass unless the trigger asks for them at once.
bool suppressed_pass_inhibits(const triggerrec_t &trigger);

void processOutputActions(const uint8_t *actions, block_list_t *list, int max);
uint16_t sum_status_outputs(const uint8_t *actions, uint8_t code);
void processline(int linesfromcut, int textlines, bool blank, wbuffer_t *line, bool *eop);
bool printVouchersNow(uint16_t trigger_id);
void filter_get_env_settings();
bool testResCode(uint8_t code);
const char *result_code_name(uint8_t code);  // "" above 24

void processInputBlock(const uint8_t *data, int size, int kind);
void processinput(wbuffer_t *line, int kind);
