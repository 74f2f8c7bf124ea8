#include "scriptlet/ltimer.h"

// No script can arm a timer yet: nothing to start, nothing falls due.
void ltimer_init() {}
void ltimer_poll() {}
