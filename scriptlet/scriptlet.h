// The scriptlet host: the engine's one Lua interpreter, which lives from the
// engine's start to its stop (configuration changes keep its globals), runs
// script blocks when they are printed, and lets the host read and write its
// global tables.
#pragma once

#include <cstdint>

struct lua_State;

// A script block's content is at most this long; longer ones never run.
constexpr uint32_t SCRIPTLET_MAX_LENGTH = 0xFFFF;

void scriptlet_init();
// Runs a scriptlet: 0, the interpreter's error status, or -1 without an
// interpreter. Errors are logged with the block's GUID.
int scriptlet_execute(const uint8_t *content, uint16_t length, uint16_t block_id);
// A script block being printed: run, or refused and logged when too long.
int scriptlet_execute_block(const uint8_t *content, uint32_t length, uint16_t block_id);
void scriptlet_poll();
// The host stops: the engine's clock moves on from here only to pass the
// print road's waits, so script timers keep to the time it is now.
void scriptlet_hold_timers();
lua_State *scriptlet_get();            // null without an interpreter
const char *scriptlet_current_script();  // GUID text of the block that ran last, "--------" for none
void scriptlet_terminate();
// Gives the interpreter up without closing it, after an error it could not
// contain: scripts stop, the engine goes on.
void scriptlet_abandon();

// The host's access to global tables. Every call leaves the interpreter as
// it found it. The texts handed out belong to the scriptlet host and stay
// valid until the next of these calls; null for none.
void scriptlet_put_lua_value(const uint8_t *root, const uint8_t *name, const uint8_t *value);
void scriptlet_get_lua_value(const uint8_t *root, uint16_t index, const uint8_t **name, const uint8_t **value);
void scriptlet_get_lua_value_by_name(const uint8_t *root, const uint8_t *name, const uint8_t **value);
