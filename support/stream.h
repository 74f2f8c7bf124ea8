// Remote streams: numbered files of the site controller read in chunks.
#pragma once

#include <cstdint>

using stream_id_t = uint32_t;

// Results of a read.
enum stream_error_t : int {
  STREAM_ERR_OK = 0,
  STREAM_ERR_INVALID = 1,
  STREAM_ERR_EOF = 2,
  STREAM_ERR_TIMEOUT = 3,
  STREAM_ERR_COMMS = 4,
  STREAM_ERR_LOCAL = 5,
  STREAM_ERR_REMOTE = 6,
};

// `buf` is valid during the call only.
using stream_cb_recv_f = void (*)(void *ud, int status, uint8_t *buf, uint32_t sz);

struct stream_rd_request_t {
  void *ud;
  uint32_t timeout;  // ms; 0 = none
  uint32_t offset;
  uint32_t length;
  stream_cb_recv_f cb;
};

void stream_init();
void stream_poll();
// Queues a read of `length` bytes at `offset` of stream `id`: 0, or -1 when
// it is refused. The callback is called exactly once, from a later poll.
int stream_read(stream_id_t id, const stream_rd_request_t *rd_request);
void stream_close(stream_id_t id);
