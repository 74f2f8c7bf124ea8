#include "app/gizmoio.h"

#include "bsp/slavemain.h"

// The ports are settled from properties once the port table exists.
void gizmoio_init() {}

bool secondary_slave() { return slave_secondary() != 0; }
