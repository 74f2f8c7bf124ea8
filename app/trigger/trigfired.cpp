#include "app/trigger/trigfired.h"

#include "app/logger.h"
#include "app/trigger/trigger.h"

namespace {

firedtrigger_t fired[TRIGGER_FIRED_MAX];
uint16_t firedtriggercount;

// Keeps the entries that pass, in their order.
template <class Keep>
void keep_only(Keep keep) {
  uint16_t n = 0;
  for (uint16_t i = 0; i < firedtriggercount; ++i) {
    if (keep(fired[i])) fired[n++] = fired[i];
  }
  firedtriggercount = n;
}

bool append(const firedtrigger_t &entry) {
  if (firedtriggercount >= TRIGGER_FIRED_MAX) return false;
  fired[firedtriggercount++] = entry;
  return true;
}

// A quantity entry for a trigger that has not fired: asynchronous triggers
// get the marks of an input, all others those of the receipt's start.
firedtrigger_t quantity_entry(uint16_t id, int qty, int32_t value) {
  const uint8_t *rec = trigger_find(id);
  const bool async = rec && trigger_is_async(rec[TRIG_KIND_OFFSET]);
  return firedtrigger_t{id, qty, qty, async ? TRIGGER_LINE_ASYNC : 0, async ? TRIGGER_TEXT_ASYNC : uint16_t{0}, value};
}

}  // namespace

void trigger_clear() {
  firedtriggercount = 0;
  logger_trace("Trg-Clear");
}

void clearPrintTriggers() {
  keep_only([](const firedtrigger_t &e) { return e.line < 0; });
  logger_trace("Trg-Clear Prn");
}

void clearNonPrintTriggers() {
  keep_only([](const firedtrigger_t &e) { return e.line >= 0; });
  logger_trace("Trg-Clear NonPrn");
}

void triggerfired(int index, uint16_t id, int linesfromcut, int textline, int qty, int32_t value) {
  if (index >= 0 && index < firedtriggercount) {
    firedtrigger_t &e = fired[index];
    e.firings += qty;
    e.value += value;
    if (linesfromcut != TRIGGER_KEEP) e.line = linesfromcut;
    if (textline != TRIGGER_KEEP) e.text = static_cast<uint16_t>(textline);
    return;
  }
  if (index != -1) return;
  append(firedtrigger_t{id, qty, 0, linesfromcut, static_cast<uint16_t>(textline), value});
}

int hastriggerfired(uint16_t id) {
  for (int i = 0; i < firedtriggercount; ++i) {
    if (fired[i].id == id) return i;
  }
  return -1;
}

void getTrigData(uint16_t id, int *qty, int32_t *value, int *contrib) {
  const int i = hastriggerfired(id);
  if (qty) *qty = i < 0 ? 0 : fired[i].firings;
  if (value) *value = i < 0 ? 0 : fired[i].value;
  if (contrib) *contrib = i < 0 ? 0 : fired[i].contribs;
}

bool testtrigger(uint16_t id, int count) {
  const int i = hastriggerfired(id);
  return i >= 0 && fired[i].firings >= count;
}

void addQty(uint16_t id, int qty, int32_t value) {
  const int i = hastriggerfired(id);
  if (i < 0) {
    append(quantity_entry(id, qty, value));
    return;
  }
  fired[i].firings += qty;
  fired[i].contribs += qty;
  fired[i].value += value;
}

void forceQty(uint16_t id, int qty, int32_t value) {
  const int i = hastriggerfired(id);
  if (i < 0) {
    append(quantity_entry(id, qty, value));
    return;
  }
  fired[i].firings = qty;
  fired[i].contribs = qty;
  fired[i].value = value;
}

int trigger_fired_count() { return firedtriggercount; }

bool trigger_fired_entry(int index, firedtrigger_t *out) {
  if (index < 0 || index >= firedtriggercount || !out) return false;
  *out = fired[index];
  return true;
}
