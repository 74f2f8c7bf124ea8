// The multicast transport: datagrams that reach it are logged and dropped.
#pragma once

void mcast_init();
void mcast_poll();
