#include "scriptlet/scriptlet.h"

#include "app/script_api.h"

// No interpreter runs yet: values are not kept and look-ups find nothing.
void scriptlet_put_lua_value(const uint8_t *, const uint8_t *, const uint8_t *) {}

void scriptlet_get_lua_value(const uint8_t *, uint16_t, const uint8_t **name, const uint8_t **value) {
  *name = nullptr;
  *value = nullptr;
}

void scriptlet_get_lua_value_by_name(const uint8_t *, const uint8_t *, const uint8_t **value) { *value = nullptr; }

void scriptlet_init() {}
void scriptlet_poll() {}
void scriptlet_terminate() {}

int scriptlet_execute(const uint8_t *, uint16_t, uint16_t block_id) {
  logger_trace("Scriptlet %d not run: no interpreter", static_cast<int>(block_id));
  return -1;
}
