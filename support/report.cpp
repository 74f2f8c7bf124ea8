#include "support/report.h"

#include "bsp/debug.h"
#include "bsp/heap.h"
#include "support/remote.h"

namespace {

constexpr uint32_t REPORT_LIFETIME_S = 10;

struct report_request_t {
  bool success;
  report_cb_f cb;
  void *ud;
};

int report_service_cb(void *ud, service_result_t result, service_response_t *response) {
  auto *r = static_cast<report_request_t *>(ud);
  if (result == SERVICE_RESULT_RESPONSE) {
    object_t *report = response && response->status ? object_map_get(response->payload, "report") : nullptr;
    if (report && !r->success) {
      debug_write(0, "report.c: report ok\n");
      r->success = true;
      if (r->cb) r->cb(r->ud, REPORT_SUCCESS, report);
    }
    return SERVICE_STATE_USED;
  }
  if (!r->success) {
    debug_write(0, "report.c: failed to get report\n");
    if (r->cb) r->cb(r->ud, REPORT_FAILURE, nullptr);
  }
  heap_free(r, HEAP_TAG);
  return SERVICE_STATE_USED;
}

}  // namespace

void report_init() {}

int report_request(report_cb_f cb, void *ud) {
  debug_write(0, "report.c: report request\n");
  auto *r = static_cast<report_request_t *>(heap_alloc(sizeof(report_request_t), HEAP_TAG));
  if (!r) return -1;
  *r = {false, cb, ud};
  if (remote_send("getReport", REPORT_LIFETIME_S, nullptr, report_service_cb, r, "REPORT") != 0) {
    heap_free(r, HEAP_TAG);
    return -1;
  }
  return 0;
}
