// Properties: the engine's named text settings, stored as 'P' registry
// entries, with typed getters, enumerations, and the exchange with the site
// controller (the whole set uploaded, change sets fetched).
#pragma once

#include <cstdint>

#include "support/object.h"
#include "support/service.h"

struct property_t {
  const char *name;
  const char *value;
};

// One row of an enumeration table; a table ends with a row whose value is NULL.
struct property_enum_t {
  const char *value;
  int tok;
  int i18n;  // numbered text shown for the value, -1: none
};

enum property_cmd_t : int { PUT_ID = 0, UPDATE_ID = 1 };

void properties_init();
void properties_cleanup();

const char *properties_get(const char *name);  // NULL when absent or empty
int properties_get_int(const char *name, uint32_t *v);
int properties_get_long(const char *name, int32_t *v);
int properties_get_bool(const char *name, uint8_t *v);  // 1 only for exactly "true"

int properties_register_enum(const char *name, const property_enum_t *table);
int properties_get_enum(const char *name, int *val);
int properties_get_enum_i18n(const char *name, int *i18n, const char **def);

int properties_set(const char *name, const char *val);
int properties_setn(const property_t *properties, int n);  // a NULL value removes
int properties_remove(const char *name);
int properties_next(property_t *prop, void **ctx);

void properties_poll();
void properties_cmd(void *ud, object_t *arg);
int properties_service_cb(void *ud, service_result_t result, service_response_t *response);
