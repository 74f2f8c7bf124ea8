#include "support/command.h"

#include <cstring>

#include "bsp/heap.h"
#include "bsp/timer.h"
#include "net/net.h"
#include "support/remote.h"
#include "support/service.h"

namespace {

constexpr timer_val_t IDLE_POLL_MS = 60000;
constexpr timer_val_t AFTER_COMMAND_MS = 250;

struct command_info_t {
  command_info_t *next;
  const char *name;
  command_cb_f cb;
  void *ud;
};

struct command_state_t {
  timer_val_t last;
  timer_val_t period;
  bool active;
  object_t *token;
  command_info_t *list;
};

command_state_t commands;

const command_info_t *find_command(const char *name) {
  for (const command_info_t *c = commands.list; c; c = c->next)
    if (std::strcmp(c->name, name) == 0) return c;
  return nullptr;
}

int command_service_cb(void *, service_result_t result, service_response_t *response) {
  commands.last = timer_ticks();
  if (result == SERVICE_RESULT_FAILED) {
    commands.period = IDLE_POLL_MS;
    commands.active = false;
    return SERVICE_STATE_USED;
  }
  if (result != SERVICE_RESULT_RESPONSE) {
    commands.active = false;
    return SERVICE_STATE_USED;
  }
  commands.period = IDLE_POLL_MS;
  if (!response || !response->status || !response->payload) return SERVICE_STATE_UNUSED;
  object_destroy(commands.token);
  commands.token = object_get_ref(object_map_get(response->payload, "token"));
  const char *name = object_get_string(object_map_get(response->payload, "command"));
  if (!name) return SERVICE_STATE_UNUSED;
  commands.period = AFTER_COMMAND_MS;
  const command_info_t *c = find_command(name);
  if (!c) return SERVICE_STATE_UNUSED;
  c->cb(c->ud, object_map_get(response->payload, "arg"));
  return SERVICE_STATE_USED;
}

// A probe: the server has a command waiting.
void command_probe(net_type_t, void *, uint32_t) {
  commands.last = 0;
  commands.period = 0;
}

void send_poll() {
  object_t *payload = nullptr;
  if (commands.token) {
    payload = object_new_map();
    if (payload && object_map_add(payload, "token", object_get_ref(commands.token)) != 0) {
      object_destroy(commands.token);  // the reference the map did not take
      object_destroy(payload);
      payload = nullptr;
    }
  }
  if (remote_send("getCommand", 0, payload, command_service_cb, nullptr, "COMMAND") == 0) {
    commands.active = true;
  } else {
    commands.last = timer_ticks();
    commands.period = IDLE_POLL_MS;
  }
  object_destroy(payload);
}

}  // namespace

void command_init() {
  commands = command_state_t{};
  net_register_handler(NET_T_DEVICE_PROBE, command_probe);
}

int command_register(const char *name, command_cb_f cb, void *ud) {
  if (!name || !cb) return -1;
  auto *c = static_cast<command_info_t *>(heap_alloc(sizeof(command_info_t), HEAP_TAG));
  if (!c) return -1;
  *c = {commands.list, name, cb, ud};
  commands.list = c;
  return 0;
}

void command_poll() {
  if (!net_is_active() || commands.active) return;
  // `last` 0 with `period` 0 is the start, or a probe: ask at once.
  if (commands.period != 0 && timer_elapsed(commands.last) < commands.period) return;
  send_poll();
}

void command_terminate() {
  while (command_info_t *c = commands.list) {
    commands.list = c->next;
    heap_free(c, HEAP_TAG);
  }
  object_destroy(commands.token);
  commands.token = nullptr;
}
