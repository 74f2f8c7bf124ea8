#include "app/actions.h"

// No event triggers are configured: a raised event matches nothing.
void filter_event(const char *) {}
