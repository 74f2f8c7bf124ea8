#include "support/stream.h"

// Reads go over the site link; until it exists there is nothing outstanding,
// and a read is refused.
void stream_init() {}
void stream_poll() {}
int stream_read(stream_id_t, const stream_rd_request_t *) { return -1; }
void stream_close(stream_id_t) {}
