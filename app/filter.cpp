#include "app/filter.h"

#include <cstring>

#include "app/codepage.h"
#include "app/config.h"
#include "app/ctrl.h"
#include "app/gizmoio.h"
#include "app/linebuff.h"
#include "app/preparse.h"
#include "app/printer.h"
#include "bsp/sync.h"
#include "support/properties.h"

namespace {

constexpr int INPUT_CALLS_PER_PASS = 64;  // handlePOSInput calls in one service pass

struct property_token {
  const char *text;
  int tok;
};

constexpr property_token timeout_tokens[] = {
    {"SHORT", FILTER_TIMEOUT_SHORT}, {"STANDARD", FILTER_TIMEOUT_STANDARD}, {"LONG", FILTER_TIMEOUT_LONG}};
constexpr property_token errmode_tokens[] = {{"IGNORE", FILTER_ERR_IGNORE}, {"RESYNC", FILTER_ERR_RESYNC}};

bool enabled = true;
bool line_pending;  // a taken line still going out to the printer

template <size_t N>
int property_token_of(const char *name, const property_token (&tokens)[N], int fallback) {
  const char *text = properties_get(name);
  if (!text) return fallback;
  for (const property_token &t : tokens)
    if (std::strcmp(text, t.text) == 0) return t.tok;
  return fallback;
}

void printer_settings() {
  pp_printer_settings(config->headgap, config->teargap, config->lineTerm, PRNPORT == NULL_PORT,
                      config->parseOpts & PARSE_SMART_CUT, config->smartcuttrig, config->smartcutmin);
}

// Moves bytes to `port` while it has room, so nothing is lost while it is full.
bool forward(bool (*get)(uint8_t *), uint8_t port) {
  bool moved = false;
  uint8_t byte;
  while (OutputFree(port) > 0 && get(&byte)) {
    PutChar(port, byte);
    moved = true;
  }
  return moved;
}

bool send_forced() {
  bool moved = false;
  while (!ring_empty(&forcebuf) && OutputFree(PRNPORT) > 0) {
    PutChar(PRNPORT, static_cast<uint8_t>(ring_unload(&forcebuf)));
    moved = true;
  }
  return moved;
}

// The line, its end and its cut, in that order; the line is given up only
// once all of it went out, so a full port delays it without loss.
bool finish_line() {
  const bool sent = sendbuffer(PRNPORT, &currentbuff) && sendbuffer(PRNPORT, &termbuff) &&
                    sendbuffer(PRNPORT, &cutbuff);
  if (sent) {
    linebuffReset();
    line_pending = false;
  }
  return sent;
}

// Completed lines go straight to the printer until the receipt filter is in
// place. POS input waits while a line cannot go out in full.
bool assemble_lines() {
  bool moved = send_forced();
  if (line_pending && !finish_line()) return moved;
  for (int i = 0; i < INPUT_CALLS_PER_PASS; ++i) {
    const PRINTACTIONS action = handlePOSInput();
    moved |= send_forced();
    if (action != paNone) {
      moved = true;
      line_pending = true;
      if (!finish_line()) break;
    } else if (!inputCharReady()) {
      break;
    }
  }
  return moved;
}

}  // namespace

void setEnabled(bool on) { enabled = on; }
bool getEnabled() { return enabled; }
void filterReprint() {}

void filter_init() {
  // The control table and code pages of the image the filter starts with.
  load_control_file();
  init_conversion_tables();
  uint8_t pos_bypass = 0;
  properties_get_bool("printer.pos_bypass", &pos_bypass);
  line_pending = false;
  linebuffInit(property_token_of("printer.timeouts", timeout_tokens, FILTER_TIMEOUT_STANDARD),
               property_token_of("printer.errmode", errmode_tokens, FILTER_ERR_RESYNC) == FILTER_ERR_RESYNC,
               pos_bypass != 0);
  printer_settings();
  config_load_pp_filter();
}

void filterNewConfig() {
  // A new image brings its own control table, code pages and printer settings.
  load_control_file();
  init_conversion_tables();
  pp_reset();
  printer_settings();
  config_load_pp_filter();
  linebuffReset();
}

bool filterIdle() { return !line_pending && ring_empty(&forcebuf) && !linebuffIsBusy(); }

// Until the receipt filter and the printer pump are in place: polls go to the
// printer through the status cache, printer bytes that answer no poll reach
// the POS, what arrived while the printer was deactivated is forwarded, and
// completed lines go straight to the printer. Without a control table no line
// can be assembled: what the pre-parser passes on goes straight out.
void handlefilter() {
  managePrinter();  // printer replies, status polls and the inactive-data replay
  bool moved = false;
  if (config_ctrlsize() == 0 && filterIdle())
    moved |= forward(pp_get_char, PRNPORT);
  else
    moved |= assemble_lines();
  managePrinter();
  if (moved) sync_poll_now();
}
