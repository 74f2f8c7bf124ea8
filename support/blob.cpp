#include "support/blob.h"

#include <cstring>

#include "bsp/timer.h"
#include "net/net.h"

namespace {

struct upload_state {
  bool active;        // an upload is under way
  timer_val_t timer;  // when the last upload ended
  uint16_t used;
  uint16_t tx_size;   // bytes of the upload under way
  uint8_t buf[BLOB_BUFFER_SIZE];
};

upload_state blob;

}  // namespace

void blob_init() {
  blob.active = false;
  blob.timer = 0;
  blob.used = 0;
  blob.tx_size = 0;
}

int blob_putn(const blob_t *blobs, uint16_t n) {
  if (!blobs || n == 0) return -1;
  uint32_t total = 0;
  for (uint16_t i = 0; i < n; ++i)
    if (blobs[i].data) total += blobs[i].len;
  if (total > BLOB_BUFFER_SIZE - blob.used) return -1;
  for (uint16_t i = 0; i < n; ++i) {
    if (!blobs[i].data) continue;
    std::memcpy(blob.buf + blob.used, blobs[i].data, blobs[i].len);
    blob.used = static_cast<uint16_t>(blob.used + blobs[i].len);
  }
  return 0;
}

int blob_put(const blob_t *blob_piece) { return blob_putn(blob_piece, 1); }

void blob_poll() {
  if (blob.used == 0 || !net_is_active() || blob.active) return;
  if (blob.used < BLOB_UPLOAD_THRESHOLD && timer_elapsed(blob.timer) < BLOB_UPLOAD_INTERVAL_MS) return;
  object_t *payload = object_new_map_builder(OBJ_BUILD_FLAGS_NONE, {obj_field_blob("blob", blob.buf, blob.used)});
  if (!payload) return;
  service_request_t request{};
  request.target = 1;
  request.method = "putBlob";
  request.priority = SERVICE_PRIORITY_LOW;
  request.modifiers = SERVICE_MOD_TRANSIENT;
  request.payload = payload;
  if (service_send(&request, blob_service_cb, nullptr, "BLOB") == 0) {
    blob.active = true;
    blob.tx_size = blob.used;
  }
  object_destroy(payload);
}

// Confirmed bytes leave the buffer; unconfirmed ones go again next time.
// Records logged during the upload stay behind the confirmed ones.
int blob_service_cb(void *, service_result_t result, service_response_t *response) {
  if (result == SERVICE_RESULT_RESPONSE) {
    if (response && response->status) {
      uint16_t sent = blob.tx_size < blob.used ? blob.tx_size : blob.used;
      std::memmove(blob.buf, blob.buf + sent, blob.used - sent);
      blob.used = static_cast<uint16_t>(blob.used - sent);
      blob.tx_size = 0;
    }
  } else {
    blob.active = false;
    blob.timer = timer_ticks();
  }
  return SERVICE_STATE_USED;
}

uint16_t blob_used() { return blob.used; }
const uint8_t *blob_data() { return blob.buf; }
