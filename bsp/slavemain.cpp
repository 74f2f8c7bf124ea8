// The host callback record and the engine parameters as the exports hand
// them over, and the wrappers through which every module reaches the host.
#include "bsp/slavemain.h"

#include <cstring>

#include "bsp/byte_path.h"
#include "bsp/debug.h"
#include "bsp/slave_if.h"
#include "bsp/work_meter.h"

namespace {

bool initialised;
bool repoll;
uint32_t service_calls;  // slaveservice calls so far
uint32_t slaveid;
uint32_t hostver;
slaveparam_t slave_param;
int debug_flag;

// What a wrapper calls in place of a callback the host left empty, and of
// every callback before the engine starts: nothing, with the result 0.
template <class R, class... A>
R no_callback(A...) {
  return R();
}

template <class R, class... A>
constexpr void stand_in_if_empty(R (*&slot)(A...)) {
  if (!slot) slot = no_callback<R, A...>;
}

constexpr ifparams_t with_stand_ins(ifparams_t p) {
  stand_in_if_empty(p.streamput);
  stand_in_if_empty(p.dbgmsg);
  stand_in_if_empty(p.posmsg);
  stand_in_if_empty(p.netsend);
  stand_in_if_empty(p.netopen);
  stand_in_if_empty(p.upgradepol);
  stand_in_if_empty(p.event);
  stand_in_if_empty(p.allownewconfig);
  stand_in_if_empty(p.dbgmsg2);
  stand_in_if_empty(p.getticks);
  stand_in_if_empty(p.memtrack);
  stand_in_if_empty(p.track);
  stand_in_if_empty(p.set_persistent);
  stand_in_if_empty(p.get_persistent);
  stand_in_if_empty(p.render_image);
  stand_in_if_empty(p.render_text);
  stand_in_if_empty(p.set_alert_image);
  stand_in_if_empty(p.display_alert_image);
  return p;
}

// The host's record with every empty callback slot stood in for, so a call
// needs no checks. The heap reports each of its calls here, and the run loop
// marks and times every step: the checks cost more than some callbacks.
constinit ifparams_t host = with_stand_ins(ifparams_t{});

// Every call is counted, so that a script pays for the callbacks it makes
// the engine call; one addition, for this is the print road's way out.
template <auto ifparams_t::*slot, class... A>
auto call_host(A... args) {
  work_meter_add(WORK_HOST_CALL);
  return (host.*slot)(args...);
}

// What the print road calls for every byte or block, not counted: the
// clock's ticks, the run loop's markers and the heap's reports. A script's
// own allocations are counted where they are made, and the libraries
// charge the blocks they store.
template <auto ifparams_t::*slot, class... A>
auto call_host_uncounted(A... args) {
  return (host.*slot)(args...);
}

}  // namespace

// ---- wrappers for the engine's modules

int slave_stream_to_pos(int stream, uint8_t c) { return call_host<&ifparams_t::streamput>(stream, c); }
uint16_t slave_stream_run_to_pos(int stream, const uint8_t *bytes, uint16_t n) {
  // The host still takes one byte per call; the callback is looked up once.
  const auto put = host.streamput;
  const uint8_t *const end = bytes + n;
  const uint8_t *p = bytes;
  while (p != end && put(stream, *p)) ++p;
  const auto taken = static_cast<uint16_t>(p - bytes);
  work_meter_add(WORK_HOST_CALL * (taken + (p != end ? 1u : 0u)));  // the refused byte was a call too
  return taken;
}
void slavedbgwrite(uint8_t ch) { call_host<&ifparams_t::dbgmsg>(ch); }
void slave_pos_msg(uint16_t kind, const uint8_t *msg, uint16_t len) {
  call_host<&ifparams_t::posmsg>(kind, msg, len);
}
void slave_net_send(uint16_t toport, uint16_t fromport, uint32_t addr, const void *msg, uint16_t len) {
  call_host<&ifparams_t::netsend>(toport, fromport, addr, msg, len);
}
uint16_t slave_net_open(uint16_t port) { return call_host<&ifparams_t::netopen>(port); }
uint32_t slave_getticks() { return call_host_uncounted<&ifparams_t::getticks>(); }
uint8_t slave_get_upgrade_policy() { return call_host<&ifparams_t::upgradepol>(); }
int allowconfig() { return call_host<&ifparams_t::allownewconfig>(); }
void slave_event(uint8_t event) { call_host<&ifparams_t::event>(event); }
void slavedbgwrite2(const uint8_t *action, const uint8_t *name, int val) {
  call_host<&ifparams_t::dbgmsg2>(action, name, val);
}

// The host keeps each value in a file of its own: written, or removed.
void slave_set_persistent(const char *name, const char *value) {
  if (!name) return;
  work_meter_add(WORK_HOST_FILE_WRITE);
  call_host<&ifparams_t::set_persistent>(name, value);
}

void slave_get_persistent(const char *name, char *buf, int buflen) {
  if (!name || !buf || buflen <= 0) return;
  buf[0] = '\0';
  work_meter_add(WORK_FILE_READ);  // the host reads the value's file
  call_host<&ifparams_t::get_persistent>(name, buf, buflen);
  buf[buflen - 1] = '\0';  // a host that filled the whole buffer still leaves a text
}

void slave_alloc(void *p, uint32_t size, const void *ud) {
  call_host_uncounted<&ifparams_t::memtrack>("ALLOC", static_cast<const void *>(p), static_cast<const void *>(nullptr),
                                   static_cast<const char *>(ud), static_cast<int>(size));
}
void slave_realloc(void *to, void *from, uint32_t size, const void *ud) {
  call_host_uncounted<&ifparams_t::memtrack>("REALLOC", static_cast<const void *>(from), static_cast<const void *>(to),
                                   static_cast<const char *>(ud), static_cast<int>(size));
}
void slave_free(void *p, const void *ud) {
  call_host_uncounted<&ifparams_t::memtrack>("FREE", static_cast<const void *>(p), static_cast<const void *>(nullptr),
                                   static_cast<const char *>(ud), 0);
}

void slave_track(const char *loc) { call_host_uncounted<&ifparams_t::track>(loc); }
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
int no_printer_reply() { return slave_param.noreply; }
int slave_debug_flag() { return debug_flag; }

char *slave_expanddataname(const char *subdir, char *buf, int buflen) {
  if (!buf || buflen <= 0) return nullptr;
  const char *dir = initialised && host.datadir ? host.datadir : "";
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

// ---- what the exports hand over

void slavemain_attach(const ifparams_t &params) {
  byte_path_from_environment();
  host = with_stand_ins(params);
  slaveid = params.pos_id;
  hostver = params.version;
  initialised = true;
}

// Back as at load: the wrappers stand in for the host again, and a start
// after this one finds nothing of the host that has gone.
void slavemain_detach() {
  host = with_stand_ins(ifparams_t{});
  initialised = false;
  repoll = false;
  slaveid = 0;
  hostver = 0;
  slave_param = slaveparam_t{};
  debug_flag = 0;
  byte_path_set(false);
}

bool slavemain_attached() { return initialised; }

bool slavemain_set_params(const slaveparam_t &params) {
  const bool role_changed = params.secondary != slave_param.secondary;
  slave_param = params;
  return role_changed;
}

void slavemain_clear_repoll() { repoll = false; }
void slavemain_service_begins() { ++service_calls; }
uint32_t slavemain_service_calls() { return service_calls; }
bool slavemain_repoll_asked() { return repoll; }

int slavemain_toggle_debug_flag() {
  debug_flag = !debug_flag;
  return debug_flag;
}
