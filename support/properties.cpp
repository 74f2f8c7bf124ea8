#include "support/properties.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "bsp/heap.h"
#include "bsp/registry.h"
#include "net/net.h"
#include "support/command.h"

namespace {

struct enum_impl_t {
  enum_impl_t *next;
  char *name;
  const property_enum_t *table;
};

bool registered;
bool uploaded_since_link_up;
enum_impl_t *enum_head;
enum_impl_t *enum_tail;

const property_enum_t *find_enum_row(const char *name) {
  const char *text = properties_get(name);
  if (!text) return nullptr;
  for (enum_impl_t *e = enum_head; e; e = e->next) {
    if (std::strcmp(e->name, name) != 0) continue;
    for (const property_enum_t *row = e->table; row->value; ++row)
      if (std::strcmp(row->value, text) == 0) return row;
    return nullptr;
  }
  return nullptr;
}

// The leading decimal number of a text, as atoi reads it, held to 32 bits.
int32_t leading_number(const char *text) {
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

registry_entry_t property_entry(const char *name, const char *value) {
  size_t len = value ? std::strlen(value) + 1 : 0;
  return {name, REGISTRY_TYPE_PROPERTY, static_cast<uint16_t>(len), value};
}

void *command_ud(property_cmd_t cmd) { return reinterpret_cast<void *>(static_cast<uintptr_t>(cmd)); }

bool fits(const char *value) { return !value || std::strlen(value) < UINT16_MAX; }

object_t *all_properties() {
  object_t *list = object_new_map();
  if (!list) return nullptr;
  property_t p;
  void *ctx = nullptr;
  while (properties_next(&p, &ctx) == 0) {
    if (object_map_add_string(list, p.name, p.value) != 0) {
      object_destroy(list);
      return nullptr;
    }
  }
  object_t *payload = object_new_map();
  if (!payload || object_map_add(payload, "properties", list) != 0) {
    object_destroy(payload);
    object_destroy(list);
    return nullptr;
  }
  return payload;
}

}  // namespace

void properties_init() {
  registered = false;
  uploaded_since_link_up = false;
  enum_head = enum_tail = nullptr;
}

void properties_cleanup() {
  while (enum_head) {
    enum_impl_t *next = enum_head->next;
    heap_free(enum_head->name, HEAP_TAG);
    heap_free(enum_head, HEAP_TAG);
    enum_head = next;
  }
  enum_tail = nullptr;
}

const char *properties_get(const char *name) {
  registry_entry_t e;
  if (!name || registry_get(&e, name) != 0 || e.type != REGISTRY_TYPE_PROPERTY) return nullptr;
  auto *text = static_cast<const char *>(e.ptr);
  return e.len > 1 && text[0] ? text : nullptr;
}

int properties_get_int(const char *name, uint32_t *v) {
  const char *text = properties_get(name);
  if (!text || !v) return -1;
  *v = static_cast<uint32_t>(leading_number(text));
  return 0;
}

int properties_get_long(const char *name, int32_t *v) {
  const char *text = properties_get(name);
  if (!text || !v) return -1;
  *v = leading_number(text);
  return 0;
}

int properties_get_bool(const char *name, uint8_t *v) {
  const char *text = properties_get(name);
  if (!text || !v) return -1;
  *v = std::strcmp(text, "true") == 0 ? 1 : 0;
  return 0;
}

int properties_register_enum(const char *name, const property_enum_t *table) {
  if (!name || !*name || !table) return -1;
  for (enum_impl_t *e = enum_head; e; e = e->next)
    if (std::strcmp(e->name, name) == 0) return -1;
  auto *e = static_cast<enum_impl_t *>(heap_alloc(sizeof(enum_impl_t), HEAP_TAG));
  size_t n = std::strlen(name) + 1;
  auto *copy = static_cast<char *>(heap_alloc(static_cast<uint32_t>(n), HEAP_TAG));
  if (!e || !copy) {
    heap_free(e, HEAP_TAG);
    heap_free(copy, HEAP_TAG);
    return -1;
  }
  std::memcpy(copy, name, n);
  *e = {nullptr, copy, table};
  if (enum_tail)
    enum_tail->next = e;
  else
    enum_head = e;
  enum_tail = e;
  return 0;
}

int properties_get_enum(const char *name, int *val) {
  const property_enum_t *row = name && val ? find_enum_row(name) : nullptr;
  if (!row) return -1;
  *val = row->tok;
  return 0;
}

int properties_get_enum_i18n(const char *name, int *i18n, const char **def) {
  if (!name || (!i18n && !def)) return -1;
  const property_enum_t *row = find_enum_row(name);
  if (!row) return -1;
  if (i18n) *i18n = row->i18n;
  if (def) *def = row->value;
  return 0;
}

int properties_set(const char *name, const char *val) {
  if (!name || !val || !fits(val)) return -1;
  registry_entry_t e = property_entry(name, val);
  return registry_write(&e);
}

int properties_setn(const property_t *properties, int n) {
  if (!properties || n <= 0) return -1;
  auto *entries = static_cast<registry_entry_t *>(heap_alloc(static_cast<uint32_t>(n * sizeof(registry_entry_t)),
                                                             HEAP_TAG));
  if (!entries) return -1;
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (properties[i].name && fits(properties[i].value))
      entries[count++] = property_entry(properties[i].name, properties[i].value);
  registry_writen(entries, count);
  heap_free(entries, HEAP_TAG);
  return 0;
}

int properties_remove(const char *name) {
  if (!name) return -1;
  registry_entry_t e = property_entry(name, nullptr);
  return registry_write(&e);
}

int properties_next(property_t *prop, void **ctx) {
  if (!prop || !ctx) return -1;
  registry_entry_t e;
  while (registry_next(&e, ctx) == 0) {
    if (e.type != REGISTRY_TYPE_PROPERTY || !properties_get(e.name)) continue;
    *prop = {e.name, static_cast<const char *>(e.ptr)};
    return 0;
  }
  return -1;
}

void properties_poll() {
  if (!registered) {
    command_register("PUT_PROPERTIES", properties_cmd, command_ud(PUT_ID));
    command_register("UPDATE_PROPERTIES", properties_cmd, command_ud(UPDATE_ID));
    registered = true;
  }
  if (!net_is_active()) {
    uploaded_since_link_up = false;
  } else if (!uploaded_since_link_up) {
    uploaded_since_link_up = true;
    properties_cmd(command_ud(PUT_ID), nullptr);
  }
}

void properties_cmd(void *ud, object_t *) {
  object_t *payload = all_properties();
  if (!payload) return;
  bool update = ud == command_ud(UPDATE_ID);
  service_request_t request{};
  request.target = 1;
  request.priority = SERVICE_PRIORITY_LOW;
  request.method = update ? "getPropertiesChangeSet" : "putProperties";
  request.modifiers = update ? SERVICE_MOD_TRANSIENT : SERVICE_MOD_ONE_WAY | SERVICE_MOD_TRANSIENT;
  request.payload = payload;
  service_send(&request, update ? properties_service_cb : nullptr, nullptr, "PROPERTIES");
  object_destroy(payload);
}

// Applies a change set and asks for the next one, until the server has no
// more changes. A value that is not a text removes its property, as does
// every name in "deletes".
int properties_service_cb(void *, service_result_t result, service_response_t *response) {
  if (result != SERVICE_RESULT_RESPONSE || !response || !response->status || !response->payload)
    return SERVICE_STATE_USED;
  object_t *changes = object_map_get(response->payload, "changes");
  object_t *deletes = object_map_get(response->payload, "deletes");
  int total = 0;
  void *ctx = nullptr;
  object_entry_t entry;
  while (object_map_next(changes, &entry, &ctx) == 0) ++total;
  total += object_array_size(deletes);
  if (total == 0) return SERVICE_STATE_USED;

  auto *pairs = static_cast<property_t *>(heap_alloc(static_cast<uint32_t>(total * sizeof(property_t)), HEAP_TAG));
  if (!pairs) return SERVICE_STATE_USED;
  int n = 0;
  ctx = nullptr;
  while (object_map_next(changes, &entry, &ctx) == 0) pairs[n++] = {entry.k, object_get_string(entry.v)};
  for (uint16_t i = 0; i < object_array_size(deletes); ++i) {
    const char *name = object_get_string(object_array_get(deletes, i));
    if (name) pairs[n++] = {name, nullptr};
  }
  if (n > 0) {
    properties_setn(pairs, n);
    properties_cmd(command_ud(UPDATE_ID), nullptr);
  }
  heap_free(pairs, HEAP_TAG);
  return SERVICE_STATE_USED;
}
