// The print-stream pre-parser: reads the POS bytes from CMPPORT, applies the
// byte replacements, frames them with the control table, hands status polls
// to the status-poll cache, and holds the last printed lines in a ring so a
// paper cut can be moved back (head gap, tear-bar gap, smart cut). What
// leaves it waits in a ring for line assembly (pp_get_char).
#pragma once

#include <cstdint>

// Tokens of the property printer.timeouts.
enum filter_timeouts_t : int {
  FILTER_TIMEOUT_SHORT = 0,
  FILTER_TIMEOUT_STANDARD = 1,
  FILTER_TIMEOUT_LONG = 2,
};

// Tokens of the property printer.errmode.
enum filter_errmode_t : int {
  FILTER_ERR_IGNORE = 0,
  FILTER_ERR_RESYNC = 1,
};

constexpr int PP_MAX_FILTERS = 5;
constexpr int PP_FILTER_DATA = 16;  // a match or replacement this long or longer is refused

void pp_init(int timeouts, bool resync_on_error, bool bypass_pos);
// Where the events the POS stream shows are raised ("SYS_DRAWER_KICK"): the
// receipt filter hands its event function over at start; none drops them.
using pp_event_f = void (*)(const char *name);
void pp_set_event_sink(pp_event_f raise);
void pp_reset();
void pp_cleanup();  // frees the POS bypass ring when the engine stops
void pp_printer_settings(uint8_t gap, uint8_t tearbar_gap, uint8_t terminator, bool ignore_status, bool smartcut,
                         const uint8_t *smartcuttrig, uint8_t smartcutmin);
bool pp_set_filter(const uint8_t *match, int match_len, const uint8_t *replace, int replace_len);
void pp_clear_filter();

void pp_poll();
bool pp_get_char(uint8_t *byte);
// The bytes pp_get_char would give next that lie in one piece, without
// taking them (topped up as pp_get_char would); pp_drop takes the first n,
// just as n calls of pp_get_char.
uint16_t pp_peek(const uint8_t **run);
void pp_drop(uint16_t n);
// The bytes taken so far end a sequence the pre-parser gave up, cut off by a
// pause or ending what it passed on unframed: line assembly, still inside a
// sequence here, ends it too. pp_peek gives no piece that runs past such a
// place. Asked before every byte: while no such place lies ahead (nearly
// always) the answer is one look at their count.
extern int pp_cut_off_marks;
bool pp_at_cut_off_mark();
inline bool pp_at_cut_off() { return pp_cut_off_marks != 0 && pp_at_cut_off_mark(); }
bool pp_data_ready();  // bytes that line assembly has not taken
// POS bytes anywhere in here: taken but not yet handed on, or held back.
bool pp_holds_input();
// A printer command under way: its code and parameters being collected, or
// its data still to come (held in the collector or passed on past it). A
// pause of a second ends it, as it ends any sequence cut off.
bool pp_in_sequence();
bool pp_pos_bypass();  // the POS stream is mirrored to the printer here; what leaves is for capture only

void pp_inhibit_smartcut(bool value);
bool pp_is_inactive();
bool pp_inactive_data_ready();
bool pp_inactive_data_get(uint8_t *byte);
uint16_t pp_get_select(bool select, uint8_t *buf, uint16_t maxlen);
