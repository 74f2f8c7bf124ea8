// Remote streams: numbered files of the site controller read in chunks over
// the site link. Each read asks for one chunk; the server may ask the engine
// to wait, and a read with a time-out gives up on its own.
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

// Wire records, little-endian and packed.
constexpr uint32_t STREAM_REQUEST_SIZE = 16;   // trace, unique, offset, length
constexpr uint32_t STREAM_RESPONSE_SIZE = 7;   // trace, result, length; the data follow
constexpr uint32_t STREAM_CLOSE_SIZE = 8;      // trace, unique
// The server's answer in a chunk's `result`; any other value is a remote error.
enum stream_result_t : uint8_t {
  STREAM_RESULT_DATA = 0,
  STREAM_RESULT_INVALID = 1,
  STREAM_RESULT_EOF = 2,
  STREAM_RESULT_NOT_READY = 3,  // ask again later
};
// How long a read told to wait waits before it asks again.
constexpr uint32_t STREAM_RETRY_MS = 100;

// Empties the list and registers the chunk handler with the site link.
void stream_init();
// Sends the chunk requests, retries and times reads out; once a pass.
void stream_poll();
// Queues a read of `length` bytes at `offset` of stream `id`: 0, or -1 when
// the request or its callback is missing or no memory is left. The callback
// is called exactly once, from the site link's poll or from stream_poll.
int stream_read(stream_id_t id, const stream_rd_request_t *rd_request);
// Tells the server the stream is no longer read (no result is reported).
void stream_close(stream_id_t id);
// The last send result or link status of a chunk request.
int stream_last_error();
// Frees every outstanding read without calling it back (the engine stops).
void stream_terminate();
