#include "app/ctrl.h"

// The control table is read from the configuration once its reader exists.
void ctrl_init() {}
void ctrl_cleanup() {}
