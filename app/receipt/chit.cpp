#include "app/receipt/chit.h"

#include <cstring>
#include <new>

#include "bsp/byteorder.h"
#include "bsp/heap.h"

namespace {

chitq_element_t *chit_head;
int waiting;
uint32_t waiting_bytes;
int waiting_of[SCRIPT_WORK_KINDS];  // by whose work they are

uint32_t bytes_of(const chitq_chit_t *chit) {
  const size_t bytes = sizeof(chitq_element_t) + sizeof(chitq_chit_t) + CHIT_ACTIONS_HEADER +
                       chitq_chit_actions_len(chit) + 1 + vtable_bytes(chit->params);
  return bytes < CHITQ_MAX_BYTES ? static_cast<uint32_t>(bytes) : CHITQ_MAX_BYTES + 1;
}

}  // namespace

// The copy holds the count, the items and a 0 after them.
chitq_chit_t *chitq_chit_create(const uint8_t *actions, vtable_t *params) {
  const uint32_t len = actions ? CHIT_ACTIONS_HEADER + get_le16(actions) : 0;
  void *mem = actions ? heap_alloc(sizeof(chitq_chit_t), HEAP_TAG) : nullptr;
  auto *copy = mem ? static_cast<uint8_t *>(heap_alloc(len + 1, HEAP_TAG)) : nullptr;
  if (!copy) {
    heap_free(mem, HEAP_TAG);
    vtable_destroy(params);
    return nullptr;
  }
  std::memcpy(copy, actions, len);
  copy[len] = 0;
  return new (mem) chitq_chit_t{0, copy, params, 0, SCRIPT_WORK_NONE};
}

void chitq_chit_destroy(chitq_chit_t *chit) {
  if (!chit) return;
  heap_free(chit->actions, HEAP_TAG);
  vtable_destroy(chit->params);
  heap_free(chit, HEAP_TAG);
}

uint16_t chitq_chit_actions_len(const chitq_chit_t *chit) {
  return chit && chit->actions ? get_le16(chit->actions) : 0;
}

void chitq_init() {
  while (chitq_chit_t *chit = chitq_get(false)) chitq_chit_destroy(chit);
}

int chitq_put(chitq_chit_t *chit, bool immediate) {
  if (!chit) return -1;
  const uint32_t bytes = bytes_of(chit);
  if (waiting >= CHITQ_MAX_JOBS || bytes > CHITQ_MAX_BYTES - waiting_bytes) {
    chitq_chit_destroy(chit);
    return CHITQ_FULL;
  }
  void *mem = heap_alloc(sizeof(chitq_element_t), HEAP_TAG);
  if (!mem) {
    chitq_chit_destroy(chit);
    return -1;
  }
  auto *node = new (mem) chitq_element_t{chit, immediate, nullptr, false, bytes};
  chitq_element_t **at = &chit_head;
  while (*at) at = &(*at)->next;
  *at = node;
  ++waiting;
  waiting_bytes += bytes;
  ++waiting_of[chit->own_work];
  return 0;
}

namespace {

bool any_job(const chitq_chit_t *) { return true; }

bool startable(const chitq_element_t *node, bool immediate_only, chitq_may_start_f may) {
  return (!immediate_only || node->immediate) && may(node->chit);
}

}  // namespace

chitq_chit_t *chitq_get(bool immediate_only) { return chitq_get_startable(immediate_only, any_job); }

chitq_chit_t *chitq_get_startable(bool immediate_only, chitq_may_start_f may) {
  chitq_element_t **at = &chit_head;
  while (*at && !startable(*at, immediate_only, may)) at = &(*at)->next;
  chitq_element_t *node = *at;
  if (!node) return nullptr;
  *at = node->next;
  --waiting;
  waiting_bytes -= node->bytes;
  chitq_chit_t *chit = node->chit;
  --waiting_of[chit->own_work];
  heap_free(node, HEAP_TAG);
  return chit;
}

bool chitq_immediate_ready() { return chitq_ready(true, any_job); }

bool chitq_ready(bool immediate_only, chitq_may_start_f may) {
  for (const chitq_element_t *n = chit_head; n; n = n->next)
    if (startable(n, immediate_only, may)) return true;
  return false;
}

bool chitq_empty() { return chit_head == nullptr; }
int chitq_waiting() { return waiting; }
int chitq_waiting_of(script_work whose) { return waiting_of[whose]; }
uint32_t chitq_waiting_bytes() { return waiting_bytes; }
