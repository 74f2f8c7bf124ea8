#include "support/state.h"

#include <cstdio>

#include "bsp/slavemain.h"
#include "bsp/timer.h"
#include "bsp/version.h"
#include "net/net.h"
#include "support/bypass.h"
#include "support/properties.h"
#include "support/remote.h"

namespace {

constexpr timer_val_t REPORT_PERIOD_MS = 10000;
constexpr int VERSION_TEXT = 24;

struct state_t {
  timer_val_t last;
  timer_val_t period;
  state_cb_f cb;
  void *ud;
};

state_t state;
const state_report_source_t no_report_source{};
const state_report_source_t *report_source = &no_report_source;

const char *source_text(const char *(*get)()) {
  const char *text = get ? get() : nullptr;
  return text ? text : "";
}

const char *mode_text() {
  switch (bypass_get_mode()) {
    case BYPASS_PORT:
      return "PORT";
    case BYPASS_APPLICATION:
      return "APPLICATION";
    default:
      return "NORMAL";
  }
}

object_t *state_map() {
  char version[VERSION_TEXT], hardware[VERSION_TEXT], label[VERSION_TEXT];
  std::snprintf(version, sizeof version, "%d.%d.%d", ver_software.major, ver_software.minor, ver_software.patch);
  std::snprintf(hardware, sizeof hardware, "%d.%d.%d", ver_hardware.arch, ver_hardware.product, ver_hardware.compat);
  std::snprintf(label, sizeof label, "%d", static_cast<int>(slave_id()));
  const char *aisle = properties_get("printer.aisle");
  return object_new_map_builder(OBJ_BUILD_FLAGS_NONE,
                                {obj_field_string("mode", mode_text()), obj_field_string("version", version),
                                 obj_field_string("hardware", hardware), obj_field_string("label", label),
                                 obj_field_string("ifver", source_text(report_source->host_interface_version)),
                                 obj_field_string("config", source_text(report_source->config_id)),
                                 obj_field_string("aisle", aisle ? aisle : "???"),
                                 obj_field_integer("debug", report_source->log_flags ? report_source->log_flags() : 0)});
}

int state_service_cb(void *, service_result_t result, service_response_t *response) {
  if (result == SERVICE_RESULT_RESPONSE && response && response->status && state.cb)
    state.cb(state.ud, response->payload);
  return SERVICE_STATE_USED;
}

}  // namespace

void state_set_report_source(const state_report_source_t *source) {
  report_source = source ? source : &no_report_source;
}

void state_init() { state = state_t{}; }

void state_poll() {
  if (!net_is_active()) return;
  if (state.period != 0 && timer_elapsed(state.last) < state.period) return;
  object_t *payload = state_map();
  remote_send("updateState", 0, payload, state_service_cb, nullptr, "STATE");
  object_destroy(payload);
  state.last = timer_ticks();
  state.period = REPORT_PERIOD_MS;
}

int state_set_callback(state_cb_f cb, void *ud) {
  state.cb = cb;
  state.ud = ud;
  return 0;
}
