#include "app/tranlines.h"

// No lines are stored yet.
void tranlines_clear() {}
