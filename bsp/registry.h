// Registry values: one file per key under "registry/" in the data directory,
// holding a type byte and the value, with a cache of up to 200 entries in
// load and insert order. Keys are compared exactly, case included.
#pragma once

#include <cstdint>

constexpr int REGISTRY_MAX_ENTRIES = 200;
constexpr uint8_t REGISTRY_TYPE_PROPERTY = 'P';
// Keys become file names: letters, digits, '.', '_' and '-', not starting
// with '.', at most this long.
constexpr int REGISTRY_MAX_NAME = 100;

struct registry_entry_t {
  const char *name;
  uint8_t type;
  uint16_t len;     // value bytes
  const void *ptr;  // the value
};

void registry_init();
void registry_load();
int registry_get(registry_entry_t *entry, const char *name);
int registry_next(registry_entry_t *entry, void **ctx);
int registry_write(const registry_entry_t *entry);
int registry_writen(const registry_entry_t *entries, int n);
int registry_delete();

bool registry_name_is_safe(const char *name);
// A file for `name` holds a value (loaded or not): the cache may be full.
bool registry_stored(const char *name);
