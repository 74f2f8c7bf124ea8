// Logical ports: named byte ports of the receipt engine over the byte-stream devices.
#pragma once

void gizmoio_init();
bool secondary_slave();  // the host's secondary-engine flag, read live
