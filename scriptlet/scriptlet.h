// The scriptlet host: the engine's Lua interpreter and its shared variables.
#pragma once

#include <cstdint>

void scriptlet_put_lua_value(const uint8_t *root, const uint8_t *name, const uint8_t *value);
void scriptlet_get_lua_value(const uint8_t *root, uint16_t index, const uint8_t **name, const uint8_t **value);
void scriptlet_get_lua_value_by_name(const uint8_t *root, const uint8_t *name, const uint8_t **value);
void scriptlet_init();
void scriptlet_poll();
void scriptlet_terminate();

// Runs a script block's content; its status is the interpreter's.
int scriptlet_execute(const uint8_t *content, uint16_t length, uint16_t block_id);
