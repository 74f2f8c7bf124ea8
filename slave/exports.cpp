// The sixteen exports of the engine library and its run loop: the top of
// the engine, the one place that reaches every layer.
#include "app/app.h"
#include "app/blocks/datablocks.h"
#include "app/device/devmgr.h"
#include "app/printer/printer.h"
#include "app/road/filter.h"
#include "app/script_share.h"
#include "app/trigger/actions.h"
#include "bsp/debug.h"
#include "bsp/heap.h"
#include "bsp/mstream.h"
#include "bsp/netbuff.h"
#include "bsp/slave_if.h"
#include "bsp/slavemain.h"
#include "bsp/timer.h"
#include "net/ipoe.h"
#include "net/mcast.h"
#include "net/net.h"
#include "scriptlet/scriptlet.h"
#include "slave/lifecycle.h"

namespace {

constexpr int max_passes = 20;
constexpr timer_val_t slow_step_ms = 100;

struct run_step {
  const char *marker;
  const char *slow_warning;
  void (*poll)();
};

constexpr run_step run_steps[] = {
    {"net poll", "WARNING: slow net_poll %ld\r\n", net_poll},
    {"ipoe poll", "WARNING: slow ipoe_poll %ld\r\n", ipoe_poll},
    {"mcast poll", "WARNING: slow mcast_poll %ld\r\n", mcast_poll},
    {"stream poll", "WARNING: slow mstream_poll %ld\r\n", mstream_poll},
    {"app poll", "WARNING: slow app_poll %ld\r\n", app_poll},
};

void run_pass() {
  slavemain_clear_repoll();
  for (const run_step &step : run_steps) {
    slave_track(step.marker);
    timer_val_t start = timer_hold();
    step.poll();
    timer_release();
    timer_val_t elapsed = timer_elapsed(start);
    if (elapsed > slow_step_ms) debug_write(0, step.slow_warning, elapsed);
  }
  slave_track("stream poll");
  mstream_poll();
  slave_track("poll end");
}

bool initialised() { return slavemain_attached(); }

// The streams the host may feed: none before the start. Every POS byte comes
// through one call, and one compare tells both the start and the stream.
unsigned open_streams;

}  // namespace

void slaveinit(ifparams_t params) {
  if (initialised()) return;
  slavemain_attach(params);
  open_streams = 2;
  debug_write(0, "Slave started, host ver = %lx\n", slave_get_ver());
  lifecycle_start();
  debug_write(0, "Init ok\r\n");
}

void slave_setparams(slaveparam_t params) {
  if (!initialised()) return;
  const bool role_changed = slavemain_set_params(params);
  debug_write(0, "Suppress=%d\r\n", params.suppress);
  if (role_changed) lifecycle_role_changed();
}

void slaveservice() {
  if (!initialised()) return;
  slavemain_service_begins();
  int passes = 0;
  do {
    run_pass();
  } while (slavemain_repoll_asked() && ++passes < max_passes);
}

// Every module is left as at load, so that a host may start the engine
// again without loading the library again.
void slaveterminate() {
  if (!initialised()) return;
  lifecycle_stop();
  heap_trim();
  open_streams = 0;
  slavemain_detach();
}

int slave_stream_to_slave(int stream, uint8_t c) {
  if (static_cast<unsigned>(stream) >= open_streams) return 0;
  return mstream_rx_data(static_cast<uint8_t>(stream), c);
}

void slave_pos_send(uint16_t kind, const uint8_t *msg, uint16_t len) {
  if (!initialised() || !msg) return;
  if (kind == SLAVE_KIND_STOPPING) {
    scriptlet_hold_timers();
    return;
  }
  devmgr_process_msg(kind, msg, len);
}

void slave_net_rx(uint16_t fromport, uint16_t toport, uint32_t addr, const void *msg, uint16_t len) {
  if (!initialised() || !msg) return;
  ipoe_net_rx(fromport, toport, addr, msg, len);
}

int slave_net_active() { return initialised() && net_is_active() ? 1 : 0; }

void slave_status() {
  if (!initialised()) return;
  debug_write(0, "Printer is idle %d\r\n", printerIsIdle() ? 1 : 0);
  debug_write(0, "Filter is idle %d\r\n", filterIdle() ? 1 : 0);
  debug_write(0, "Filter state %s\r\n", filter_state_name());
  debug_write(0, "Buff0 RX Count %d\r\n", netbuff0_ioctl(RX_COUNT));
  debug_write(0, "Buff0 TX Count %d\r\n", netbuff0_ioctl(TX_COUNT));
  debug_write(0, "Buff1 RX Count %d\r\n", netbuff1_ioctl(RX_COUNT));
  debug_write(0, "Buff1 TX Count %d\r\n", netbuff1_ioctl(TX_COUNT));
  debug_write(0, "debug flag=%d\r\n", slavemain_toggle_debug_flag());
}

const char *slave_printer_name() {
  const char *name = initialised() ? find_param("_printer") : nullptr;
  return name ? name : "?";
}

int slave_get_object(const uint8_t *guid, const void **data, uint8_t *flags, const void **name, int *namelen) {
  if (!initialised() || !guid) return 0;
  int id = find_guid(reinterpret_cast<const char *>(guid));
  debug_write(0, "object %s id=%d\r\n", guid, id);
  datablock_view block;
  if (!datablock_read(findblock(static_cast<uint16_t>(id)), &block)) return 0;
  if (flags) *flags = block.flags;
  if (name) *name = block.description;
  if (namelen) *namelen = block.descsize;
  if (data) *data = block.content;
  return static_cast<int>(block.content_size);
}

void slave_put_lua_value(const uint8_t *rootname, const uint8_t *name, const uint8_t *value) {
  if (!initialised()) return;
  scriptlet_put_lua_value(rootname, name, value);
}

void slave_get_lua_value(const uint8_t *rootname, uint16_t index, const uint8_t **name, const uint8_t **value) {
  if (!initialised() || !name || !value) return;
  scriptlet_get_lua_value(rootname, index, name, value);
  debug_write(0, "browser get lua value: %s[%d] = %s->%s\r\n", rootname, index, *name, *value);
}

void slave_get_lua_value_by_name(const uint8_t *rootname, const uint8_t *name, const uint8_t **value) {
  if (!initialised() || !value) return;
  scriptlet_get_lua_value_by_name(rootname, name, value);
  debug_write(0, "browser get lua value by name: %s.%s = %s\r\n", rootname, name, *value);
}

int slave_activate() { return initialised() && devmgr_activate() ? 1 : 0; }

void slave_process_event(const char *event) {
  if (!initialised() || !event) return;
  // Another program's event: the jobs it sets off wait behind the POS and
  // take the share of scripts' own work, so that a burst of them never
  // holds a receipt.
  script_share_enter(SCRIPT_WORK_EVENT);
  filter_event(event);
  script_share_leave();
}
