#include "bsp/clock.h"

// The time-set handler is registered once the site link carries messages.
void clock_init() {}
