// The log upload buffer: records wait here until the site controller
// confirms them ("putBlob"), sent once 1024 bytes are held or 10 s passed.
#pragma once

#include <cstdint>

#include "support/service.h"

constexpr uint32_t BLOB_BUFFER_SIZE = 16384;
constexpr uint16_t BLOB_UPLOAD_THRESHOLD = 1024;
constexpr uint32_t BLOB_UPLOAD_INTERVAL_MS = 10000;

struct blob_t {
  const void *data;  // a piece with no data is skipped
  uint16_t len;
};

void blob_init();
int blob_putn(const blob_t *blobs, uint16_t n);  // all pieces or none
int blob_put(const blob_t *blob);
void blob_poll();
int blob_service_cb(void *ud, service_result_t result, service_response_t *response);

uint16_t blob_used();
const uint8_t *blob_data();
