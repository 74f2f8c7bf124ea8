#include "app/datablocks.h"

#include <cstdlib>

// No configuration image is mounted yet: no blocks, GUIDs or site parameters.
const uint8_t *findblock(uint16_t) { return nullptr; }
int find_guid(const char *) { return 0; }
const char *find_param(const char *) { return nullptr; }

int32_t utils_obj_to_int(const object_t *obj, int32_t def) {
  switch (object_get_type(obj)) {
    case OBJ_TYPE_INTEGER: return object_get_integer(obj);
    case OBJ_TYPE_LONG: return static_cast<int32_t>(object_get_long(obj));
    case OBJ_TYPE_STRING: return static_cast<int32_t>(std::strtol(object_get_string(obj), nullptr, 0));
    default: return def;
  }
}
