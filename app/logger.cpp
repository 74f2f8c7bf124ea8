#include "app/logger.h"

// No texts are kept yet.
void logger_terminate() {}
