// The engine's side of the host interface: the wrappers through which every
// engine module reaches a host callback, and the engine parameters. Every
// wrapper does nothing (result 0) before slaveinit or when the host left the
// callback empty.
#pragma once

#include <cstdint>

#include "bsp/slave_if.h"

int slave_stream_to_pos(int stream, uint8_t c);
// Offers the bytes in turn until the host refuses one; gives the number taken.
uint16_t slave_stream_run_to_pos(int stream, const uint8_t *bytes, uint16_t n);
void slavedbgwrite(uint8_t ch);
void slave_pos_msg(uint16_t kind, const uint8_t *msg, uint16_t len);
void slave_net_send(uint16_t toport, uint16_t fromport, uint32_t addr, const void *msg, uint16_t len);
uint16_t slave_net_open(uint16_t port);
uint32_t slave_getticks();
uint8_t slave_get_upgrade_policy();
int allowconfig();
void slave_event(uint8_t event);
void slavedbgwrite2(const uint8_t *action, const uint8_t *name, int val);
void slave_set_persistent(const char *name, const char *value);
void slave_get_persistent(const char *name, char *buf, int buflen);
void slave_alloc(void *p, uint32_t size, const void *ud);
void slave_realloc(void *to, void *from, uint32_t size, const void *ud);
void slave_free(void *p, const void *ud);
void slave_track(const char *loc);
void render_image(const void *data, int len);
void render_text(const uint16_t *data, int len);
void set_alert_image(const char *guid, const char *token);
void display_alert_image(int index_start, int index_end, int cycle_time, const char *token,
                         uint8_t cancel_btn);

void slave_repoll();
uint32_t slave_id();
uint32_t slave_get_ver();
int slave_suppress_req();
int slave_scan_framing();
int slave_secondary();
int no_printer_reply();
int slave_debug_flag();

// Callers pass buffers of this size.
constexpr int SLAVE_PATH_MAX = 255;

// `buf` = data directory + `subdir`. Returns `buf`, or nullptr (with `buf`
// empty) when the whole path does not fit in `buflen` bytes with its NUL:
// a cut path would name another file.
char *slave_expanddataname(const char *subdir, char *buf, int buflen);

// For the exports (slave/exports.cpp), which sit above every module.
void slavemain_attach(const ifparams_t &params);  // the wrappers reach the host from now on
void slavemain_detach();  // as at load: every wrapper does nothing again
bool slavemain_attached();
bool slavemain_set_params(const slaveparam_t &params);  // true when the engine's role changed
void slavemain_clear_repoll();  // a pass starts
// The host's service calls, each up to a number of passes: work held back
// for a pass that overran may wait for the next call.
void slavemain_service_begins();
uint32_t slavemain_service_calls();
bool slavemain_repoll_asked();  // a module asked for another pass since
int slavemain_toggle_debug_flag();
