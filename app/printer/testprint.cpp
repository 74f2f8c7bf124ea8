#include "app/printer/testprint.h"

#include "app/logger.h"

// No test print has pages yet: a request is done at once.
void initTest(uint8_t printtype) { logger_trace("Test print %d not available", static_cast<int>(printtype)); }
bool pollTest() { return true; }
