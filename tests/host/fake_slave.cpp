// A stand-in engine library for the host's binding tests: every export,
// recording what the host calls. Built once more without slave_process_event
// to stand for a library that lacks an export, and once as an engine that
// answers the ping and hands each stream's bytes to the other side, refusing
// every seventh byte it is offered (and any byte the host cannot take).
#include <cstring>
#include <vector>

#include "bsp/slave_if.h"

namespace {
ifparams_t host{};
int inits = 0;
int params_calls = 0;
int terminates = 0;
std::vector<int> rx_lengths;
// The longest pause between two service calls since it was last asked for.
uint32_t last_service = 0;
int service_gap = 0;

void note_service() {
  const uint32_t now = host.getticks();
  if (last_service != 0 && static_cast<int>(now - last_service) > service_gap) {
    service_gap = static_cast<int>(now - last_service);
  }
  last_service = now;
}
}  // namespace

extern "C" {

// What the test reads back: counts of slaveinit, slave_setparams and
// slaveterminate, the longest pause in milliseconds between two service
// calls since the last time it was read, and the lengths of the datagrams
// handed in.
SLAVE_API int fake_slave_count(const char *what) {
  if (std::strcmp(what, "init") == 0) return inits;
  if (std::strcmp(what, "params") == 0) return params_calls;
  if (std::strcmp(what, "terminate") == 0) return terminates;
  if (std::strcmp(what, "service_gap") == 0) {
    const int gap = service_gap;
    service_gap = 0;
    return gap;
  }
  return -1;
}
SLAVE_API const std::vector<int> *fake_slave_rx_lengths() { return &rx_lengths; }

void slaveinit(ifparams_t params) {
  host = params;
  ++inits;
  // One UDP port, wherever the system puts it.
  host.netopen(0);
}
void slave_setparams(slaveparam_t) { ++params_calls; }
#ifdef FAKE_SLAVE_ECHO
namespace {
constexpr int kRefuseEvery = 7;
bool ping_waiting = false;
int offers = 0;
}  // namespace
void slaveservice() {
  note_service();
  if (!ping_waiting) return;
  ping_waiting = false;
  static const char pong[] = "PONGv1.0.0.1 0011223344ff 1";
  host.posmsg(2, reinterpret_cast<const uint8_t *>(pong), sizeof pong - 1);
}
int slave_stream_to_slave(int stream, uint8_t c) {
  if (++offers % kRefuseEvery == 0) return 0;
  return host.streamput(1 - stream, c);
}
void slave_pos_send(uint16_t kind, const uint8_t *, uint16_t) { ping_waiting = ping_waiting || kind == 2; }
#else
void slaveservice() { note_service(); }
int slave_stream_to_slave(int, uint8_t) { return 1; }
void slave_pos_send(uint16_t, const uint8_t *, uint16_t) {}
#endif
void slaveterminate() { ++terminates; }
void slave_net_rx(uint16_t, uint16_t, uint32_t, const void *, uint16_t len) { rx_lengths.push_back(len); }
int slave_net_active() { return 1; }
void slave_status() {}
const char *slave_printer_name() { return ""; }
int slave_get_object(const uint8_t *, const void **, uint8_t *, const void **, int *) { return 0; }
void slave_put_lua_value(const uint8_t *, const uint8_t *, const uint8_t *) {}
void slave_get_lua_value(const uint8_t *, uint16_t, const uint8_t **, const uint8_t **) {}
void slave_get_lua_value_by_name(const uint8_t *, const uint8_t *, const uint8_t **) {}
int slave_activate() { return 0; }
#ifndef FAKE_SLAVE_WITHOUT_PROCESS_EVENT
void slave_process_event(const char *) {}
#endif
}
