// The fired-trigger table: which triggers have fired since it was last
// cleared, how often (or for what quantity), where and for what value.
// Prerequisites, line triggers counted from another trigger, quantity
// actions and the scripts read it.
#pragma once

#include <cstdint>

constexpr int TRIGGER_FIRED_MAX = 128;            // a further distinct trigger is not recorded
constexpr uint16_t TRIGGER_TEXT_ASYNC = 0xFFFF;   // text line of an asynchronous quantity entry
constexpr int TRIGGER_LINE_ASYNC = -1;
constexpr int TRIGGER_KEEP = -1;                  // triggerfired: leave the line or text line

struct firedtrigger_t {
  uint16_t id;
  int firings;
  int contribs;
  int line;
  uint16_t text;
  int32_t value;
};

void trigger_clear();
void clearPrintTriggers();     // keeps the asynchronous entries (line < 0)
void clearNonPrintTriggers();  // keeps the entries of printed lines (line >= 0)

// index -1 appends a new entry (when there is room), else adds to that entry.
void triggerfired(int index, uint16_t id, int linesfromcut, int textline, int qty, int32_t value);
int hastriggerfired(uint16_t id);
void getTrigData(uint16_t id, int *qty, int32_t *value, int *contrib);
bool testtrigger(uint16_t id, int count);
void addQty(uint16_t id, int qty, int32_t value);
void forceQty(uint16_t id, int qty, int32_t value);

int trigger_fired_count();
bool trigger_fired_entry(int index, firedtrigger_t *out);
