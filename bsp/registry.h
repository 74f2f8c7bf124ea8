// Registry values, one file per key under "registry/" in the data directory.
#pragma once

void registry_init();
int registry_delete();  // empty the cache; 0
