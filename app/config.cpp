#include "app/config.h"

// No configuration image is mounted yet: there is nothing to map.
void config_load() {}
