#include "app/gizmoio.h"

#include "bsp/slavemain.h"

bool secondary_slave() { return slave_secondary() != 0; }
