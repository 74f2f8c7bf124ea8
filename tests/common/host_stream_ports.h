// For module tests in the in-process engine: every logical port on the
// host's streams, both streams emptied.
#pragma once

#include "app/road/gizmoio.h"
#include "bsp/netbuff.h"
#include "common/in_process_engine.h"
#include "support/properties.h"

inline void use_host_stream_ports() {
  in_process_engine();
  for (const char *name : {"printer.source", "printer.dest", "printer.promo"}) properties_set(name, "NET");
  gizmoio_init();
  netbuff0_init();
  netbuff1_init();
}
