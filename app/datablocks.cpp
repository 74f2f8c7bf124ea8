#include "app/datablocks.h"

// No configuration image is mounted yet: no blocks, GUIDs or site parameters.
const uint8_t *findblock(uint16_t) { return nullptr; }
int find_guid(const char *) { return 0; }
const char *find_param(const char *) { return nullptr; }
