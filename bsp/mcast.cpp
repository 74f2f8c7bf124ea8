#include "bsp/mcast.h"

void mcast_init() {}
void mcast_poll() {}
