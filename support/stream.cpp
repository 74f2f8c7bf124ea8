#include "support/stream.h"

// Reads go over the site link; until it exists there is nothing outstanding.
void stream_init() {}
void stream_poll() {}
