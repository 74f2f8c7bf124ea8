#include "slave/lifecycle.h"

#include "app/app.h"
#include "bsp/debug.h"
#include "bsp/fifo.h"
#include "bsp/heap.h"
#include "bsp/mstream.h"
#include "bsp/netbuff.h"
#include "bsp/npersist.h"
#include "bsp/null.h"
#include "bsp/rand.h"
#include "bsp/registry.h"
#include "bsp/rtc.h"
#include "bsp/sync.h"
#include "bsp/timer.h"
#include "net/ipoe.h"
#include "net/mcast.h"
#include "net/net.h"
#include "support/clock.h"

void lifecycle_start() {
  heap_init();
  sync_init();
  fifo_init();
  timer_init();
  rtc_init();
  registry_init();
  debug_write(0, "Init persist\r\n");
  npersist_init();
  null_init();
  rand_init();
  ipoe_init();
  net_init();
  mcast_init();
  netbuff0_init();
  netbuff1_init();
  mstream_init();
  clock_init();
  app_init();
}

void lifecycle_role_changed() { app_reload(APP_RELOAD_ROLE); }

void lifecycle_stop() {
  app_cleanup();
  net_terminate();
}
