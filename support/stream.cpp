#include "support/stream.h"

#include "bsp/byteorder.h"
#include "bsp/heap.h"
#include "bsp/timer.h"
#include "net/net.h"

namespace {

// One outstanding read. While its chunk request waits for its link status
// (`lock` > 0) the link holds the read as the status context, so it is
// freed only once every status has come.
struct stream_read_t {
  stream_read_t *next;
  stream_read_t *prev;
  int lock;
  bool done;  // called back already; waits only for its link status
  stream_id_t id;
  uint32_t trace;  // chunk request in flight; 0 = none
  uint32_t offset;
  uint32_t length;
  timer_val_t start;
  uint32_t timeout;
  timer_val_t timestamp;  // last not-ready answer
  bool waiting;           // told to wait since `timestamp`
  stream_cb_recv_f cb;
  void *ud;
};

stream_read_t *read_ops;  // newest first
uint32_t global_trace;
int last_stream_error;

uint32_t next_trace() {
  if (++global_trace == 0) ++global_trace;
  return global_trace;
}

void unlink_read(stream_read_t *r) {
  if (r->prev)
    r->prev->next = r->next;
  else
    read_ops = r->next;
  if (r->next) r->next->prev = r->prev;
  r->next = r->prev = nullptr;
}

// Calls the read back once. A read whose link status is still pending stays
// in the list, marked done, until that status releases it.
void finish_read(stream_read_t *r, int status, uint8_t *buf, uint32_t sz) {
  stream_cb_recv_f cb = r->cb;
  void *ud = r->ud;
  r->trace = 0;
  if (r->lock > 0) {
    r->done = true;
  } else {
    unlink_read(r);
    heap_free(r, HEAP_TAG);
  }
  cb(ud, status, buf, sz);
}

void stream_net_cb(void *ud, net_status_t status) {
  auto *r = static_cast<stream_read_t *>(ud);
  if (r->lock > 0) --r->lock;
  last_stream_error = status;
  if (r->done) {
    if (r->lock == 0) {
      unlink_read(r);
      heap_free(r, HEAP_TAG);
    }
    return;
  }
  if (status == NET_SEND_FAILED) finish_read(r, STREAM_ERR_COMMS, nullptr, 0);
}

void stream_chunk(net_type_t, void *payload, uint32_t len) {
  if (!payload || len < STREAM_RESPONSE_SIZE) return;
  auto *p = static_cast<uint8_t *>(payload);
  uint32_t trace = get_le32(p);
  uint8_t result = p[4];
  uint16_t data_len = get_le16(p + 5);
  if (len - STREAM_RESPONSE_SIZE < data_len || trace == 0) return;
  stream_read_t *r = read_ops;
  while (r && (r->done || r->trace != trace)) r = r->next;
  if (!r) return;
  r->trace = 0;
  switch (result) {
    case STREAM_RESULT_DATA: finish_read(r, STREAM_ERR_OK, p + STREAM_RESPONSE_SIZE, data_len); break;
    case STREAM_RESULT_INVALID: finish_read(r, STREAM_ERR_INVALID, nullptr, 0); break;
    case STREAM_RESULT_EOF: finish_read(r, STREAM_ERR_EOF, nullptr, 0); break;
    case STREAM_RESULT_NOT_READY:
      r->timestamp = timer_ticks();
      r->waiting = true;
      break;
    default: finish_read(r, STREAM_ERR_REMOTE, nullptr, 0); break;
  }
}

void send_request(stream_read_t *r) {
  r->trace = next_trace();
  r->waiting = false;
  uint8_t msg[STREAM_REQUEST_SIZE];
  put_le32(msg, r->trace);
  put_le32(msg + 4, r->id);
  put_le32(msg + 8, r->offset);
  put_le32(msg + 12, r->length);
  net_block_t blocks[] = {{msg, sizeof msg}, {nullptr, 0}};
  net_err_t err = net_send(NET_T_DEVICE_STREAM_CHUNK_REQ, blocks, stream_net_cb, r);
  if (err == NET_ERR_OK) {
    ++r->lock;
    return;
  }
  last_stream_error = err;
  finish_read(r, STREAM_ERR_COMMS, nullptr, 0);
}

void free_reads() {
  while (read_ops) {
    stream_read_t *r = read_ops;
    unlink_read(r);
    heap_free(r, HEAP_TAG);
  }
}

}  // namespace

void stream_init() {
  free_reads();
  global_trace = 0;
  last_stream_error = 0;
  net_register_handler(NET_T_DEVICE_STREAM_CHUNK, stream_chunk);
}

void stream_terminate() { free_reads(); }

int stream_read(stream_id_t id, const stream_rd_request_t *rd_request) {
  if (!rd_request || !rd_request->cb) return -1;
  auto *r = static_cast<stream_read_t *>(heap_alloc(sizeof(stream_read_t), HEAP_TAG));
  if (!r) return -1;
  *r = stream_read_t{};
  r->id = id;
  r->offset = rd_request->offset;
  r->length = rd_request->length;
  r->start = timer_ticks();
  r->timeout = rd_request->timeout;
  r->cb = rd_request->cb;
  r->ud = rd_request->ud;
  r->next = read_ops;
  if (read_ops) read_ops->prev = r;
  read_ops = r;
  return 0;
}

namespace {

void poll_reads() {
  stream_read_t *next;
  for (stream_read_t *r = read_ops; r; r = next) {
    next = r->next;  // a callback may add reads, at the head only
    if (r->done) continue;
    if (r->timeout != 0 && timer_elapsed(r->start) > r->timeout) {
      if (r->lock == 0) finish_read(r, STREAM_ERR_TIMEOUT, nullptr, 0);
      continue;  // a locked read learns its link status first
    }
    if (r->trace != 0) continue;
    if (r->waiting && timer_elapsed(r->timestamp) < STREAM_RETRY_MS) continue;
    send_request(r);
  }
}

}  // namespace

// Most passes have no read under way.
void stream_poll() {
  if (read_ops) poll_reads();
}

void stream_close(stream_id_t id) {
  uint8_t msg[STREAM_CLOSE_SIZE];
  put_le32(msg, next_trace());
  put_le32(msg + 4, id);
  net_block_t blocks[] = {{msg, sizeof msg}, {nullptr, 0}};
  net_send(NET_T_DEVICE_STREAM_CLOSE, blocks, nullptr, nullptr);
}

int stream_last_error() { return last_stream_error; }
