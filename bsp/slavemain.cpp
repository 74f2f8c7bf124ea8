// The exports, the callback wrappers, the engine parameters, the start and
// stop order and the run loop.
#include "bsp/slavemain.h"

#include <cstring>

#include "app/trigger/actions.h"
#include "app/app.h"
#include "app/receipt/chit.h"
#include "app/config/config.h"
#include "app/blocks/datablocks.h"
#include "app/device/devmgr.h"
#include "app/road/filter.h"
#include "app/logger.h"
#include "app/printer/printer.h"
#include "app/receipt/trandata.h"
#include "app/receipt/tranlines.h"
#include "app/trigger/trigger.h"
#include "bsp/debug.h"
#include "bsp/fifo.h"
#include "net/ipoe.h"
#include "net/mcast.h"
#include "bsp/mstream.h"
#include "net/net.h"
#include "bsp/netbuff.h"
#include "bsp/npersist.h"
#include "bsp/null.h"
#include "bsp/rand.h"
#include "bsp/registry.h"
#include "bsp/rtc.h"
#include "bsp/slave_if.h"
#include "bsp/sync.h"
#include "bsp/timer.h"
#include "scriptlet/scriptlet.h"
#include "support/clock.h"

namespace {

constexpr int max_passes = 20;
constexpr timer_val_t slow_step_ms = 100;

ifparams_t if_params;
bool initialised;
bool repoll;
uint32_t slaveid;
uint32_t hostver;
slaveparam_t slave_param;
int ignore_printer_reply;
int debug_flag;

// Calls a host callback when the engine is started and the host filled the slot.
template <auto ifparams_t::*slot, class... A>
auto call_host(A... args) {
  using result_t = decltype((if_params.*slot)(args...));
  if (!initialised || !(if_params.*slot)) return result_t();
  return (if_params.*slot)(args...);
}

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
  repoll = false;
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

}  // namespace

// ---- wrappers for the engine's modules

int slave_stream_to_pos(int stream, uint8_t c) { return call_host<&ifparams_t::streamput>(stream, c); }
void slavedbgwrite(uint8_t ch) { call_host<&ifparams_t::dbgmsg>(ch); }
void slave_pos_msg(uint16_t kind, const uint8_t *msg, uint16_t len) {
  call_host<&ifparams_t::posmsg>(kind, msg, len);
}
void slave_net_send(uint16_t toport, uint16_t fromport, uint32_t addr, const void *msg, uint16_t len) {
  call_host<&ifparams_t::netsend>(toport, fromport, addr, msg, len);
}
uint16_t slave_net_open(uint16_t port) { return call_host<&ifparams_t::netopen>(port); }
uint32_t slave_getticks() { return call_host<&ifparams_t::getticks>(); }
uint8_t slave_get_upgrade_policy() { return call_host<&ifparams_t::upgradepol>(); }
int allowconfig() { return call_host<&ifparams_t::allownewconfig>(); }
void slave_event(uint8_t event) { call_host<&ifparams_t::event>(event); }
void slavedbgwrite2(const uint8_t *action, const uint8_t *name, int val) {
  call_host<&ifparams_t::dbgmsg2>(action, name, val);
}

void slave_set_persistent(const char *name, const char *value) {
  if (name) call_host<&ifparams_t::set_persistent>(name, value);
}

void slave_get_persistent(const char *name, char *buf, int buflen) {
  if (!name || !buf || buflen <= 0) return;
  buf[0] = '\0';
  call_host<&ifparams_t::get_persistent>(name, buf, buflen);
  buf[buflen - 1] = '\0';  // a host that filled the whole buffer still leaves a text
}

void slave_alloc(void *p, uint32_t size, const void *ud) {
  call_host<&ifparams_t::memtrack>("ALLOC", static_cast<const void *>(p), static_cast<const void *>(nullptr),
                                   static_cast<const char *>(ud), static_cast<int>(size));
}
void slave_realloc(void *to, void *from, uint32_t size, const void *ud) {
  call_host<&ifparams_t::memtrack>("REALLOC", static_cast<const void *>(from), static_cast<const void *>(to),
                                   static_cast<const char *>(ud), static_cast<int>(size));
}
void slave_free(void *p, const void *ud) {
  call_host<&ifparams_t::memtrack>("FREE", static_cast<const void *>(p), static_cast<const void *>(nullptr),
                                   static_cast<const char *>(ud), 0);
}

void slave_track(const char *loc) { call_host<&ifparams_t::track>(loc); }
void render_image(const void *data, int len) { call_host<&ifparams_t::render_image>(data, len); }

void render_text(const uint16_t *data, int len) {
  if (!initialised) return;
  debug_write(0, "render text call : %lx %d\r\n", static_cast<const void *>(data), len);
  call_host<&ifparams_t::render_text>(static_cast<const void *>(data), len);
}

void set_alert_image(const char *guid, const char *token) {
  call_host<&ifparams_t::set_alert_image>(guid, token);
}
void display_alert_image(int index_start, int index_end, int cycle_time, const char *token,
                         uint8_t cancel_btn) {
  call_host<&ifparams_t::display_alert_image>(index_start, index_end, cycle_time, token, cancel_btn);
}

void slave_repoll() { repoll = true; }
uint32_t slave_id() { return slaveid; }
uint32_t slave_get_ver() { return hostver; }
int slave_suppress_req() { return slave_param.suppress; }
int slave_scan_framing() { return slave_param.scan_framing; }
int slave_secondary() { return static_cast<int>(slave_param.secondary); }
int no_printer_reply() { return ignore_printer_reply; }
int slave_debug_flag() { return debug_flag; }

char *slave_expanddataname(const char *subdir, char *buf, int buflen) {
  if (!buf || buflen <= 0) return nullptr;
  const char *dir = initialised && if_params.datadir ? if_params.datadir : "";
  const char *sub = subdir ? subdir : "";
  size_t needed = std::strlen(dir) + std::strlen(sub) + 1;
  if (needed > static_cast<size_t>(buflen)) {
    buf[0] = '\0';
    debug_write(0, "Expand data name %s does not fit\r\n", sub);
    return nullptr;
  }
  std::strcpy(buf, dir);
  std::strcat(buf, sub);
  debug_write(0, "Expand data name %s -> %s\r\n", sub, buf);
  return buf;
}

// ---- the exports

void slaveinit(ifparams_t params) {
  if (initialised) return;
  if_params = params;
  slaveid = params.pos_id;
  hostver = params.version;
  initialised = true;

  debug_write(0, "Slave started, host ver = %lx\n", hostver);
  sync_init();
  fifo_init();
  timer_init();
  rtc_init();
  registry_init();
  debug_write(0, "Init persist\r\n");
  npersist_init();
  null_init();
  rand_init();
  ipoe_init();
  net_init();
  mcast_init();
  netbuff0_init();
  netbuff1_init();
  mstream_init();
  clock_init();
  app_init();
  debug_write(0, "Init ok\r\n");
}

void slave_setparams(slaveparam_t params) {
  if (!initialised) return;
  bool secondary_changed = params.secondary != slave_param.secondary;
  slave_param = params;
  ignore_printer_reply = params.noreply;
  debug_write(0, "Suppress=%d\r\n", params.suppress);
  if (secondary_changed) {
    config_load();
    filterNewConfig();
    trigger_init();  // the other role's trigger table, prepared as at start
  }
}

void slaveservice() {
  if (!initialised) return;
  int passes = 0;
  do {
    run_pass();
  } while (repoll && ++passes < max_passes);
}

void slaveterminate() {
  if (!initialised) return;
  app_cleanup();
  registry_delete();
  scriptlet_terminate();
  trigger_release();  // what was prepared from the trigger table
  tranlines_clear();
  chitq_init();  // jobs still queued go with the engine
  trandata_terminate();
  logger_terminate();
  net_terminate();
}

int slave_stream_to_slave(int stream, uint8_t c) {
  if (!initialised || stream < 0 || stream > 1) return 0;
  return mstream_rx_data(static_cast<uint8_t>(stream), c);
}

void slave_pos_send(uint16_t kind, const uint8_t *msg, uint16_t len) {
  if (!initialised || !msg) return;
  devmgr_process_msg(kind, msg, len);
}

void slave_net_rx(uint16_t fromport, uint16_t toport, uint32_t addr, const void *msg, uint16_t len) {
  if (!initialised || !msg) return;
  ipoe_net_rx(fromport, toport, addr, msg, len);
}

int slave_net_active() { return initialised && net_is_active() ? 1 : 0; }

void slave_status() {
  if (!initialised) return;
  debug_write(0, "Printer is idle %d\r\n", printerIsIdle() ? 1 : 0);
  debug_write(0, "Filter is idle %d\r\n", filterIdle() ? 1 : 0);
  debug_write(0, "Buff0 RX Count %d\r\n", netbuff0_ioctl(RX_COUNT));
  debug_write(0, "Buff0 TX Count %d\r\n", netbuff0_ioctl(TX_COUNT));
  debug_write(0, "Buff1 RX Count %d\r\n", netbuff1_ioctl(RX_COUNT));
  debug_write(0, "Buff1 TX Count %d\r\n", netbuff1_ioctl(TX_COUNT));
  debug_flag = !debug_flag;
  debug_write(0, "debug flag=%d\r\n", debug_flag);
}

const char *slave_printer_name() {
  const char *name = initialised ? find_param("_printer") : nullptr;
  return name ? name : "?";
}

int slave_get_object(const uint8_t *guid, const void **data, uint8_t *flags, const void **name, int *namelen) {
  if (!initialised || !guid) return 0;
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
  if (!initialised) return;
  scriptlet_put_lua_value(rootname, name, value);
}

void slave_get_lua_value(const uint8_t *rootname, uint16_t index, const uint8_t **name, const uint8_t **value) {
  if (!initialised || !name || !value) return;
  scriptlet_get_lua_value(rootname, index, name, value);
  debug_write(0, "browser get lua value: %s[%d] = %s->%s\r\n", rootname, index, *name, *value);
}

void slave_get_lua_value_by_name(const uint8_t *rootname, const uint8_t *name, const uint8_t **value) {
  if (!initialised || !value) return;
  scriptlet_get_lua_value_by_name(rootname, name, value);
  debug_write(0, "browser get lua value by name: %s.%s = %s\r\n", rootname, name, *value);
}

int slave_activate() { return initialised && devmgr_activate() ? 1 : 0; }

void slave_process_event(const char *event) {
  if (!initialised || !event) return;
  filter_event(event);
}
