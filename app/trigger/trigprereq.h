// When a trigger may fire: its validity period and position after blank or
// separator lines, the prerequisite groups of its action list, and the
// device-role mask. The matchers read the local clock once per call
// (trigger_read_clock); these checks use that reading.
#pragma once

#include <cstdint>

#include "app/trigger/trigger.h"
#include "app/util/buffer.h"
#include "bsp/rtc.h"

constexpr uint32_t TRIGGER_ROLE_ANY = 0xFFFFFFFF;  // "device.role" unset: every mask matches
constexpr uint8_t ER_EVERY_DAY = 0x7F;
constexpr int MINUTES_PER_HOUR = 60;
constexpr int SEPARATOR_MAX_DISTINCT = 3;
constexpr int SEPARATOR_RUN_PER_CHAR = 5;  // more than this many characters for each distinct one

void trigger_load_role();
uint32_t trigger_role();
void trigger_read_clock();
const rtc_t &trigger_local_time();

bool prerequisites(const uint8_t *rec);
bool prerequisites(const triggerrec_t &t);
bool extprerequisites(const uint8_t *rec, int fieldlen);
bool extprerequisites(const triggerrec_t &t, int fieldlen);
// The prerequisite walk over an action list whose count fits its storage.
bool processPreReq(const uint8_t *list, int fieldlen);

void getLineProps(const wbuffer_t *line, bool *blank, bool *separator);
void saveLineProps(bool blank, bool separator);
void resetLineProps();  // the reprint starts over
bool lineseparator(const wbuffer_t *line);
