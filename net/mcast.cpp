#include "net/mcast.h"

void mcast_init() {}
void mcast_poll() {}
