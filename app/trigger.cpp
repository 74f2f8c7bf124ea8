#include "app/trigger.h"

// No trigger is matched until the engine reads the trigger table.
void trigger_init() {}
