#include "app/filter.h"

// Without a configuration the filter holds nothing and is always idle.
void filterNewConfig() {}
bool filterIdle() { return true; }
